// The page's zoom on WebView2 (the controller's ZoomFactor).
//
// A factor the host puts becomes the web view's default for every later page, and the one the
// runtime's Ctrl+0 goes back to; a change the user makes (Ctrl++, Ctrl+-, Ctrl+wheel) raises
// ZoomFactorChanged and holds for the page on show only. So:
//
// - the window's zoom is put before the first navigation, so the first page shows at it;
// - a change of the user's is held within the window's bounds and put back as the default, and
//   the handler hears of it;
// - Ctrl+0 is the window's own (back to 100 %), since the runtime's would go back to the zoom
//   the cashier chose;
// - the runtime also remembers the last zoom the user chose for each site, and a navigation to
//   a site whose remembered zoom differs applies it, raising ZoomFactorChanged right after
//   ContentLoading. That change is not the cashier's: it is put back to the window's zoom and
//   the handler hears nothing, so a zoom of another day or a Ctrl+0 is never undone by it;
// - the zoom is put again after each navigation, should the runtime have reset it for the page.
//
// The window's zoom handler gives the bounds once, when the first web view is wired; the factor
// outlives a replaced web view. Ctrl+0 comes through the window's key dispatcher
// (keys_win32.cpp). Each subscription is checked; one that fails costs the zoom's upkeep, not
// the window.

#include <cmath>

#include "backend.hpp"

namespace shell::win32 {
namespace {

// The window's zoom: its bounds, the factor it shows, and whether a main-frame navigation has
// its document (ContentLoading) and has not completed, when a zoom change is the runtime's own,
// the zoom it remembers for the site.
struct ZoomState {
    bool asked = false;
    ZoomBounds bounds;
    double factor = 1.0;
    bool from_navigation = false;
};

bool same(double a, double b) {
    return std::fabs(a - b) < 1e-9;
}

// The window's zoom becomes `factor`: put into the web view, and the handler told when it
// changed.
void set_zoom(WindowRecord& record, double factor) {
    auto& zoom = record.slots.slot<ZoomState>();
    const double held = zoom.bounds.held(factor);
    if (record.controller) {
        record.controller->put_ZoomFactor(held);
    }
    if (!same(held, zoom.factor)) {
        zoom.factor = held;
        record.zoom->changed(held);
    }
}

std::expected<void, std::string> attach_zoom(WindowRecord& record) {
    if (record.zoom == nullptr || !record.controller) {
        return {};
    }
    auto& zoom = record.slots.slot<ZoomState>();
    if (!zoom.asked) {
        zoom.asked = true;
        zoom.bounds = record.zoom->bounds();
        zoom.factor = zoom.bounds.held(zoom.bounds.initial);
    }
    record.controller->put_ZoomFactor(zoom.factor);
    zoom.from_navigation = false;

    auto current = record_of_this_webview(record);
    FailedLines failed;
    auto check = [&failed](HRESULT hr, const char* what) {
        if (FAILED(hr)) {
            failed.add(std::string("No se pudo vigilar el zoom de la vista web (") + what + ": " +
                       hresult_text(hr) + ")");
        }
    };
    EventRegistrationToken token{};
    check(record.controller->add_ZoomFactorChanged(
              make_handler<ICoreWebView2ZoomFactorChangedEventHandler>(
                  [current](ICoreWebView2Controller* sender, IUnknown*) {
                      WindowRecord* record = current();
                      double factor = 1.0;
                      if (record == nullptr || sender == nullptr ||
                          FAILED(sender->get_ZoomFactor(&factor))) {
                          return S_OK;
                      }
                      auto& zoom = record->slots.slot<ZoomState>();
                      if (zoom.from_navigation) {
                          // The site's remembered zoom, not the cashier's: the till's goes back.
                          zoom.from_navigation = false;
                          if (!same(factor, zoom.factor)) {
                              sender->put_ZoomFactor(zoom.factor);
                          }
                          return S_OK;
                      }
                      set_zoom(*record, factor);
                      return S_OK;
                  })
                  .Get(),
              &token),
          "ZoomFactorChanged");
    check(record.webview->add_ContentLoading(
              make_handler<ICoreWebView2ContentLoadingEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                      if (WindowRecord* record = current()) {
                          record->slots.slot<ZoomState>().from_navigation = true;
                      }
                      return S_OK;
                  })
                  .Get(),
              &token),
          "ContentLoading");
    check(record.webview->add_NavigationCompleted(
              make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                      if (WindowRecord* record = current();
                          record != nullptr && record->controller) {
                          auto& zoom = record->slots.slot<ZoomState>();
                          zoom.from_navigation = false;
                          record->controller->put_ZoomFactor(zoom.factor);
                      }
                      return S_OK;
                  })
                  .Get(),
              &token),
          "NavigationCompleted");
    return failed.result();
}

}  // namespace

const WindowFeature zoom_feature{"zoom", false, attach_zoom};

// Ctrl+0 (the digit row's or the keypad's) is the window's own: back to 100 %, where the
// runtime's would go back to the zoom the cashier chose.
void zoom_reset_key(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    UINT key = 0;
    if (record.zoom == nullptr || FAILED(args->get_VirtualKey(&key)) ||
        (key != '0' && key != VK_NUMPAD0)) {
        return;
    }
    args->put_Handled(TRUE);
    set_zoom(record, 1.0);
}

}  // namespace shell::win32
