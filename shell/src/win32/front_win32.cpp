// Bringing the first window to the front for a request from another thread (a later start of
// the same program, through the launcher's instance channel). That start has already let this
// process take the foreground (AllowSetForegroundWindow), which Windows otherwise refuses to a
// program the user is not working with.

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell {
namespace win32 {

void bring_window_to_front(HWND hwnd) {
    if (IsIconic(hwnd)) {
        ShowWindow(hwnd, SW_RESTORE);
    }
    SetForegroundWindow(hwnd);
}

void front_window_shown(Backend& backend, HWND hwnd) {
    bool pending = false;
    {
        std::lock_guard lock(backend.front.mutex);
        if (backend.front.target != nullptr) {
            return;
        }
        backend.front.target = hwnd;
        pending = std::exchange(backend.front.pending, false);
    }
    if (pending) {
        bring_window_to_front(hwnd);
    }
}

void front_window_gone(Backend& backend, HWND hwnd) {
    std::lock_guard lock(backend.front.mutex);
    if (backend.front.target == hwnd) {
        backend.front.target = nullptr;
    }
}

}  // namespace win32

void App::bring_to_front(const std::string&) {
    auto* backend = static_cast<win32::Backend*>(impl_->backend.get());
    if (backend == nullptr) {
        return;
    }
    std::lock_guard lock(backend->front.mutex);
    if (backend->front.target != nullptr) {
        PostMessageW(backend->front.target, win32::WM_BRING_TO_FRONT, 0, 0);
    } else {
        backend->front.pending = true;
    }
}

}  // namespace shell
