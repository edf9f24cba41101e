// The stand-in runtime's message loop: work it posts, work it runs after a delay, and a
// copy of a string as the SDK's getters hand one out.

#include "fakes.hpp"

#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace fakes {

HRESULT co_string(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::wmemcpy(*out, text.c_str(), text.size() + 1);
    return S_OK;
}

// Completions and events come from the message loop, after the call that set them off has
// returned (WebView2 "Threading model": handlers run on the UI thread's message loop).

namespace {

constexpr UINT WM_FAKE_RUNTIME = WM_APP + 0x77;

std::size_t waiting_work = 0;

LRESULT CALLBACK runtime_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_FAKE_RUNTIME) {
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lparam));
        --waiting_work;
        (*work)();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A message-only window of this thread that runs the posted work.
HWND runtime_window() {
    static HWND window = [] {
        WNDCLASSW kind{};
        kind.lpfnWndProc = runtime_procedure;
        kind.hInstance = GetModuleHandleW(nullptr);
        kind.lpszClassName = L"FakeWebView2Runtime";
        RegisterClassW(&kind);
        return CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               kind.hInstance, nullptr);
    }();
    return window;
}

}  // namespace

void post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    ++waiting_work;
    if (!PostMessageW(runtime_window(), WM_FAKE_RUNTIME, 0, reinterpret_cast<LPARAM>(held))) {
        --waiting_work;
        delete held;
        throw std::runtime_error("the fake runtime could not post to the message loop");
    }
}

std::size_t posted_work() {
    return waiting_work;
}

bool settle(int limit_ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The program's loop ends on it: it goes back for that loop to see.
                PostQuitMessage(static_cast<int>(message.wParam));
                return waiting_work == 0;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (waiting_work == 0) {
            return true;
        }
        if (GetTickCount64() >= end) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

namespace {

constexpr UINT WM_FAKE_RUNTIME_LATER = WM_APP + 0x51;

std::map<UINT_PTR, std::function<void()>>& later_work() {
    static std::map<UINT_PTR, std::function<void()>> work;
    return work;
}

LRESULT CALLBACK later_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_FAKE_RUNTIME_LATER && message != WM_TIMER) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    if (message == WM_TIMER) {
        KillTimer(hwnd, wparam);
    }
    auto& work = later_work();
    if (auto found = work.find(static_cast<UINT_PTR>(wparam)); found != work.end()) {
        auto run = std::move(found->second);
        work.erase(found);
        run();
    }
    return 0;
}

// A message-only window of the test's thread: its messages come through the shell's own loop.
HWND timer_window() {
    static HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = later_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"FakeWebView2RuntimeTimers";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
    }();
    return window;
}

}  // namespace

void later(UINT delay_ms, std::function<void()> work) {
    static UINT_PTR next = 1;
    const UINT_PTR id = next++;
    later_work().emplace(id, std::move(work));
    if (delay_ms == 0) {
        PostMessageW(timer_window(), WM_FAKE_RUNTIME_LATER, id, 0);
    } else {
        SetTimer(timer_window(), id, delay_ms, nullptr);
    }
}

}  // namespace fakes
