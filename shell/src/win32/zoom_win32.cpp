// The page's zoom on WebView2 (the controller's ZoomFactor).
//
// A factor the host puts becomes the web view's default for every later page, and the one the
// runtime's Ctrl+0 goes back to; a change the user makes (Ctrl++, Ctrl+-, Ctrl+wheel) raises
// ZoomFactorChanged and holds for the page on show only. So:
//
// - the window's zoom is put before the first navigation, so the first page shows at it;
// - a change of the user's is held within the window's bounds and put back as the default, and
//   the hook hears of it;
// - Ctrl+0 is the window's own (back to 100 %), since the runtime's would go back to the zoom
//   the cashier chose;
// - the runtime also remembers the last zoom the user chose for each site, and a navigation to
//   a site whose remembered zoom differs applies it, raising ZoomFactorChanged right after
//   ContentLoading. That change is not the cashier's: it is put back to the window's zoom and
//   the hook hears nothing, so a zoom of another day or a Ctrl+0 is never undone by it;
// - the zoom is put again after each navigation, should the runtime have reset it for the page.
//
// Each subscription is checked; one that fails costs the zoom's upkeep, not the window.

#include <cmath>

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell::win32 {
namespace {

bool same(double a, double b) {
    return std::fabs(a - b) < 1e-9;
}

// The window's zoom becomes `factor`: put into the web view, and the hook told when it changed.
void set_zoom(WindowRecord& record, double factor) {
    const double held = record.zoom->held(factor);
    if (record.controller) {
        record.controller->put_ZoomFactor(held);
    }
    if (!same(held, record.zoom_factor)) {
        record.zoom_factor = held;
        if (record.zoom->changed) {
            record.zoom->changed(held);
        }
    }
}

bool control_alone() {
    return (GetKeyState(VK_CONTROL) & 0x8000) != 0 && (GetKeyState(VK_SHIFT) & 0x8000) == 0 &&
           (GetKeyState(VK_MENU) & 0x8000) == 0;
}

}  // namespace

void wire_zoom(const std::weak_ptr<void>& alive, WindowRecord& record) {
    if (!record.zoom || !record.controller) {
        return;
    }
    record.controller->put_ZoomFactor(record.zoom_factor);
    record.zoom_from_navigation = false;

    auto current = record_of_this_webview(alive, record);
    auto check = [&record](HRESULT hr, const char* what) {
        if (FAILED(hr)) {
            tell(record, std::string("No se pudo vigilar el zoom de la vista web (") + what + ": " +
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
                      if (record->zoom_from_navigation) {
                          // The site's remembered zoom, not the cashier's: the till's goes back.
                          record->zoom_from_navigation = false;
                          if (!same(factor, record->zoom_factor)) {
                              sender->put_ZoomFactor(record->zoom_factor);
                          }
                          return S_OK;
                      }
                      set_zoom(*record, factor);
                      return S_OK;
                  })
                  .Get(),
              &token),
          "ZoomFactorChanged");
    check(record.controller->add_AcceleratorKeyPressed(
              make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
                  [current](ICoreWebView2Controller*,
                            ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                      WindowRecord* record = current();
                      COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
                      UINT key = 0;
                      if (record == nullptr || args == nullptr ||
                          FAILED(args->get_KeyEventKind(&kind)) ||
                          kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
                          FAILED(args->get_VirtualKey(&key)) || (key != '0' && key != VK_NUMPAD0) ||
                          !control_alone()) {
                          return S_OK;
                      }
                      args->put_Handled(TRUE);
                      set_zoom(*record, 1.0);
                      return S_OK;
                  })
                  .Get(),
              &token),
          "AcceleratorKeyPressed");
    check(record.webview->add_ContentLoading(
              make_handler<ICoreWebView2ContentLoadingEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                      if (WindowRecord* record = current()) {
                          record->zoom_from_navigation = true;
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
                          record->zoom_from_navigation = false;
                          record->controller->put_ZoomFactor(record->zoom_factor);
                      }
                      return S_OK;
                  })
                  .Get(),
              &token),
          "NavigationCompleted");
}

}  // namespace shell::win32
