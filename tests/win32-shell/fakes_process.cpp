// The stand-in browser process: a page's process failing, the browser crashing under its web
// views, and its own end once the last web view has gone.

#include "fakes.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace fakes {

namespace {

// Answers for the second version of its interface only when the runtime would have it.
class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs2Stub> {
  public:
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason, int exit_code)
        : kind_(kind), reason_(reason), exit_code_(exit_code) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!reason_ && object != nullptr &&
            IsEqualIID(riid, __uuidof(ICoreWebView2ProcessFailedEventArgs2))) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return answer_with_older(riid, object, {__uuidof(ICoreWebView2ProcessFailedEventArgs)});
    }
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
        if (!reason_) {
            return E_NOINTERFACE;
        }
        *reason = *reason_;
        return S_OK;
    }
    // ICoreWebView2ProcessFailedEventArgs2::get_ExitCode: the failed process's exit code.
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
        if (!reason_) {
            return E_NOINTERFACE;
        }
        *code = exit_code_;
        return S_OK;
    }

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
    std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason_;
    int exit_code_;
};

class BrowserExitedArgs final : public ComObject<ICoreWebView2BrowserProcessExitedEventArgsStub> {
  public:
    explicit BrowserExitedArgs(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
        *id = 4242;
        return S_OK;
    }

  private:
    COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind_;
};

}  // namespace

HRESULT WebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                   EventRegistrationToken* token) {
    return fails("ProcessFailed") ? E_FAIL : keep(process_failed_, handler, token);
}

void WebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                           std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason,
                           int exit_code) {
    auto args = make<ProcessFailedArgs>(kind, reason, exit_code);
    for (const auto& handler : std::vector(process_failed_)) {
        handler->Invoke(this, args.Get());
    }
}

// "Process-related events in WebView2": a crash of the browser process raises ProcessFailed
// (BROWSER_PROCESS_EXITED) on every web view and the environment's BrowserProcessExited, in an
// order that is not guaranteed; the latter comes once the data folder is released.
void Environment::crash_browser(Order order) {
    released = false;
    if (folders_in_use) {
        folders_in_use->insert(folder);
    }
    std::vector<ComPtr<WebView>> webviews;
    for (const auto& controller : controllers) {
        controller->webview->ended = true;
        webviews.push_back(controller->webview);
    }
    ComPtr<Environment> self(this);
    auto failed = [webviews] {
        for (const auto& webview : webviews) {
            webview->fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                                  COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
        }
    };
    auto exited = [self] {
        self->released = true;
        if (self->folders_in_use) {
            self->folders_in_use->erase(self->folder);
        }
        self->end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
    };
    if (order == Order::ProcessFailedFirst) {
        post(failed);
        post(exited);
    } else {
        post(exited);
        post(failed);
    }
}

HRESULT Environment::add_BrowserProcessExited(
    ICoreWebView2BrowserProcessExitedEventHandler* handler, EventRegistrationToken* token) {
    if (std::ranges::find(WebView::failing, "BrowserProcessExited") != WebView::failing.end()) {
        return E_FAIL;
    }
    return keep(browser_exited_, handler, token);
}

void Environment::end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    browser_running_ = false;
    ending_ = false;
    if (kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL) {
        ++orderly_exits;
    }
    auto args = make<BrowserExitedArgs>(kind);
    for (const auto& handler : std::vector(browser_exited_)) {
        handler->Invoke(this, args.Get());
    }
}

// ICoreWebView2Environment5::add_BrowserProcessExited (learn.microsoft.com, WebView2 Win32
// reference): raised when the browser process and the processes it started have ended, after
// they let go of the data folder; for a normal shutdown, for example when every web view of the
// environment was closed.
void Environment::controller_closed() {
    if (open_controllers_ > 0) {
        --open_controllers_;
    }
    if (open_controllers_ > 0 || creating_ > 0 || !browser_running_) {
        return;
    }
    ending_ = true;
    if (!browser_exit_delay_ms) {
        return;
    }
    ComPtr<Environment> self(this);
    later(*browser_exit_delay_ms, [self] {
        // A web view taken meanwhile keeps the browser process.
        if (self->open_controllers_ == 0 && self->creating_ == 0 && self->browser_running_) {
            self->end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
        }
    });
}

// WebView2Feedback #3700: at WM_QUERYENDSESSION Windows ends the runtime's processes; when the
// session end is then called off, the host's web views stay black. No ProcessFailed is raised.
void Environment::end_browser_under_webviews() {
    for (const auto& controller : controllers) {
        controller->webview->ended = true;
    }
    ComPtr<Environment> self(this);
    post([self] { self->end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL); });
}

}  // namespace fakes
