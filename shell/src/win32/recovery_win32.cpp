// Failures of WebView2's processes, as its ProcessFailed event and the environment's
// BrowserProcessExited event report them.
//
// - The process that renders the main frame ended: the page-problem hook hears why; the web view
//   stays, and shows a blank page until the hook loads something.
// - It stopped responding: the runtime raises the event again every few seconds while that
//   lasts; the hook hears of it once. The time is over when the page shows a sign of life: a
//   small script sent with each report runs (its completion comes back), a main-frame navigation
//   completes, or the web view is replaced.
// - The browser process ended: the web view is closed for good, so the window gets a new
//   environment and web view, wired as the first was, and then the hook hears of it.
// - Any other process (a frame's renderer, the GPU, a utility or sandbox helper): the runtime
//   starts it again by itself and the page goes on, so nobody is told.
//
// An environment whose browser process ends before a window had its web view from it (the one
// started ahead of the first window) is dropped: those windows make one of their own.

#include "../app_impl.hpp"
#include "backend.hpp"
#include "page_policy_win32.hpp"

namespace shell::win32 {
namespace {

ProcessEnd end_reason(ICoreWebView2ProcessFailedEventArgs* args) {
    ComPtr<ICoreWebView2ProcessFailedEventArgs2> detailed;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
    if (FAILED(args->QueryInterface(IID_PPV_ARGS(&detailed))) || !detailed ||
        FAILED(detailed->get_Reason(&reason))) {
        return ProcessEnd::Unknown;  // a runtime that does not say
    }
    switch (reason) {
        case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
            return ProcessEnd::Crashed;
        case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
            return ProcessEnd::OutOfMemory;
        case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
            return ProcessEnd::Killed;
        case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
            return ProcessEnd::LaunchFailed;
        default:
            return ProcessEnd::Unknown;
    }
}

// An environment whose browser process has ended is shared no more: windows built from now on
// make their own.
void forget_shared_environment(Backend& backend, ICoreWebView2Environment* ended) {
    if (ended != nullptr && backend.shared_environment.Get() == ended) {
        backend.shared_environment.Reset();
        backend.shared_state = Backend::SharedEnvironment::Failed;
    }
}

void report(WindowRecord& record, const PageProblem& problem) {
    if (record.page_problem) {
        WindowPage page(record);
        record.page_problem(page, problem);
    }
}

// Sends a script that does nothing: its completion means the page runs scripts again.
void probe_responsiveness(const std::weak_ptr<void>& alive, WindowRecord& record) {
    const HWND hwnd = record.hwnd;
    const unsigned generation = record.generation;
    const unsigned episode = record.episode;
    record.webview->ExecuteScript(
        L"0",
        make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([alive, hwnd, generation, episode](
                                                                     HRESULT hr, LPCWSTR) {
            WindowRecord* record = live_record(alive, hwnd);
            if (record != nullptr && SUCCEEDED(hr) && record->generation == generation &&
                record->episode == episode) {
                record->unresponsive = false;
            }
            return S_OK;
        }).Get());
}

HRESULT on_process_failed(const std::weak_ptr<void>& alive, WindowRecord& record,
                          ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    if (FAILED(args->get_ProcessFailedKind(&kind))) {
        return S_OK;
    }
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            record.unresponsive = false;
            report(record, {PageTrouble::ProcessEnded, end_reason(args)});
            return S_OK;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            if (!record.unresponsive) {
                record.unresponsive = true;
                ++record.episode;
                report(record, {PageTrouble::Unresponsive, ProcessEnd::Unknown});
            }
            // The hook may have replaced the web view meanwhile.
            if (record.unresponsive && record.webview) {
                probe_responsiveness(alive, record);
            }
            return S_OK;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            replace_webview(record, true, true);
            return S_OK;
        default:
            return S_OK;
    }
}

}  // namespace

void wire_recovery(const std::weak_ptr<void>& alive, WindowRecord& record) {
    const HWND hwnd = record.hwnd;
    const unsigned generation = record.generation;
    EventRegistrationToken token{};
    record.webview->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler>(
            [alive, hwnd, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr || record->generation != generation || args == nullptr) {
                    return S_OK;
                }
                EventScope scope(hwnd);
                return on_process_failed(alive, *record, args);
            })
            .Get(),
        &token);
}

void watch_browser_process(const std::weak_ptr<void>& alive,
                           ICoreWebView2Environment* environment) {
    ComPtr<ICoreWebView2Environment5> watched;
    if (environment == nullptr || FAILED(environment->QueryInterface(IID_PPV_ARGS(&watched))) ||
        !watched) {
        return;  // a runtime without the event: ProcessFailed still covers windows with a page
    }
    EventRegistrationToken token{};
    watched->add_BrowserProcessExited(
        make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
            [alive](ICoreWebView2Environment* sender,
                    ICoreWebView2BrowserProcessExitedEventArgs* args) {
                auto owner = alive.lock();
                COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind =
                    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
                if (!owner || args == nullptr || FAILED(args->get_BrowserProcessExitKind(&kind)) ||
                    kind != COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED) {
                    return S_OK;  // an orderly end: every web view of it was closed
                }
                Backend& backend = *static_cast<Backend*>(owner.get());
                forget_shared_environment(backend, sender);
                // A window whose web view was still being made on it gets it on a new one. One
                // that has its web view hears of the end through ProcessFailed.
                for (const auto& window : backend.windows) {
                    if (!window->closing && !window->webview &&
                        window->environment.Get() == sender) {
                        ++window->generation;
                        window->environment.Reset();
                        create_own_environment(*backend.app, *window);
                    }
                }
                return S_OK;
            })
            .Get(),
        &token);
}

void replace_webview(WindowRecord& record, bool new_environment, bool report) {
    Backend& backend = *record.backend;
    if (record.webview) {
        CoString source;
        if (SUCCEEDED(record.webview->get_Source(source.out())) && !source.view().empty()) {
            record.last_address = narrow(source.view());
        }
    }
    ComPtr<ICoreWebView2Environment> environment = record.environment;
    ++record.generation;  // the old web view's handlers and late completions do nothing now
    record.drop_webview();
    drop_error_page(record);
    record.navigation_targets.clear();
    record.error_navigation.reset();
    record.unresponsive = false;
    record.replacing = true;
    record.report_browser_end = record.report_browser_end || report;
    if (new_environment || !environment) {
        forget_shared_environment(backend, environment.Get());
        create_own_environment(*backend.app, record);
    } else {
        create_controller(*backend.app, record, environment.Get());
    }
}

void webview_replaced(WindowRecord& record) {
    record.replacing = false;
    if (std::exchange(record.report_browser_end, false)) {
        if (!record.page_problem) {
            // Nobody to decide: the page that was on show comes back.
            const std::string& address =
                record.last_address.empty() ? record.start_address : record.last_address;
            if (!record.pending) {
                record.pending = WindowRecord::PendingPage{address, std::nullopt};
            }
        } else {
            EventScope scope(record.hwnd);
            report(record, {PageTrouble::BrowserEnded, ProcessEnd::Unknown});
        }
    }
    if (auto pending = std::exchange(record.pending, std::nullopt); pending && record.webview) {
        if (pending->html) {
            navigate_to_error_page(record, *pending->html, pending->address);
        } else {
            record.webview->Navigate(widen(pending->address).c_str());
        }
    }
}

}  // namespace shell::win32
