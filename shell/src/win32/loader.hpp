#pragma once
// Where the win32 backend gets its WebView2 environment from: the SDK's loader DLL beside the
// executable, or, in tests, whatever replaces it. Everything else in the backend talks to the
// SDK's interfaces only, so fake objects that implement them run the backend unchanged.

#include <expected>
#include <functional>
#include <string>

#include "webview2_sdk.hpp"

namespace shell::win32 {

struct WebView2Loader {
    // The installed runtime's version, or why there is none. Creates nothing.
    std::function<std::expected<std::wstring, std::string>()> installed_runtime;
    // Starts creating an environment whose browser data lives in `user_data_folder`; the
    // handler receives it (or the failure) later, on this thread's message loop.
    std::function<HRESULT(const std::wstring& user_data_folder,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>
        create_environment;
};

// The loader the backend uses, process-wide. Starts as sdk_loader(); tests assign fakes.
WebView2Loader& webview2_loader();

// The SDK's WebView2Loader.dll, loaded by full path from the executable's folder on first use.
WebView2Loader sdk_loader();

}  // namespace shell::win32
