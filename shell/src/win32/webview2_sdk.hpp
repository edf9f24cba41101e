#pragma once
// The WebView2 SDK as MinGW-w64 sees it. Include this, never WebView2.h directly.
//
// Two things differ from the compilers the SDK is written for:
//
// - WebView2.h includes "EventToken.h", which Debian's MinGW ships as <eventtoken.h>. The build
//   writes a one-line EventToken.h forwarding to it into its own include folder (see this
//   folder's CMakeLists.txt); the include folder is searched as a system one, so the SDK's
//   MSVC pragmas do not trip -Werror.
// - GCC has no __declspec(uuid), so __uuidof (which IID_PPV_ARGS and ComPtr use) knows none of
//   the SDK's interfaces. The SDK does define an IID_<name> constant for each of them, and the
//   declarations below point __uuidof at those very constants: no interface ID is typed here,
//   so none can be mistyped.
//
// The interfaces themselves always come from the SDK; declaring them by hand would risk a wrong
// method slot, which fails silently on real Windows.

#include <windows.h>

#include <WebView2.h>

#define QUILLORA_WEBVIEW2_UUID(type)             \
    extern "C++" {                               \
    template <>                                  \
    inline const GUID& __mingw_uuidof<type>() {  \
        return IID_##type;                       \
    }                                            \
    template <>                                  \
    inline const GUID& __mingw_uuidof<type*>() { \
        return IID_##type;                       \
    }                                            \
    }

QUILLORA_WEBVIEW2_UUID(ICoreWebView2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Controller)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment3)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment4)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment5)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2BrowserProcessExitedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2BrowserProcessExitedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ProcessFailedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ProcessFailedEventArgs2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ProcessFailedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventArgs2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ExecuteScriptCompletedHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings3)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings4)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings5)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Settings6)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContextMenuRequestedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContextMenuRequestedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContextMenuItemCollection)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContextMenuItem)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2DownloadStartingEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2DownloadStartingEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2DownloadOperation)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2StateChangedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WindowFeatures)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Deferral)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventArgs2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventArgs3)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContentLoadingEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ContentLoadingEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2SourceChangedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2SourceChangedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NewWindowRequestedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2NewWindowRequestedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2FrameNavigationStartingEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebResourceRequestedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebResourceRequestedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebResourceRequest)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebResourceResponse)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2HttpRequestHeaders)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2HttpResponseHeaders)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebMessageReceivedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2WebMessageReceivedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_3)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_4)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_5)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_6)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_7)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_8)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_9)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_10)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_11)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_12)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_13)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_14)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_15)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_16)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_17)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_18)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_19)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_20)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_21)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2_22)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2LaunchingExternalUriSchemeEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2LaunchingExternalUriSchemeEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventArgs2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventArgs3)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventHandler)
// Printing and the context menu's own items.
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment6)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment7)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment8)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2Environment9)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PrintSettings)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PrintSettings2)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2PrintCompletedHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2AcceleratorKeyPressedEventArgs)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2AcceleratorKeyPressedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2CustomItemSelectedEventHandler)
QUILLORA_WEBVIEW2_UUID(ICoreWebView2ZoomFactorChangedEventHandler)
