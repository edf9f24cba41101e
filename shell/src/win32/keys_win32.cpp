// The keys a window takes for itself before the page sees them, on WebView2: one
// AcceleratorKeyPressed subscription on the controller, which hands Ctrl+P to printing
// (print_win32.cpp), Ctrl+0 to the zoom (zoom_win32.cpp) and F11 to the window's full screen
// (placement_win32.cpp). Every other key, and these with other modifiers held, go on to the
// runtime's own handling (its browser keys stay on, settings_win32.cpp); Esc among them, which
// leaves only a page's own full-screen element, never the window's. Only a window with a print,
// zoom or placement handler subscribes; a subscription that fails is logged once for each of
// them, and the runtime's own Ctrl+P and Ctrl+0 stay.

#include "backend.hpp"

namespace shell::win32 {
namespace {

bool down(int virtual_key) {
    return (GetKeyState(virtual_key) & 0x8000) != 0;
}

HRESULT on_key(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP;
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
        FAILED(args->get_VirtualKey(&key))) {
        return S_OK;
    }
    if (key == VK_F11 && !down(VK_CONTROL) && !down(VK_SHIFT) && !down(VK_MENU)) {
        // Held down, the key repeats: one switch per press.
        COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
        const bool repeat = SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown;
        if (repeat ? record.placement != nullptr : full_screen_key(record)) {
            args->put_Handled(TRUE);
        }
        return S_OK;
    }
    if (!down(VK_CONTROL) || down(VK_SHIFT) || down(VK_MENU)) {
        return S_OK;
    }
    if (key == 'P') {
        print_key(record, args);
    } else if (key == '0' || key == VK_NUMPAD0) {
        zoom_reset_key(record, args);
    }
    return S_OK;
}

std::expected<void, std::string> attach_keys(WindowRecord& record) {
    if ((record.print == nullptr && record.zoom == nullptr && record.placement == nullptr) ||
        !record.controller) {
        return {};
    }
    auto current = record_of_this_webview(record);
    const HWND hwnd = record.hwnd;
    EventRegistrationToken token{};
    const HRESULT hr = record.controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [current, hwnd](ICoreWebView2Controller*,
                            ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                WindowRecord* record = current();
                if (record == nullptr || args == nullptr) {
                    return S_OK;
                }
                EventScope scope(hwnd);
                return on_key(*record, args);
            })
            .Get(),
        &token);
    if (SUCCEEDED(hr)) {
        return {};
    }
    FailedLines failed;
    if (record.print != nullptr) {
        failed.add("No se pudo vigilar Ctrl+P (AcceleratorKeyPressed: " + hresult_text(hr) +
                   "); imprime el motor con su diálogo.");
    }
    if (record.zoom != nullptr) {
        failed.add("No se pudo vigilar el zoom de la vista web (AcceleratorKeyPressed: " +
                   hresult_text(hr) + ")");
    }
    if (record.placement != nullptr) {
        failed.add("No se pudo vigilar F11 (AcceleratorKeyPressed: " + hresult_text(hr) +
                   "); la pantalla completa solo se puede pedir desde la página.");
    }
    return failed.result();
}

}  // namespace

const WindowFeature keys_feature{"keys", false, attach_keys};

}  // namespace shell::win32
