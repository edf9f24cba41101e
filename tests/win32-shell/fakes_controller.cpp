// The stand-in controller: the web view's place in its window, its visibility, the focus,
// and its close.

#include "fakes.hpp"

#include <string>
#include <utility>

namespace fakes {

Controller::Controller(HWND parent, ComPtr<WebView> webview)
    : parent(parent), webview(std::move(webview)) {
    this->webview->content_loaded = [this](const std::wstring& uri) {
        site_zoom_after_content_loading(uri);
    };
}

Controller::~Controller() {
    webview->content_loaded = nullptr;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
    if (closed > 0) {
        return E_UNEXPECTED;
    }
    *out = ComPtr<ICoreWebView2>(webview).Detach();
    return S_OK;
}

HRESULT Controller::put_Bounds(RECT value) {
    bounds = value;
    drawing.emplace_back("Bounds");
    return S_OK;
}

// ICoreWebView2Controller::NotifyParentWindowPositionChanged: the host says its window moved,
// so the web view's child windows can follow.
HRESULT Controller::NotifyParentWindowPositionChanged() {
    drawing.emplace_back("NotifyParentWindowPositionChanged");
    return S_OK;
}

HRESULT Controller::get_Bounds(RECT* value) {
    if (!bounds) {
        return E_UNEXPECTED;
    }
    *value = *bounds;
    return S_OK;
}

// ICoreWebView2Controller put_IsVisible: a hidden web view stops drawing; the page stays.
HRESULT Controller::put_IsVisible(BOOL value) {
    visible = value != FALSE;
    drawing.emplace_back(visible ? "IsVisible 1" : "IsVisible 0");
    return S_OK;
}

// ICoreWebView2Controller MoveFocus: the keyboard focus goes into the web view, no event raised.
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    focus_moves.push_back(reason);
    webview->journal.emplace_back("MoveFocus");
    return S_OK;
}

// ICoreWebView2Controller Close: the web view goes, and with the last one of its environment
// the browser process ends later, from the loop (controller_closed).
HRESULT Controller::Close() {
    if (++closed == 1 && home != nullptr) {
        home->controller_closed();
    }
    // WebView2 wants the controller closed while its parent window still exists.
    parent_alive_at_close = IsWindow(parent) != FALSE;
    navigations_at_close = webview->navigations;
    return S_OK;
}

}  // namespace fakes
