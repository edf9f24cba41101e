// One instance per session and name on Windows: a named mutex in the session's namespace, and a
// message-only window of a class with the same name, on a thread of the holder's, which a later
// start finds and asks to show the holder's window.
//
// The mutex counts as held while it exists, that is while any process has a handle to it: the
// system closes the handles of a process however it ends. The setup program checks the same
// name with OpenMutexW.

#include <windows.h>

#include <future>
#include <thread>

#include <os/instance.hpp>
#include <os/os.hpp>

#include "wide_win32.hpp"

namespace os {
namespace {

// A private message of the listener's window class; its answer tells the requester that the
// request was taken.
constexpr UINT SHOW_REQUEST = WM_APP + 0x51;
constexpr LRESULT SHOW_ANSWER = 0x51A7;

std::wstring mutex_name(std::string_view name) {
    return L"Local\\" + win32::widen(name);
}

}  // namespace

struct InstanceLock::State {
    Handle mutex;
    std::wstring name;
};

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

std::expected<InstanceLock, LockRefused> try_lock_instance(std::string_view name,
                                                           const std::filesystem::path&) {
    // Not inheritable (no security attributes), so the server never keeps it alive.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(name).c_str());
    const DWORD error = GetLastError();
    if (mutex == nullptr) {
        // A copy running with more rights (started "as administrator") holds a mutex that this
        // one may not open: it is running all the same.
        if (error == ERROR_ACCESS_DENIED) {
            return std::unexpected(LockRefused{true, {}});
        }
        return std::unexpected(LockRefused{false, error_text(static_cast<int>(error))});
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return std::unexpected(LockRefused{true, {}});
    }
    auto state = std::make_unique<InstanceLock::State>();
    state->mutex = Handle(mutex);
    state->name = win32::widen(name);
    return InstanceLock(std::move(state));
}

struct ShowRequestListener::State {
    std::wstring class_name;
    ShowRequestHandler handler;
    HWND window = nullptr;
    std::thread thread;

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
            case SHOW_REQUEST:
                if (self != nullptr) {
                    self->handler(std::string());
                }
                return SHOW_ANSWER;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    // The listener's thread: its window, then its message loop until the window is destroyed.
    void serve(std::promise<std::expected<HWND, std::string>>& started) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = class_name.c_str();
        if (RegisterClassExW(&window_class) == 0) {
            started.set_value(std::unexpected(last_error_text()));
            return;
        }
        HWND hwnd = CreateWindowExW(0, class_name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, instance, this);
        if (hwnd == nullptr) {
            started.set_value(std::unexpected(last_error_text()));
            UnregisterClassW(class_name.c_str(), instance);
            return;
        }
        started.set_value(hwnd);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            DispatchMessageW(&message);
        }
        UnregisterClassW(class_name.c_str(), instance);
    }
};

ShowRequestListener::ShowRequestListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
ShowRequestListener::ShowRequestListener(ShowRequestListener&&) noexcept = default;
ShowRequestListener& ShowRequestListener::operator=(ShowRequestListener&&) noexcept = default;
ShowRequestListener::~ShowRequestListener() {
    if (state_ && state_->thread.joinable()) {
        // WM_CLOSE destroys the window on its own thread, which then leaves its loop.
        PostMessageW(state_->window, WM_CLOSE, 0, 0);
        state_->thread.join();
    }
}

std::expected<ShowRequestListener, std::string> listen_for_show_requests(
    const InstanceLock& lock, ShowRequestHandler on_request) {
    auto state = std::make_unique<ShowRequestListener::State>();
    state->class_name = lock.state().name;
    state->handler = std::move(on_request);
    std::promise<std::expected<HWND, std::string>> started;
    auto result = started.get_future();
    try {
        state->thread = std::thread([raw = state.get(), &started] { raw->serve(started); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    auto window = result.get();
    if (!window) {
        state->thread.join();
        return std::unexpected(window.error());
    }
    state->window = *window;
    return ShowRequestListener(std::move(state));
}

bool ask_instance_to_show(std::string_view name, const std::filesystem::path&, std::string_view,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::wstring class_name = win32::widen(name);
    // The holder may have taken its mutex a moment ago and not have its window yet: so until
    // the deadline, one more look every 20 ms.
    for (;;) {
        if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), nullptr)) {
            // This process was just started by the user and may take the foreground; the
            // holder may take it in its place.
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process != 0) {
                AllowSetForegroundWindow(process);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            DWORD_PTR answer = 0;
            if (left.count() > 0 &&
                SendMessageTimeoutW(window, SHOW_REQUEST, 0, 0,
                                    SMTO_ABORTIFHUNG | SMTO_BLOCK | SMTO_ERRORONEXIT,
                                    static_cast<UINT>(left.count()), &answer) != 0 &&
                answer == static_cast<DWORD_PTR>(SHOW_ANSWER)) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= deadline) {
            return false;
        }
        Sleep(20);
    }
}

std::filesystem::path long_form(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    DWORD size = GetLongPathNameW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        return path;
    }
    std::wstring buffer(size, L'\0');
    const DWORD length = GetLongPathNameW(wide.c_str(), buffer.data(), size);
    if (length == 0 || length >= size) {
        return path;
    }
    buffer.resize(length);
    return std::filesystem::path(buffer);
}

std::string activation_token() {
    return {};
}

}  // namespace os
