// Downloads of the win32 backend: the user's Downloads known folder, and each download of a
// window put to that window's download handler. WebView2 writes the file under a temporary name
// and gives it the chosen path only once it is complete, and its own download list shows it,
// so the user sees it happen; the shell shows no notice of its own.
//
// The handler hears of a download's end once it has really ended: completed, or interrupted with
// no way back. An interruption the runtime resumes by itself, or a pause from its download
// list, leaves the download alive (INTERRUPTED, then IN_PROGRESS again), and with it the name
// the handler reserved for it.

#include <shlobj.h>

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell {
namespace win32 {
namespace {

std::string interrupt_text(ICoreWebView2DownloadOperation* operation) {
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    operation->get_InterruptReason(&reason);
    return "la descarga se interrumpió (motivo " + std::to_string(static_cast<int>(reason)) + ")";
}

// Whether an interrupted download is over: not while it is paused, nor while it can be resumed
// (ICoreWebView2DownloadOperation CanResume; SERVER_NO_RANGE, FILE_HASH_MISMATCH and
// FILE_TOO_SHORT the runtime resumes by itself).
bool interrupted_for_good(ICoreWebView2DownloadOperation* operation) {
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    operation->get_InterruptReason(&reason);
    if (reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED) {
        return false;
    }
    if (BOOL can_resume = FALSE; SUCCEEDED(operation->get_CanResume(&can_resume))) {
        return can_resume == FALSE;
    }
    return reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE &&
           reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH &&
           reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
}

HRESULT on_download_starting(WindowRecord& record, ICoreWebView2DownloadStartingEventArgs* args) {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    if (FAILED(args->get_DownloadOperation(&operation)) || !operation) {
        return S_OK;
    }
    CoString source, suggested_path;
    operation->get_Uri(source.out());
    args->get_ResultFilePath(suggested_path.out());
    // WebView2 suggests a full path in its own default folder; only the name is a suggestion.
    const std::string suggested =
        narrow(std::filesystem::path(suggested_path.view()).filename().wstring());
    DownloadHandler& handler = *record.downloads;
    const auto path = handler.destination(DownloadRequest{narrow(source.view()), suggested});
    if (!path) {
        args->put_Cancel(TRUE);
        return S_OK;
    }
    // The runtime writes the file at that path once it is complete, over the empty file the
    // handler may have put there to hold the name.
    if (const HRESULT hr = args->put_ResultFilePath(path->wstring().c_str()); FAILED(hr)) {
        // It would land somewhere nobody chose: not at all, and the handler gets its name back.
        args->put_Cancel(TRUE);
        handler.finished(
            DownloadResult{*path, "no se pudo indicar dónde guardarla (" + hresult_text(hr) + ")"});
        return S_OK;
    }
    // Handled stays FALSE: WebView2's own download list shows the file. The download may end
    // after its window: the client, and with it the handler, lives as long as it is watched.
    const auto done = [client = record.client, &handler](const DownloadResult& result) {
        handler.finished(result);
    };
    EventRegistrationToken token{};
    const HRESULT watched = operation->add_StateChanged(
        make_handler<ICoreWebView2StateChangedEventHandler>(
            [done, path = *path, ended = std::make_shared<bool>(false)](
                ICoreWebView2DownloadOperation* sender, IUnknown*) {
                COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
                if (*ended || sender == nullptr || FAILED(sender->get_State(&state))) {
                    return S_OK;
                }
                if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
                    *ended = true;
                    done(DownloadResult{path, std::nullopt});
                } else if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED &&
                           interrupted_for_good(sender)) {
                    *ended = true;
                    done(DownloadResult{path, interrupt_text(sender)});
                }
                return S_OK;
            })
            .Get(),
        &token);
    if (FAILED(watched)) {
        tell(record, "No se podrá saber cómo termina la descarga " + narrow(path->wstring()) +
                         " (StateChanged: " + hresult_text(watched) + ")");
    }
    return S_OK;
}

std::expected<void, std::string> attach_downloads(WindowRecord& record) {
    if (record.downloads == nullptr) {
        return {};  // the web view's own way
    }
    ComPtr<ICoreWebView2_4> webview;
    if (FAILED(record.webview.As(&webview)) || !webview) {
        return {};  // a runtime too old to ask
    }
    const std::weak_ptr<void> alive = backend_handle(record);
    const HWND hwnd = record.hwnd;
    EventRegistrationToken token{};
    const HRESULT hr = webview->add_DownloadStarting(
        make_handler<ICoreWebView2DownloadStartingEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                auto owner = alive.lock();
                WindowRecord* record =
                    owner ? static_cast<Backend*>(owner.get())->find(hwnd) : nullptr;
                if (record == nullptr || record->closing) {
                    return S_OK;
                }
                return on_download_starting(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(hr)) {
        return std::unexpected(
            "No se pudieron vigilar las descargas de la vista web (DownloadStarting: " +
            hresult_text(hr) + "); las guarda el motor web a su manera.");
    }
    return {};
}

}  // namespace

const WindowFeature downloads_feature{"downloads", false, attach_downloads};

}  // namespace win32

std::expected<std::filesystem::path, std::string> App::download_dir() const {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr) || folder == nullptr) {
        CoTaskMemFree(folder);
        return std::unexpected("SHGetKnownFolderPath(Downloads): " + win32::hresult_text(hr));
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
}

}  // namespace shell
