// Failed main-frame loads and the window's own error pages, on WebView2.
//
// WebView2's built-in error page is off (settings_win32.cpp) when the window has a page
// handler: a main-frame NavigationCompleted that did not succeed goes to its load_failed once, with
// the runtime's status mapped to a LoadError. Navigations that were cancelled (by a newer one, or
// by the navigation handler's refusal) complete with OPERATION_CANCELED and are no failure; nor is
// an HTTP answer, whatever its status: the server answered, and its own page is on show.
//
// Nor is a navigation whose answer was a file (an export behind a link): the runtime saves it
// and the page on show stays, but it completes that navigation as failed, CONNECTION_ABORTED
// with no HTTP status, the same as a connection that really broke, and raises DownloadStarting
// for the address before or after that completion. So a download of an address on its way
// marks that navigation as no failure, and a completion as aborted waits a moment for its
// download before it is taken for a failure.
//
// An error page is shown in place of an address by answering the next document request for
// exactly that address ourselves (a WebResourceRequested filter and a response made here) and
// navigating there: to the page's scripts, its history and a reload it is that address's page.
// The filter goes as soon as it has served once, so the page's own retry and every later
// request reach the server again.

#include <shlwapi.h>

#include <chrono>

#include "page_win32.hpp"

namespace shell::win32 {
namespace {

// How long a navigation that completed as aborted waits for its DownloadStarting. The runtime
// raises both for the same answer, one right after the other; a connection that really broke
// gets its error page this much later.
constexpr std::chrono::milliseconds DOWNLOAD_GRACE{1000};

struct Mapped {
    std::optional<LoadError> error;  // none: not a failure
    const char* name;
};

Mapped map_status(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
            return {std::nullopt, "OPERATION_CANCELED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
            return {LoadError::Unreachable, "CANNOT_CONNECT"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
            return {LoadError::Unreachable, "SERVER_UNREACHABLE"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
            return {LoadError::Unreachable, "HOST_NAME_NOT_RESOLVED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
            return {LoadError::Unreachable, "DISCONNECTED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
            return {LoadError::TimedOut, "TIMEOUT"};
        // The runtime will not load the address as it stands: its certificate does not hold.
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
            return {LoadError::Refused, "CERTIFICATE_COMMON_NAME_IS_INCORRECT"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
            return {LoadError::Refused, "CERTIFICATE_EXPIRED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
            return {LoadError::Refused, "CLIENT_CERTIFICATE_CONTAINS_ERRORS"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
            return {LoadError::Refused, "CERTIFICATE_REVOKED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
            return {LoadError::Refused, "CERTIFICATE_IS_INVALID"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
            return {LoadError::Other, "ERROR_HTTP_INVALID_SERVER_RESPONSE"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
            return {LoadError::Other, "CONNECTION_ABORTED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
            return {LoadError::Other, "CONNECTION_RESET"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
            return {LoadError::Other, "REDIRECT_FAILED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR:
            return {LoadError::Other, "UNEXPECTED_ERROR"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED:
            return {LoadError::Other, "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED"};
        case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED:
            return {LoadError::Other, "VALID_PROXY_AUTHENTICATION_REQUIRED"};
        default:
            return {LoadError::Other, "UNKNOWN"};
    }
}

void note_navigation(WindowRecord& record, ICoreWebView2NavigationStartingEventArgs* args) {
    auto& loads = record.slots.slot<LoadFailures>();
    BOOL cancelled = FALSE;
    UINT64 id = 0;
    CoString uri;
    if (FAILED(args->get_Cancel(&cancelled)) || cancelled || FAILED(args->get_NavigationId(&id)) ||
        FAILED(args->get_Uri(uri.out()))) {
        return;
    }
    // A redirect raises the event again under the same id: the last address is kept.
    loads.navigation_targets[id] = narrow(uri.view());
    // The page moves on: a failure held back for its download is no longer the page's.
    if (loads.held_failure && loads.held_failure->navigation != id) {
        loads.held_failure.reset();
    }
    if (!loads.error_address.empty() && uri.view() == loads.error_address) {
        loads.error_navigation = id;
    }
}

HRESULT on_navigation_completed(WindowRecord& record,
                                ICoreWebView2NavigationCompletedEventArgs* args) {
    auto& loads = record.slots.slot<LoadFailures>();
    UINT64 id = 0;
    std::string target;
    if (SUCCEEDED(args->get_NavigationId(&id))) {
        if (auto found = loads.navigation_targets.find(id);
            found != loads.navigation_targets.end()) {
            target = std::move(found->second);
            loads.navigation_targets.erase(found);
        }
    }
    // Whatever came of it, the page's process handled a navigation: it responds.
    record.slots.slot<Responsiveness>().unresponsive = false;
    const bool became_download = loads.became_download.erase(id) > 0;
    BOOL success = TRUE;
    const bool error_page = loads.error_navigation == id;
    if (error_page) {
        loads.error_navigation.reset();
    }
    if (FAILED(args->get_IsSuccess(&success)) || success) {
        // The page's address from now on, kept for when the web view cannot be asked (its
        // browser process ended, and with it every call on it).
        if (!target.empty()) {
            record.last_address = target;
        }
        // Our error page is on show: its Reintentar takes the keys, as the server's page would.
        if (error_page) {
            record.focus_webview();
        }
        return S_OK;
    }
    ComPtr<ICoreWebView2NavigationCompletedEventArgs2> with_status;
    int http_status = 0;
    if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&with_status))) && with_status &&
        SUCCEEDED(with_status->get_HttpStatusCode(&http_status)) && http_status > 0) {
        return S_OK;
    }
    if (became_download) {
        return S_OK;  // its answer is being saved; the page on show stays
    }
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_WebErrorStatus(&status);
    const Mapped mapped = map_status(status);
    if (!mapped.error || record.page == nullptr) {
        return S_OK;
    }
    if (target.empty()) {
        CoString source;
        if (record.webview && SUCCEEDED(record.webview->get_Source(source.out()))) {
            target = narrow(source.view());
        }
    }
    LoadFailure failure{target, *mapped.error, mapped.name};
    WindowPage page(record);
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED) {
        // Perhaps a download whose DownloadStarting is still to come (note_download).
        loads.held_failure = LoadFailures::HeldFailure{id, std::move(failure)};
        const unsigned generation = record.generation;
        page.after(DOWNLOAD_GRACE, [owner = &record, id, generation](Page& later) {
            // The timer goes with the window, and `owner` with it.
            auto& held = owner->slots.slot<LoadFailures>().held_failure;
            if (!held || held->navigation != id || owner->generation != generation) {
                return;
            }
            LoadFailure failure = std::move(held->failure);
            held.reset();
            if (owner->page != nullptr) {
                owner->page->load_failed(later, failure);
            }
        });
        return S_OK;
    }
    record.page->load_failed(page, failure);
    return S_OK;
}

// A download started: when a main-frame navigation to its address is on its way, or has just
// completed as aborted, that navigation became this download and is no failure.
void note_download(WindowRecord& record, ICoreWebView2DownloadStartingEventArgs* args) {
    ComPtr<ICoreWebView2DownloadOperation> operation;
    CoString uri;
    if (FAILED(args->get_DownloadOperation(&operation)) || !operation ||
        FAILED(operation->get_Uri(uri.out()))) {
        return;
    }
    const std::string address = narrow(uri.view());
    auto& loads = record.slots.slot<LoadFailures>();
    for (const auto& [id, target] : loads.navigation_targets) {
        if (target == address) {
            loads.became_download.insert(id);
        }
    }
    if (loads.held_failure && loads.held_failure->failure.address == address) {
        loads.held_failure.reset();
    }
}

HRESULT serve_error_page(WindowRecord& record, ICoreWebView2WebResourceRequestedEventArgs* args) {
    auto& loads = record.slots.slot<LoadFailures>();
    if (loads.error_address.empty() || !record.environment) {
        return S_OK;
    }
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoString uri;
    if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(uri.out())) ||
        uri.view() != loads.error_address) {
        return S_OK;  // the filter is a wildcard pattern: only the very address is answered
    }
    const std::string html = std::move(loads.error_html);
    drop_error_page(record);  // once: the next request for it is the server's
    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(html.data()),
                                  static_cast<UINT>(html.size())));
    if (!body) {
        return E_OUTOFMEMORY;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    const HRESULT hr = record.environment->CreateWebResourceResponse(
        body.Get(), 200, L"OK", L"Content-Type: text/html; charset=utf-8", &response);
    if (FAILED(hr)) {
        return hr;
    }
    return args->put_Response(response.Get());
}

// Exactly that address's documents, wherever the request comes from.
HRESULT change_document_filter(WindowRecord& record, FilterChange change) {
    return change_resource_filter(record.webview.Get(), change,
                                  record.slots.slot<LoadFailures>().error_address,
                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT,
                                  COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);
}

}  // namespace

void wire_load_failures(WindowRecord& record, FailedLines& failed) {
    const HWND hwnd = record.hwnd;
    auto current = record_of_this_webview(record);
    EventRegistrationToken token{};
    // Each subscription is checked; one that fails costs our error pages, not the window.
    auto check = [&failed](HRESULT hr, const char* what) {
        if (FAILED(hr)) {
            failed.add(std::string("No se pudo vigilar las cargas fallidas de la vista web (") +
                       what + ": " + hresult_text(hr) + ")");
        }
    };
    // After the navigation feature's own handler, so a refused address is not noted.
    check(record.webview->add_NavigationStarting(
              make_handler<ICoreWebView2NavigationStartingEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                      if (WindowRecord* record = current(); record != nullptr && args != nullptr) {
                          note_navigation(*record, args);
                      }
                      return S_OK;
                  })
                  .Get(),
              &token),
          "NavigationStarting");
    check(record.webview->add_NavigationCompleted(
              make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                  [current, hwnd](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                      WindowRecord* record = current();
                      if (record == nullptr || args == nullptr) {
                          return S_OK;
                      }
                      EventScope scope(hwnd);
                      return on_navigation_completed(*record, args);
                  })
                  .Get(),
              &token),
          "NavigationCompleted");
    // Beside the downloads feature's own handler (downloads_win32.cpp), whatever it decides.
    if (ComPtr<ICoreWebView2_4> downloads;
        record.page != nullptr && SUCCEEDED(record.webview.As(&downloads)) && downloads) {
        check(downloads->add_DownloadStarting(
                  make_handler<ICoreWebView2DownloadStartingEventHandler>(
                      [current](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                          if (WindowRecord* record = current();
                              record != nullptr && args != nullptr) {
                              note_download(*record, args);
                          }
                          return S_OK;
                      })
                      .Get(),
                  &token),
              "DownloadStarting");
    }
    check(record.webview->add_WebResourceRequested(
              make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                      WindowRecord* record = current();
                      if (record == nullptr || args == nullptr) {
                          return S_OK;
                      }
                      return serve_error_page(*record, args);
                  })
                  .Get(),
              &token),
          "WebResourceRequested");
}

void navigate_to_error_page(WindowRecord& record, const std::string& html,
                            const std::string& address) {
    drop_error_page(record);
    if (!record.webview) {
        return;
    }
    auto& loads = record.slots.slot<LoadFailures>();
    loads.error_address = widen(address);
    loads.error_html = html;
    if (const HRESULT hr = change_document_filter(record, FilterChange::Add); FAILED(hr)) {
        tell(record, "No se pudo preparar la página de error de " + address +
                         " (AddWebResourceRequestedFilter: " + hresult_text(hr) + ")");
    }
    if (const HRESULT hr = record.webview->Navigate(loads.error_address.c_str()); FAILED(hr)) {
        tell(record, "No se pudo mostrar la página de error de " + address +
                         " (Navigate: " + hresult_text(hr) + ")");
    }
}

void drop_error_page(WindowRecord& record) {
    auto& loads = record.slots.slot<LoadFailures>();
    if (!loads.error_address.empty() && record.webview) {
        change_document_filter(record, FilterChange::Remove);
    }
    loads.error_address.clear();
    loads.error_html.clear();
}

}  // namespace shell::win32
