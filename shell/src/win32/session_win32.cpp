// The user's session ends under the window: signing out, shutting down, an update's restart.
//
// The system asks first (WM_QUERYENDSESSION), then says whether the session ends
// (WM_ENDSESSION) and may end the process at any time once every application has returned from
// that message. The pages' data (local storage, IndexedDB, cookies) is written by the WebView2
// browser process, which the system would otherwise end with the session in the middle of it.
// So:
//
// - asked, the window holds the end with the application's reason (ShutdownBlockReasonCreate,
//   App::Impl::session_end_reason; not held without one), which the system shows while it waits
//   for this application;
// - told the session ends, every web view is closed (controllers first, as WebView2 asks), and
//   the loop goes on running here until each environment's BrowserProcessExited says that its
//   processes are gone and the data folder let go of, for 5 s at most;
// - only then the windows go and the exit event ends the server, as when the window is closed.
//
// An environment whose runtime predates BrowserProcessExited cannot say when its processes are
// gone: for it the whole bound is waited.
//
// Each step goes to the application as a run event (SessionEnd), between Ready and Exit.

#include <memory>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// How long the engine is given to write the pages' data. The system waits for a held end, but
// a user in a hurry sees the reason and may end the program by hand.
constexpr ULONGLONG ENGINE_EXIT_BOUND_MS = 5000;

// Whether ShutdownBlockReasonCreate succeeded for the window.
struct SessionHold {
    bool holding = false;
};

void report(Backend& backend, SessionEndStep step, const std::string& detail = {}) {
    if (backend.on_event != nullptr && backend.app != nullptr) {
        (*backend.on_event)(*backend.app, SessionEnd{step, detail});
    }
}

// Lets go of the window's hold, if it has one.
void let_go(WindowRecord& window) {
    if (std::exchange(window.slots.slot<SessionHold>().holding, false)) {
        ShutdownBlockReasonDestroy(window.hwnd);
    }
}

// Every environment a web view of this application lives on, once each.
std::vector<ComPtr<ICoreWebView2Environment>> engines_in_use(const Backend& backend) {
    std::vector<ComPtr<ICoreWebView2Environment>> engines;
    auto add = [&](const ComPtr<ICoreWebView2Environment>& environment) {
        if (!environment) {
            return;
        }
        for (const auto& known : engines) {
            if (known.Get() == environment.Get()) {
                return;
            }
        }
        engines.push_back(environment);
    };
    add(backend.shared_environment);
    for (const auto& window : backend.windows) {
        add(window->environment);
    }
    return engines;
}

struct Watch {
    ComPtr<ICoreWebView2Environment5> environment;
    EventRegistrationToken token{};
};

// Runs the loop until every engine has reported its end or the bound has passed; true when
// they all did. A WM_QUIT met meanwhile is kept for the loop it belongs to.
bool wait_for_engines(const std::vector<ComPtr<ICoreWebView2Environment>>& engines,
                      ULONGLONG& waited) {
    const auto left = std::make_shared<std::size_t>(0);
    bool blind = false;  // an engine that cannot say when it ends
    std::vector<Watch> watches;
    for (const auto& engine : engines) {
        Watch watch;
        if (FAILED(engine->QueryInterface(IID_PPV_ARGS(&watch.environment))) ||
            !watch.environment) {
            blind = true;
            continue;
        }
        // Raised once the browser process and every process it started are gone, and the data
        // folder released; by failure or by an orderly end, either way nothing writes any more.
        const HRESULT hr = watch.environment->add_BrowserProcessExited(
            make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                [left, done = std::make_shared<bool>(false)](
                    ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*) {
                    if (!std::exchange(*done, true) && *left > 0) {
                        --*left;
                    }
                    return S_OK;
                })
                .Get(),
            &watch.token);
        if (FAILED(hr)) {
            blind = true;
            continue;
        }
        ++*left;
        watches.push_back(std::move(watch));
    }

    const ULONGLONG start = GetTickCount64();
    const ULONGLONG deadline = start + ENGINE_EXIT_BOUND_MS;
    std::optional<WPARAM> quit;
    while ((*left > 0 || blind) && !engines.empty()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            break;
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        MSG message;
        while (*left > 0 || blind) {
            if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                break;
            }
            if (message.message == WM_QUIT) {
                quit = message.wParam;
                continue;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    waited = GetTickCount64() - start;
    for (auto& watch : watches) {
        watch.environment->remove_BrowserProcessExited(watch.token);
    }
    if (quit) {
        PostQuitMessage(static_cast<int>(*quit));
    }
    return *left == 0 && !blind;
}

}  // namespace

void hold_session_end(WindowRecord& record) {
    Backend& backend = *record.backend;
    const std::string& reason = backend.app->impl().session_end_reason;
    SessionHold& hold = record.slots.slot<SessionHold>();
    if (reason.empty() || hold.holding) {
        return;
    }
    if (ShutdownBlockReasonCreate(record.hwnd, widen(reason).c_str())) {
        hold.holding = true;
        report(backend, SessionEndStep::Held);
    } else {
        report(backend, SessionEndStep::HoldFailed,
               "ShutdownBlockReasonCreate: " + win32_error_text(GetLastError()));
    }
}

void release_session_end(Backend& backend) {
    for (const auto& window : backend.windows) {
        let_go(*window);
    }
    report(backend, SessionEndStep::Cancelled);
}

void Backend::end_session() {
    if (std::exchange(session_ended, true)) {
        return;  // another window's WM_ENDSESSION, or one sent while this one waits
    }
    // Kept here while the web views go: the events come from these.
    std::vector<ComPtr<ICoreWebView2Environment>> engines = engines_in_use(*this);
    // The windows' state first: the system may end the process soon after.
    for (const auto& window : windows) {
        report_placement(*window);
    }
    report(*this, SessionEndStep::ClosingEngine);
    for (const auto& window : windows) {
        window->close_webview();  // the windows stay, and with them the hold
    }
    ULONGLONG waited = 0;
    if (wait_for_engines(engines, waited)) {
        report(*this, SessionEndStep::EngineEnded, std::to_string(waited));
    } else if (!engines.empty()) {
        report(*this, SessionEndStep::EngineTimedOut, std::to_string(ENGINE_EXIT_BOUND_MS));
    }
    engines.clear();
    for (const auto& window : windows) {
        let_go(*window);
    }
    close_all_windows();
    deliver_exit();
}

}  // namespace shell::win32
