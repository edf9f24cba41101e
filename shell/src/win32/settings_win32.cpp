// The web view's settings, put before its first navigation so that no page ever runs under
// WebView2's defaults. Where the default already is what a shared till needs, it is put all the
// same, so the policy reads in one place and does not hang on a runtime's defaults.

#include "backend.hpp"

namespace shell::win32 {

HRESULT apply_web_view_policy(ICoreWebView2* webview, bool own_error_pages) {
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT hr = webview->get_Settings(&settings);
    if (FAILED(hr) || !settings) {
        return FAILED(hr) ? hr : E_POINTER;
    }
    // Every put is checked: a setting the runtime refused leaves its default on, which may be
    // developer tools or saved passwords on a shared till. The first failure is returned.
    HRESULT first = S_OK;
    auto check = [&first](HRESULT result) {
        if (FAILED(result) && SUCCEEDED(first)) {
            first = result;
        }
    };
    // F12, Ctrl+Shift+I and the menu's "Inspect" open nothing. The devtools command opens them
    // on its own, through OpenDevToolsWindow, which this does not stop.
    check(settings->put_AreDevToolsEnabled(FALSE));
    // No bubble with a link's address in the corner.
    check(settings->put_IsStatusBarEnabled(FALSE));
    // The menu stays (editing, spelling, reload); its opening and saving items are not offered.
    check(settings->put_AreDefaultContextMenusEnabled(TRUE));
    // Ctrl+plus, Ctrl+minus, Ctrl+0 and the wheel zoom.
    check(settings->put_IsZoomControlEnabled(TRUE));
    // With a page handler of the window's own, a failed load or a page process that ended
    // shows a blank page instead of the engine's English one, and the handler puts our own
    // page there (page_errors_win32.cpp, page_recovery_win32.cpp).
    if (own_error_pages) {
        check(settings->put_IsBuiltInErrorPageEnabled(FALSE));
    }

    // F5 and Ctrl+R reload, Ctrl+P prints through the system's dialog, Alt+Left and Alt+Right
    // go through the history: the browser's keys, which stay on. A runtime too old to know a
    // settings interface is let be; one that knows it and refuses a put is not.
    if (ComPtr<ICoreWebView2Settings3> keys; SUCCEEDED(settings.As(&keys)) && keys) {
        check(keys->put_AreBrowserAcceleratorKeysEnabled(TRUE));
    }
    // A shared till: no offer to save the cashier's password, nothing typed into forms kept
    // for the next person.
    if (ComPtr<ICoreWebView2Settings4> autofill; SUCCEEDED(settings.As(&autofill)) && autofill) {
        check(autofill->put_IsPasswordAutosaveEnabled(FALSE));
        check(autofill->put_IsGeneralAutofillEnabled(FALSE));
    }
    // A sideways swipe on a touch screen does not leave the page.
    if (ComPtr<ICoreWebView2Settings6> gestures; SUCCEEDED(settings.As(&gestures)) && gestures) {
        check(gestures->put_IsSwipeNavigationEnabled(FALSE));
    }
    return first;
}

namespace {

std::expected<void, std::string> attach_settings(WindowRecord& record) {
    if (const HRESULT hr = apply_web_view_policy(record.webview.Get(), record.page != nullptr);
        FAILED(hr)) {
        return std::unexpected(webview_failure("ajustes", hr));
    }
    return {};
}

}  // namespace

const WindowFeature settings_feature{"settings", true, attach_settings};

}  // namespace shell::win32
