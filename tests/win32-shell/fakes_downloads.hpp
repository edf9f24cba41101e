#pragma once
// A download's operation (fakes_downloads.cpp).

#include <string>
#include <vector>

#include "fakes_common.hpp"

namespace fakes {

// A download in progress, whose end a test announces.
class DownloadOperation final : public ComObject<ICoreWebView2DownloadOperationStub> {
  public:
    explicit DownloadOperation(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                               EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* state) override {
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* reason) override {
        *reason = reason_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* value) override {
        *value = can_resume_ ? TRUE : FALSE;
        return S_OK;
    }
    // Moves to a final state and tells whoever listens. A completed download's `content` is
    // written to its result path only now, over any file of that name, as the runtime does
    // (ICoreWebView2DownloadStartingEventArgs ResultFilePath); an interrupted one writes
    // nothing there and cannot be resumed.
    void end(
        COREWEBVIEW2_DOWNLOAD_STATE state,
        COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE,
        const std::string& content = "");
    // An interruption the download comes back from: INTERRUPTED with CanResume true, as for a
    // reason the runtime resumes by itself or a pause from its download list (USER_PAUSED);
    // then IN_PROGRESS again (COREWEBVIEW2_DOWNLOAD_STATE, "Once resumed, a download is in the
    // in progress state"; ICoreWebView2DownloadOperation CanResume).
    void interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason);
    void resume();

    std::wstring result_path;  // where the DownloadStarting handlers left it

  private:
    std::wstring uri_;
    COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    bool can_resume_ = false;
    std::vector<ComPtr<ICoreWebView2StateChangedEventHandler>> state_changed_;
    void changed();
};

}  // namespace fakes
