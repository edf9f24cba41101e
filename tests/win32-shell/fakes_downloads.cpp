// The stand-in runtime's downloads: DownloadStarting and the download's operation.

#include "fakes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace fakes {

namespace {

// Plays a download from its start to its end. start_download makes one operation and one args
// object, passes the args to each DownloadStarting handler in turn, then reads back the cancel
// flag, handled flag and path they left. The path goes on into the operation, which the caller
// receives. From then on end, interrupt and resume set the state, the reason and whether it can
// resume, and then raise StateChanged. Handlers run directly inside these calls, not from the
// message loop.
class DownloadStartingArgs final : public ComObject<ICoreWebView2DownloadStartingEventArgsStub> {
  public:
    DownloadStartingArgs(ComPtr<DownloadOperation> operation, std::wstring path)
        : operation_(std::move(operation)), path_(std::move(path)) {}
    // Detach gives the reference up without releasing it, so the caller owns the returned pointer
    // and must release it.
    HRESULT STDMETHODCALLTYPE
    get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
        *operation = ComPtr<ICoreWebView2DownloadOperation>(operation_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
        *value = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel_ = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
        return co_string(path_, path);
    }
    HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
        if (FAILED(path_error_)) {
            return path_error_;  // the path stays the runtime's own
        }
        // A null path becomes an empty one, since a wstring cannot be assigned from null. With an
        // empty result path, end() writes no file.
        path_ = path != nullptr ? path : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled_ = value;
        return S_OK;
    }

    ComPtr<DownloadOperation> operation_;
    std::wstring path_;
    BOOL cancel_ = FALSE;
    BOOL handled_ = FALSE;
    // start_download sets this before it calls any handler. With a failing code put_ResultFilePath
    // changes nothing, and the default path is the one used.
    HRESULT path_error_ = S_OK;
};

}  // namespace

HRESULT DownloadOperation::add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                            EventRegistrationToken* token) {
    return keep(state_changed_, handler, token);
}

void DownloadOperation::end(COREWEBVIEW2_DOWNLOAD_STATE state,
                            COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason,
                            const std::string& content) {
    state_ = state;
    reason_ = reason;
    can_resume_ = false;
    // The file takes its name at completion, replacing whatever had it
    // (ICoreWebView2DownloadStartingEventArgs ResultFilePath: "will be overwritten").
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED && !result_path.empty()) {
        HANDLE file = CreateFileW(result_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
            // The handle was opened with no sharing, so it is closed before changed(): a
            // StateChanged handler can then open the finished file.
            CloseHandle(file);
        }
    }
    changed();
}

void DownloadOperation::interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    reason_ = reason;
    can_resume_ = true;
    changed();
}

void DownloadOperation::resume() {
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    can_resume_ = false;
    changed();
}

// StateChanged: every change of state, the return to IN_PROGRESS included.
void DownloadOperation::changed() {
    // Goes through a copy, because a handler may call add_StateChanged and so grow the list during
    // the loop. Handlers get null args and read the new state from the sender.
    for (const auto& handler : std::vector(state_changed_)) {
        handler->Invoke(this, nullptr);
    }
}

HRESULT WebView::add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                      EventRegistrationToken* token) {
    return fails("DownloadStarting") ? E_FAIL : keep(download_starting_, handler, token);
}

WebView::DownloadAnswer WebView::start_download(const std::wstring& uri,
                                                const std::wstring& default_path) {
    auto operation = make<DownloadOperation>(uri);
    auto args = make<DownloadStartingArgs>(operation, default_path);
    args->path_error_ = result_path_error;
    for (const auto& handler : download_starting_) {
        handler->Invoke(this, args.Get());
    }
    // A cancelled download gets an empty result path, so a later end() with COMPLETED creates
    // nothing. The answer still carries the path: cancelling with a.txt gives an empty result_path
    // but a.txt in the answer.
    operation->result_path = args->cancel_ != FALSE ? L"" : args->path_;
    return {args->cancel_ != FALSE, args->handled_ != FALSE, args->path_, operation};
}

}  // namespace fakes
