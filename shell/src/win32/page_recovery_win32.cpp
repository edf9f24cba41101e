// Failures of WebView2's processes, as its ProcessFailed event and the environment's
// BrowserProcessExited event report them.
//
// - The process that renders the main frame ended: the page handler hears why; the web view
//   stays, and shows a blank page until the handler loads something.
// - It stopped responding: the runtime raises the event again every few seconds while that
//   lasts; the handler hears of it once. The time is over when the page shows a sign of life: a
//   small script sent with each report runs (its completion comes back), a main-frame navigation
//   completes, or the web view is replaced.
// - The browser process ended: the web view is closed for good, so the window gets a new
//   environment and web view, wired as the first was, and then the handler hears of it. The new
//   environment is made on the same data folder, which the runtime gives free only once it
//   raises the environment's BrowserProcessExited; ProcessFailed and that event come in either
//   order. So the window waits for that event.
// - The browser process ended in an orderly way while the window still had a web view from it
//   and nothing here closed it: Windows ends the engine's processes when it asks whether the
//   session may end, and the session may go on after all. That page is gone as after a crash,
//   and is recovered the same way.
// - The GPU process ended: the runtime starts it again by itself, but the page can stay blank
//   (a graphics context lost during sleep), so the window has it drawn again and checked
//   (page_redraw_win32.cpp).
// - Any other process (a frame's renderer, a utility or sandbox helper): the runtime starts it
//   again by itself and the page goes on, so nobody is told.
//
// Every replacement of a web view (after a crash, after the page's process was ended on purpose,
// when the environment started ahead of the window lost its browser) is a restart: when making
// the new one fails, the window waits for the old browser process to end (its
// BrowserProcessExited) or for a wait that doubles, and tries again on a new environment, for
// 30 s (Backend::restart_patience_ms). Then it shows a panel in place of the page with a button
// to try again; it never closes for it, and the log says what happened. Closing the last web
// view of an environment ends its browser process a little later, and a web view asked of it
// meanwhile may be refused: the runtime's busy moments are never the end of the program.
//
// An environment whose browser process ends before a window had its web view from it (the one
// started ahead of the first window) is dropped: those windows make one of their own.

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "../app_impl.hpp"
#include "page_win32.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

LRESULT CALLBACK forward_commands(HWND panel, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                  DWORD_PTR window) {
    if (message == WM_COMMAND) {
        return SendMessageW(reinterpret_cast<HWND>(window), message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(panel, forward_commands, 0);
    }
    return DefSubclassProc(panel, message, wparam, lparam);
}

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

// The waits between tries of a new web view after the browser process ended: they double,
// up to the last.
constexpr unsigned FIRST_RESTART_WAIT_MS = 250;
constexpr unsigned MAX_RESTART_WAIT_MS = 4000;

// What the window shows in place of its page when no web view could be had: the engine's words
// are not there to show, so these are the window's own.
constexpr int ENGINE_DOWN_TEXT = 0x5247;
constexpr const char* ENGINE_DOWN_MESSAGE =
    "El motor web de Windows (WebView2) no pudo volver a arrancar.\r\n"
    "Pulse Reintentar para intentarlo de nuevo.";
constexpr const char* ENGINE_DOWN_RETRY = "Reintentar";

// A panel over the whole client area: the message and the button, which comes back to the
// window as WM_COMMAND (RETRY_BUTTON).
void show_engine_down_panel(WindowRecord& record) {
    record.restarting_since.reset();
    if (record.engine_down_panel != nullptr) {
        return;
    }
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // A static control as the panel passes its children's WM_COMMAND to nobody, so the panel
    // is a plain child with the button's notifications sent to the window itself.
    HWND panel = CreateWindowExW(WS_EX_CONTROLPARENT, L"STATIC", L"",
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, record.hwnd,
                                 nullptr, instance, nullptr);
    if (panel == nullptr) {
        return;
    }
    record.engine_down_panel = panel;
    CreateWindowExW(0, L"STATIC", widen(ENGINE_DOWN_MESSAGE).c_str(),
                    WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0, panel,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(ENGINE_DOWN_TEXT)), instance,
                    nullptr);
    CreateWindowExW(0, L"BUTTON", widen(ENGINE_DOWN_RETRY).c_str(),
                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, panel,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(RETRY_BUTTON)), instance, nullptr);
    // The button tells its parent; the panel hands that on to the window.
    SetWindowSubclass(panel, forward_commands, 0, reinterpret_cast<DWORD_PTR>(record.hwnd));
    fit_engine_down_panel(record);
}

// An environment whose browser process has ended is shared no more: windows built from now on
// make their own.
void forget_shared_environment(Backend& backend, ICoreWebView2Environment* ended) {
    if (ended != nullptr && backend.shared_environment.Get() == ended) {
        backend.shared_environment.Reset();
        backend.shared_state = Backend::SharedEnvironment::Failed;
    }
}

