// What the application does on the loop's thread outside a window's events: a child's end
// noticed as it happens, a window's page reached by its label, and the run ended as a closed
// window ends it.
//
// A child's end: a wait of the system's thread pool on the process handle
// (RegisterWaitForSingleObject, once) posts a message to a message-only window of the loop's
// thread, which calls the application there. Nothing is read from the process: its exit code
// stays for os::poll_exit.

#include <memory>
#include <utility>
#include <vector>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "system.hpp"

namespace shell {
namespace win32 {

namespace {

constexpr UINT WM_PROCESS_ENDED = WM_APP + 0x61;
constexpr wchar_t WATCH_CLASS[] = L"QuilloraShellProcessWatch";

}  // namespace

struct ProcessWatch {
    App* app = nullptr;
    std::function<void(App&)> on_end;
    HANDLE process = nullptr;  // a duplicate of the caller's, ours to close
    HANDLE wait = nullptr;
    HWND target = nullptr;
};

struct ProcessWatches {
    Backend* backend = nullptr;
    HWND window = nullptr;
    std::vector<std::unique_ptr<ProcessWatch>> watches;

    ~ProcessWatches() {
        for (const auto& watch : watches) {
            // Waits for a callback that is running now, so none can post after this.
            if (watch->wait != nullptr) {
                UnregisterWaitEx(watch->wait, INVALID_HANDLE_VALUE);
            }
            CloseHandle(watch->process);
        }
        if (window != nullptr) {
            DestroyWindow(window);
        }
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message != WM_PROCESS_ENDED) {
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        auto* self = reinterpret_cast<ProcessWatches*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        auto* ended = reinterpret_cast<ProcessWatch*>(lparam);
        if (self == nullptr) {
            return 0;
        }
        for (auto& watch : self->watches) {
            if (watch.get() == ended && watch->on_end) {
                auto on_end = std::exchange(watch->on_end, nullptr);
                if (self->backend->loop_running) {
                    on_end(*watch->app);
                }
                break;
            }
        }
        return 0;
    }
};

namespace {

void CALLBACK on_process_signalled(void* context, BOOLEAN) {
    auto* watch = static_cast<ProcessWatch*>(context);
    PostMessageW(watch->target, WM_PROCESS_ENDED, 0, reinterpret_cast<LPARAM>(watch));
}

std::expected<ProcessWatches*, std::string> watches_of(Backend& backend) {
    if (backend.process_watches) {
        return backend.process_watches.get();
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = ProcessWatches::procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = WATCH_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return std::unexpected("RegisterClassExW: " + win32_error_text(GetLastError()));
    }
    HWND window = CreateWindowExW(0, WATCH_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
        return std::unexpected("CreateWindowExW: " + win32_error_text(GetLastError()));
    }
    auto watches = std::make_shared<ProcessWatches>();
    watches->backend = &backend;
    watches->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(watches.get()));
    backend.process_watches = std::move(watches);
    return backend.process_watches.get();
}

}  // namespace
}  // namespace win32

std::expected<void, std::string> App::watch_process(const os::ProcessHandle& process,
                                                    std::function<void(App&)> on_end) {
    auto* backend = static_cast<win32::Backend*>(impl_->backend.get());
    if (backend == nullptr || !process) {
        return std::unexpected(std::string("no hay proceso que vigilar"));
    }
    auto watches = win32::watches_of(*backend);
    if (!watches) {
        return std::unexpected(watches.error());
    }
    auto watch = std::make_unique<win32::ProcessWatch>();
    watch->app = this;
    watch->on_end = std::move(on_end);
    watch->target = (*watches)->window;
    if (!DuplicateHandle(GetCurrentProcess(), process.handle().get(), GetCurrentProcess(),
                         &watch->process, SYNCHRONIZE, FALSE, 0)) {
        return std::unexpected("DuplicateHandle: " + win32::win32_error_text(GetLastError()));
    }
    if (!RegisterWaitForSingleObject(&watch->wait, watch->process, win32::on_process_signalled,
                                     watch.get(), INFINITE, WT_EXECUTEONLYONCE)) {
        const DWORD error = GetLastError();
        CloseHandle(watch->process);
        return std::unexpected("RegisterWaitForSingleObject: " + win32::win32_error_text(error));
    }
    (*watches)->watches.push_back(std::move(watch));
    return {};
}

bool App::with_page(const std::string& label, const std::function<void(Page&)>& work) {
    auto* backend = static_cast<win32::Backend*>(impl_->backend.get());
    win32::WindowRecord* record = backend == nullptr ? nullptr : backend->find(label);
    if (record == nullptr || record->closing) {
        return false;
    }
    win32::WindowPage page(*record);
    work(page);
    return true;
}

void App::end_run() {
    auto* backend = static_cast<win32::Backend*>(impl_->backend.get());
    if (backend == nullptr) {
        return;
    }
    // Posted, as the system's close button posts it: each window closes once the message being
    // handled now has returned, its web view first, and the last one gone ends the loop with
    // the exit event after it.
    for (const auto& window : backend->windows) {
        PostMessageW(window->hwnd, WM_CLOSE, 0, 0);
    }
}

}  // namespace shell
