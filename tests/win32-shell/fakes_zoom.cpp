// The stand-in controller's zoom.

#include "fakes.hpp"

#include <string>
#include <vector>

namespace fakes {

// ICoreWebView2Controller ZoomFactor and ZoomFactorChanged (learn.microsoft.com): a factor the
// host puts becomes the default for later pages and raises nothing; the user's zoom raises the
// event and is remembered per site; a navigation to a site with another remembered zoom applies
// it and raises the event right after ContentLoading.

namespace {

// scheme://host:port of an address; the whole address when it has no host.
std::wstring site_of(const std::wstring& uri) {
    const auto scheme_end = uri.find(L"://");
    if (scheme_end == std::wstring::npos) {
        return uri;
    }
    return uri.substr(0, uri.find(L'/', scheme_end + 3));
}

}  // namespace

HRESULT Controller::put_ZoomFactor(double factor) {
    zoom = factor;
    zoom_puts.push_back(factor);
    webview->journal.emplace_back("put ZoomFactor");
    return S_OK;
}

HRESULT Controller::get_ZoomFactor(double* factor) {
    *factor = zoom;
    return S_OK;
}

HRESULT Controller::add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return webview->fails("ZoomFactorChanged") ? E_FAIL : keep(zoom_changed_, handler, token);
}

void Controller::user_zoom(double factor) {
    zoom = factor;
    if (home != nullptr && home->site_zooms) {
        (*home->site_zooms)[site_of(webview->source)] = factor;
    }
    for (const auto& handler : std::vector(zoom_changed_)) {
        handler->Invoke(this, nullptr);
    }
}

void Controller::site_zoom_after_content_loading(const std::wstring& uri) {
    if (home == nullptr || !home->site_zooms) {
        return;
    }
    const auto remembered = home->site_zooms->find(site_of(uri));
    if (remembered == home->site_zooms->end() || remembered->second == zoom) {
        return;
    }
    zoom = remembered->second;
    for (const auto& handler : std::vector(zoom_changed_)) {
        handler->Invoke(this, nullptr);
    }
}

}  // namespace fakes