// From now on a failure to make the window's web view is tried again, not the end.
void begin_restart(WindowRecord& record) {
    if (!record.restarting_since) {
        record.restarting_since = GetTickCount64();
        record.restart_wait_ms = FIRST_RESTART_WAIT_MS;
    }
}

// Sends a script that does nothing: its completion means the page runs scripts again.
void probe_responsiveness(WindowRecord& record) {
    auto current = record_of_this_webview(record);
    const unsigned episode = record.slots.slot<Responsiveness>().episode;
    record.webview->ExecuteScript(
        L"0", make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([current, episode](
                                                                           HRESULT hr, LPCWSTR) {
                  WindowRecord* record = current();
                  if (record == nullptr || FAILED(hr)) {
                      return S_OK;
                  }
                  if (auto& hang = record->slots.slot<Responsiveness>(); hang.episode == episode) {
                      hang.unresponsive = false;
                  }
                  return S_OK;
              }).Get());
}

HRESULT on_process_failed(WindowRecord& record, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    if (FAILED(args->get_ProcessFailedKind(&kind))) {
        return S_OK;
    }
    auto& hang = record.slots.slot<Responsiveness>();
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            hang.unresponsive = false;
            report_problem(record, {PageTrouble::ProcessEnded, end_reason(args)});
            return S_OK;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            if (!hang.unresponsive) {
                hang.unresponsive = true;
                ++hang.episode;
                report_problem(record, {PageTrouble::Unresponsive, ProcessEnd::Unknown});
            }
            // The handler may have replaced the web view meanwhile.
            if (hang.unresponsive && record.webview) {
                probe_responsiveness(record);
            }
            return S_OK;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            record.browser_end_reason = ProcessEnd::Unknown;
            replace_webview(record, true, true);
            return S_OK;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED: {
            std::optional<int> exit_code;
            ComPtr<ICoreWebView2ProcessFailedEventArgs2> detailed;
            int code = 0;
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&detailed))) && detailed &&
                SUCCEEDED(detailed->get_ExitCode(&code))) {
                exit_code = code;
            }
            redraw_page(record, RedrawCause::GraphicsProcessEnded, exit_code);
            return S_OK;
        }
        default:
            return S_OK;
    }
}

}  // namespace

void wire_recovery(WindowRecord& record, FailedLines& failed) {
    const HWND hwnd = record.hwnd;
    auto current = record_of_this_webview(record);
    EventRegistrationToken token{};
    const HRESULT hr = record.webview->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler>(
            [current, hwnd](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                WindowRecord* record = current();
                if (record == nullptr || args == nullptr) {
                    return S_OK;
                }
                EventScope scope(hwnd);
                return on_process_failed(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        failed.add("No se pudo vigilar los procesos del motor web (ProcessFailed: " +
                   hresult_text(hr) + "); la ventana no se recuperará sola si fallan.");
    }
}

std::string browser_watch_failed_text(HRESULT hr) {
    return "No se pudo vigilar el proceso principal del motor web (BrowserProcessExited: " +
           hresult_text(hr) + "); la ventana no se recuperará sola si termina sin fallo.";
}

HRESULT watch_browser_process(const std::weak_ptr<void>& alive,
                              ICoreWebView2Environment* environment) {
    ComPtr<ICoreWebView2Environment5> watched;
    if (environment == nullptr || FAILED(environment->QueryInterface(IID_PPV_ARGS(&watched))) ||
        !watched) {
        return S_OK;  // a runtime without the event: ProcessFailed still covers windows with a page
    }
    EventRegistrationToken token{};
    return watched->add_BrowserProcessExited(
        make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
            [alive](ICoreWebView2Environment* sender,
                    ICoreWebView2BrowserProcessExitedEventArgs* args) {
                auto owner = alive.lock();
                COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind =
                    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
                if (!owner || args == nullptr || FAILED(args->get_BrowserProcessExitKind(&kind))) {
                    return S_OK;
                }
                Backend& backend = *static_cast<Backend*>(owner.get());
                const bool failed = kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
                // Its data folder is free now: a window waiting for that makes its new web
                // view at once; one whose ProcessFailed has not come yet will not wait.
                for (const auto& window : backend.windows) {
                    if (window->closing || window->environment.Get() != sender) {
                        continue;
                    }
                    window->environment_released = true;
                    if (window->restarting_since && !window->webview) {
                        KillTimer(window->hwnd, RESTART_TIMER);
                        restart_now(*window);
                    } else if (!failed && window->webview && !backend.session_ended) {
                        // Ended in order under a page nobody closed: that page is gone.
                        EventScope scope(window->hwnd);
                        window->browser_end_reason = ProcessEnd::Orderly;
                        replace_webview(*window, true, true);
                    }
                }
                if (!failed) {
                    return S_OK;  // the environment starts a new browser process when asked
                }
                forget_shared_environment(backend, sender);
                // A window whose web view was still being made on it gets it on a new one. One
                // that has its web view hears of the end through ProcessFailed.
                for (const auto& window : backend.windows) {
                    if (!window->closing && !window->webview &&
                        window->environment.Get() == sender) {
                        ++window->generation;
                        window->environment.Reset();
                        begin_restart(*window);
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
    const bool released = std::exchange(record.environment_released, false);
    ++record.generation;  // the old web view's handlers and late completions do nothing now
    record.drop_webview();
    forget_page_of_webview(record);
    record.replacing = true;
    record.report_browser_end = record.report_browser_end || report;
    begin_restart(record);
    if (new_environment || !environment) {
        forget_shared_environment(backend, environment.Get());
        if (!report || !environment) {
            create_own_environment(*backend.app, record);
            return;
        }
        // The browser process ended. Its folder is free once BrowserProcessExited comes (it
        // may have come already); a runtime without that event, or one that never raises it,
        // gets the first try after the first wait.
        record.environment = environment;  // its BrowserProcessExited finds the window
        ComPtr<ICoreWebView2Environment5> announces;
        if (released || FAILED(environment.As(&announces)) || !announces) {
            restart_now(record);
        } else {
            tell(record,
                 "El proceso principal del motor web terminó; se espera a que libere "
                 "la carpeta de datos para crear una vista web nueva.");
            SetTimer(record.hwnd, RESTART_TIMER, record.restart_wait_ms, nullptr);
        }
    } else {
        create_controller(*backend.app, record, environment.Get());
    }
}

void restart_now(WindowRecord& record) {
    KillTimer(record.hwnd, RESTART_TIMER);
    if (record.closing || record.webview) {
        return;
    }
    if (record.engine_down_panel != nullptr) {
        // The button: another round of tries, as long as the first.
        DestroyWindow(std::exchange(record.engine_down_panel, nullptr));
        record.restarting_since = GetTickCount64();
        record.restart_wait_ms = FIRST_RESTART_WAIT_MS;
        tell(record, "Se vuelve a intentar crear la vista web.");
    }
    ++record.generation;  // a late answer to an earlier try does nothing
    record.environment.Reset();
    create_own_environment(*record.backend->app, record);
}

bool restart_failed(WindowRecord& record, const std::string& what, HRESULT hr) {
    if (!record.restarting_since || record.closing) {
        return false;
    }
    // An environment whose browser process is still on its way out is kept until its
    // BrowserProcessExited, which tries again at once; the next try is on a new one.
    if (record.environment_released) {
        record.environment.Reset();
    }
    const unsigned long long patience = record.backend->restart_patience_ms;
    const unsigned long long waited = GetTickCount64() - *record.restarting_since;
    if (waited >= patience) {
        tell(record, "No se pudo crear una vista web nueva en " + std::to_string(patience / 1000) +
                         " s (" + what + ": " + hresult_text(hr) +
                         "); se muestra la página de error con «" + ENGINE_DOWN_RETRY + "».");
        show_engine_down_panel(record);
        return true;
    }
    const unsigned wait = static_cast<unsigned>(
        std::min<unsigned long long>(record.restart_wait_ms, patience - waited));
    tell(record, "No se pudo crear una vista web nueva (" + what + ": " + hresult_text(hr) +
                     "); se reintenta en " + std::to_string(wait) + " ms.");
    record.restart_wait_ms = std::min(record.restart_wait_ms * 2, MAX_RESTART_WAIT_MS);
    SetTimer(record.hwnd, RESTART_TIMER, wait, nullptr);
    return true;
}

void fit_engine_down_panel(const WindowRecord& record) {
    if (record.engine_down_panel == nullptr) {
        return;
    }
    RECT client{};
    GetClientRect(record.hwnd, &client);
    SetWindowPos(record.engine_down_panel, nullptr, 0, 0, client.right, client.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    const int width = std::min<int>(client.right - 40, 640);
    const int left = (client.right - width) / 2;
    const int top = client.bottom / 3;
    if (HWND text = GetDlgItem(record.engine_down_panel, ENGINE_DOWN_TEXT)) {
        SetWindowPos(text, nullptr, left, top, width, 80, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (HWND button = GetDlgItem(record.engine_down_panel, RETRY_BUTTON)) {
        SetWindowPos(button, nullptr, (client.right - 160) / 2, top + 100, 160, 36,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void webview_replaced(WindowRecord& record) {
    record.replacing = false;
    record.restarting_since.reset();
    KillTimer(record.hwnd, RESTART_TIMER);
    if (std::exchange(record.report_browser_end, false)) {
        if (record.page == nullptr) {
            // Nobody to decide: the page that was on show comes back.
            const std::string& address =
                record.last_address.empty() ? record.start_address : record.last_address;
            if (!record.pending) {
                record.pending = WindowRecord::PendingPage{address, std::nullopt};
            }
        } else {
            EventScope scope(record.hwnd);
            report_problem(record, {PageTrouble::BrowserEnded,
                                    std::exchange(record.browser_end_reason, ProcessEnd::Unknown)});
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
