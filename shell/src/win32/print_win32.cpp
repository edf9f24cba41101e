// Printing on WebView2. The runtime raises no event for a page's window.print(): a script
// added at document creation replaces it, in the top document of the window's own origin only,
// with a web message to the host, which takes it only from that origin. Ctrl+P comes through
// the window's key dispatcher (keys_win32.cpp). Either goes to the window's print handler: a direct
// print is ICoreWebView2_16::Print, and any real failure reports why and opens the print
// dialog for the same copy. The dialog is the runtime's own, inside a web view: nothing here
// waits in a loop of its own. Without a print handler nothing is added and the runtime's own
// behaviour stays.
//
// The runtime prints the document as it is when it draws the job, and the page's script goes
// on as soon as print() returns (it clears the table, shows the next customer). So the script
// sends the document as it stood at the call (print_snapshot.hpp; waiting for the load event
// first when the page still loads, as a browser's print() does), and each print is made from
// that copy in a web view of our own that is never shown, navigated to the page's address and
// given the copy in place of the server's answer, so its styles and images load as they did;
// it runs no script of the page's. A window's prints are a queue, one job per print() or
// Ctrl+P, each handed to the runtime only once the one before has completed: the runtime allows
// one print at a time per web view and fails another with E_ABORT.
//
// A print through the dialog (no direct printing for that page, or a direct print that failed)
// is made from the copy as well: the copy's web view is shown over the page and the engine's
// own window.print() is run in it. ShowPrintUI tells nothing of when its dialog closes
// (WebView2Feedback #4741); the engine's print() returns only once its dialog has closed, so
// the script's completion is that signal, and the queue waits for it. The copy is then hidden
// and kept a while before it is closed: a job handed over as the dialog closed is still being
// made from it.

#include <windows.h>
// After windows.h, whose types they use.
#include <shlwapi.h>
#include <winspool.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include <deque>

#include "../print_snapshot.hpp"
#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// A print asked for by the page (its window.print(), or Ctrl+P): the page's document as it stood
// then, and what the window's print handler chose for it.
struct PrintJob {
    std::string address;
    std::string title;
    std::string html;
    PrintChoice choice;
};

// A window's printing: the origin whose top document may print through the host (the start
// address's), and the prints asked for, oldest first. The first is being printed while `busy`,
// from its copy in `copy`, a web view of its own, hidden unless it shows the print dialog
// (`copy_loaded` once the copy is in it). A copy whose dialog has closed is kept in `kept` a
// while, for the job the dialog handed over, then closed.
struct Printing {
    std::string origin;
    std::deque<PrintJob> prints;
    bool busy = false;
    ComPtr<ICoreWebView2Controller> copy;
    bool copy_loaded = false;
    std::vector<ComPtr<ICoreWebView2Controller>> kept;
};

Printing& printing(WindowRecord& record) {
    return record.slots.slot<Printing>();
}

// The key of the script's message, a JSON object {"shell:print": {"html": …, "title": …}};
// the bridge's own calls carry "shell:invoke".
constexpr std::wstring_view PRINT_MESSAGE_START = L"{\"shell:print\":";
// The host's Ctrl+P, posted to the page, whose script answers with a print message.
constexpr const wchar_t* PRINT_NOW_MESSAGE = L"{\"shell:print-now\":true}";
// A copy larger than this is not printed (a page's message is held whole in memory).
constexpr std::size_t MAX_PRINT_MESSAGE = 16 * 1024 * 1024;
// Run in the copy, whose own scripts are off (scripts the host runs still run): the engine's
// print dialog, and a completion once it has closed.
constexpr const wchar_t* DIALOG_SCRIPT = L"window.print()";
// How long a copy is kept once its dialog has closed.
constexpr UINT KEEP_COPY_MS = 60'000;

std::wstring print_script(const std::string& origin) {
    const std::string quoted = nlohmann::json(origin).dump();
    return widen(std::string("(() => {\n"
                             "  const webview = window.chrome && window.chrome.webview;\n"
                             "  if (window !== window.top || location.origin !== ") +
                 quoted +
                 " || !webview) return;\n"
                 "  const post = webview.postMessage.bind(webview);\n"
                 "  const snapshot = " +
                 PRINT_SNAPSHOT_SCRIPT +
                 ";\n"
                 "  const take = () => post({'shell:print': {html: snapshot(), title: "
                 "document.title}});\n"
                 "  const print = function print() {\n"
                 "    if (document.readyState === 'complete') take();\n"
                 "    else window.addEventListener('load', take, {once: true});\n"
                 "  };\n"
                 "  window.print = print;\n"
                 "  webview.addEventListener('message', (event) => {\n"
                 "    if (event.data && event.data['shell:print-now'] === true) print();\n"
                 "  });\n"
                 "})();\n");
}

std::string status_name(COREWEBVIEW2_PRINT_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_PRINT_STATUS_SUCCEEDED:
            return "SUCCEEDED";
        case COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE:
            return "PRINTER_UNAVAILABLE";
        case COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR:
            return "OTHER_ERROR";
    }
    return std::to_string(static_cast<int>(status));
}

// The system's default printer; none when there is no default printer.
std::optional<std::wstring> default_printer() {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size)) {
        return std::nullopt;
    }
    name.resize(size > 0 ? size - 1 : 0);
    return name;
}

PrintRequest page_of(const WindowRecord& record) {
    PrintRequest request;
    CoString source;
    if (record.webview && SUCCEEDED(record.webview->get_Source(source.out()))) {
        request.address = narrow(source.view());
    }
    CoString title;
    if (record.webview && SUCCEEDED(record.webview->get_DocumentTitle(title.out()))) {
        request.title = narrow(title.view());
    }
    return request;
}

void show_print_dialog(WindowRecord& record) {
    ComPtr<ICoreWebView2_16> webview;
    if (record.webview && SUCCEEDED(record.webview.As(&webview))) {
        // The runtime's own preview, the same that window.print() shows by default.
        webview->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
    }
}

// Whatever came of the print, the keys go back to the page: a scanner types the next sale.
void report(WindowRecord& record, PrintResult result) {
    record.print->done(result);
    record.focus_webview();
}

void start_next(WindowRecord& record);

// Runs `work` on the window's thread, from its loop, if the window is still there then.
void later_on_window(WindowRecord& record, std::function<void(WindowRecord&)> work) {
    post_to_window(record.hwnd, [current = record_of_this_webview(record), work = std::move(work)] {
        if (WindowRecord* live = current()) {
            work(*live);
        }
    });
}

// The job at the head of the queue is over (printed, failed, or shown in the dialog): its copy
// goes, and the next job starts from the loop.
void finish_job(WindowRecord& record) {
    Printing& state = printing(record);
    if (state.copy) {
        state.copy->Close();
        state.copy.Reset();
    }
    state.copy_loaded = false;
    if (!state.prints.empty()) {
        state.prints.pop_front();
    }
    state.busy = false;
    later_on_window(record, [](WindowRecord& live) { start_next(live); });
}

// A copy whose dialog has closed: hidden at once, closed once the job it may have handed over
// has had time to be made (or with the window's web view, should that go first).
void keep_then_close(WindowRecord& record, ComPtr<ICoreWebView2Controller> copy) {
    copy->put_IsVisible(FALSE);
    const UINT_PTR id = record.next_timer++;
    if (SetTimer(record.hwnd, id, KEEP_COPY_MS, nullptr) == 0) {
        copy->Close();
        return;
    }
    printing(record).kept.push_back(copy);
    const std::weak_ptr<void> alive = backend_handle(record);
    const HWND hwnd = record.hwnd;
    record.timers[id] = [alive, hwnd, copy](Page&) {
        WindowRecord* live = live_record(alive, hwnd);
        if (live == nullptr) {
            return;
        }
        auto& kept = printing(*live).kept;
        const auto found = std::find_if(kept.begin(), kept.end(),
                                        [&](const auto& one) { return one.Get() == copy.Get(); });
        if (found != kept.end()) {
            kept.erase(found);
            copy->Close();
        }
    };
}

// The print dialog over the copy of the job at the head of the queue: the copy is shown over
// the page, the engine's own print() run in it, and the job is over when that returns.
void dialog_on_copy(WindowRecord& record) {
    const ComPtr<ICoreWebView2Controller> copy = printing(record).copy;
    ComPtr<ICoreWebView2> view;
    HRESULT hr = copy->get_CoreWebView2(&view);
    if (SUCCEEDED(hr)) {
        RECT client{};
        GetClientRect(record.hwnd, &client);
        copy->put_Bounds(client);
        hr = copy->put_IsVisible(TRUE);
    }
    if (SUCCEEDED(hr)) {
        copy->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        hr = view->ExecuteScript(
            DIALOG_SCRIPT,
            make_handler<ICoreWebView2ExecuteScriptCompletedHandler>(
                [current = record_of_this_webview(record), copy](HRESULT, LPCWSTR) {
                    WindowRecord* live = current();
                    // A copy already closed with its window's web view is done with.
                    if (live == nullptr || printing(*live).copy.Get() != copy.Get()) {
                        return S_OK;
                    }
                    printing(*live).copy.Reset();
                    keep_then_close(*live, copy);
                    live->focus_webview();
                    finish_job(*live);
                    return S_OK;
                })
                .Get());
    }
    if (FAILED(hr)) {
        // Nothing better is left than the page as it is now.
        copy->put_IsVisible(FALSE);
        show_print_dialog(record);
        finish_job(record);
    }
}

// Reports the failure, then opens the dialog from the loop, once the caller has returned: on
// the job's copy when it has loaded, else on the page as it is now. The next job waits for it.
void fall_back(WindowRecord& record, PrintResult result) {
    report(record, std::move(result));
    later_on_window(record, [](WindowRecord& live) {
        const Printing& state = printing(live);
        if (!state.busy) {
            return;
        }
        if (state.copy && state.copy_loaded) {
            dialog_on_copy(live);
            return;
        }
        show_print_dialog(live);
        finish_job(live);
    });
}

// Whether a printer of that name is installed, for telling why PRINTER_UNAVAILABLE came.
// OpenPrinterW may wait on a print server, so it runs on a thread of its own and the answer
// comes back to the window's loop.
void check_printer_then(WindowRecord& record, std::wstring printer,
                        std::function<void(WindowRecord&, bool)> then) {
    const HWND hwnd = record.hwnd;
    std::thread([current = record_of_this_webview(record), hwnd, printer = std::move(printer),
                 then = std::move(then)]() mutable {
        HANDLE handle = nullptr;
        const bool exists = OpenPrinterW(printer.data(), &handle, nullptr) != FALSE;
        if (exists) {
            ClosePrinter(handle);
        }
        // Asked on the window's thread only, once the message is handled there.
        auto* work = new std::function<void()>([current, exists, then] {
            if (WindowRecord* live = current()) {
                then(*live, exists);
            }
        });
        // Never run here: the window's records belong to its thread.
        if (!PostMessageW(hwnd, WM_SHELL_AFTER_EVENT, 0, reinterpret_cast<LPARAM>(work))) {
            delete work;
        }
    }).detach();
}

// The copy has loaded: printed directly.
void print_copy(WindowRecord& record, ICoreWebView2* copy) {
    const PrintJob& job = printing(record).prints.front();
    // An empty name is the system's default printer, the runtime's own choice; the log names
    // it when the system says so without asking a print server.
    std::wstring wanted = widen(job.choice.printer);
    std::string name = job.choice.printer;
    if (wanted.empty()) {
        auto found = default_printer();
        if (!found) {
            fall_back(record, {"", job.title, PrintFailure::NoDefaultPrinter, ""});
            return;
        }
        name = narrow(*found);
    }
    const std::string title = job.title;
    ComPtr<ICoreWebView2_16> webview;
    ComPtr<ICoreWebView2Environment6> environment;
    ComPtr<ICoreWebView2PrintSettings> settings;
    ComPtr<ICoreWebView2PrintSettings2> named;
    HRESULT hr = E_NOINTERFACE;
    if (FAILED(hr = copy->QueryInterface(IID_PPV_ARGS(&webview))) || !record.environment ||
        FAILED(hr = record.environment.As(&environment)) ||
        FAILED(hr = environment->CreatePrintSettings(&settings)) ||
        FAILED(hr = settings.As(&named)) || FAILED(hr = named->put_PrinterName(wanted.c_str()))) {
        fall_back(record, {name, title, PrintFailure::Engine, "WebView2 " + hresult_text(hr)});
        return;
    }
    // The printer's own paper; the settings' other defaults are the runtime's.
    named->put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT);

    auto on_printed = make_handler<ICoreWebView2PrintCompletedHandler>(
        [current = record_of_this_webview(record), name, title, wanted](
            HRESULT error, COREWEBVIEW2_PRINT_STATUS status) {
            WindowRecord* record = current();
            if (record == nullptr) {
                return S_OK;
            }
            if (error == S_OK && status == COREWEBVIEW2_PRINT_STATUS_SUCCEEDED) {
                report(*record, {name, title, std::nullopt, ""});
                finish_job(*record);
                return S_OK;
            }
            const std::string detail = status_name(status) + ", " + hresult_text(error);
            if (error == S_OK && status == COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE &&
                !wanted.empty()) {
                check_printer_then(
                    *record, wanted, [name, title, detail](WindowRecord& live, bool exists) {
                        fall_back(
                            live,
                            {name, title,
                             exists ? PrintFailure::Engine : PrintFailure::NoSuchPrinter, detail});
                    });
                return S_OK;
            }
            fall_back(*record, {name, title, PrintFailure::Engine, detail});
            return S_OK;
        });
    if (FAILED(hr = webview->Print(settings.Get(), on_printed.Get()))) {
        fall_back(record, {name, title, PrintFailure::Engine, "WebView2 " + hresult_text(hr)});
    }
}

// The copy's web view has come: hidden, without the page's scripts, as large as the page's,
// given the copy in place of the page's own document.
HRESULT load_copy(WindowRecord& record, ICoreWebView2Controller* controller) {
    printing(record).copy = controller;
    controller->put_IsVisible(FALSE);
    RECT client{};
    GetClientRect(record.hwnd, &client);
    controller->put_Bounds(client);
    ComPtr<ICoreWebView2> copy;
    ComPtr<ICoreWebView2Settings> settings;
    HRESULT hr = controller->get_CoreWebView2(&copy);
    if (SUCCEEDED(hr)) {
        hr = copy->get_Settings(&settings);
    }
    if (SUCCEEDED(hr)) {
        hr = settings->put_IsScriptEnabled(FALSE);
    }
    const PrintJob& job = printing(record).prints.front();
    const std::wstring address = widen(job.address);
    const std::weak_ptr<void> alive = backend_handle(record);
    const HWND hwnd = record.hwnd;
    auto current = record_of_this_webview(record);
    EventRegistrationToken token{};
    if (SUCCEEDED(hr)) {
        auto served = std::make_shared<bool>(false);
        hr = copy->add_WebResourceRequested(
            make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
                [alive, hwnd, address, served](ICoreWebView2*,
                                               ICoreWebView2WebResourceRequestedEventArgs* args) {
                    WindowRecord* live = live_record(alive, hwnd);
                    ComPtr<ICoreWebView2WebResourceRequest> request;
                    CoString uri;
                    if (live == nullptr || *served || printing(*live).prints.empty() ||
                        FAILED(args->get_Request(&request)) ||
                        FAILED(request->get_Uri(uri.out())) || uri.view() != address) {
                        return S_OK;
                    }
                    const std::string& html = printing(*live).prints.front().html;
                    ComPtr<IStream> body;
                    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(html.data()),
                                                  static_cast<UINT>(html.size())));
                    ComPtr<ICoreWebView2WebResourceResponse> response;
                    if (body && live->environment &&
                        SUCCEEDED(live->environment->CreateWebResourceResponse(
                            body.Get(), 200, L"OK", L"Content-Type: text/html; charset=utf-8",
                            &response))) {
                        *served = true;
                        args->put_Response(response.Get());
                    }
                    return S_OK;
                })
                .Get(),
            &token);
    }
    if (SUCCEEDED(hr)) {
        hr = copy->AddWebResourceRequestedFilter(address.c_str(),
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    }
    if (SUCCEEDED(hr)) {
        hr = copy->add_NavigationCompleted(
            make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                [current](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
                    WindowRecord* live = current();
                    if (live == nullptr || !printing(*live).busy ||
                        printing(*live).prints.empty()) {
                        return S_OK;
                    }
                    BOOL success = FALSE;
                    args->get_IsSuccess(&success);
                    if (!success) {
                        COREWEBVIEW2_WEB_ERROR_STATUS status{};
                        args->get_WebErrorStatus(&status);
                        const PrintJob& job = printing(*live).prints.front();
                        fall_back(*live, {job.choice.printer, job.title, PrintFailure::Engine,
                                          "la copia del documento no se cargó (" +
                                              std::to_string(static_cast<int>(status)) + ")"});
                        return S_OK;
                    }
                    printing(*live).copy_loaded = true;
                    ComPtr<ICoreWebView2> copy(sender);
                    // Not inside the runtime's event.
                    later_on_window(*live, [copy](WindowRecord& ready) {
                        const Printing& state = printing(ready);
                        if (!state.busy || state.prints.empty() || !state.copy) {
                            return;
                        }
                        if (state.prints.front().choice.direct) {
                            print_copy(ready, copy.Get());
                        } else {
                            dialog_on_copy(ready);
                        }
                    });
                    return S_OK;
                })
                .Get(),
            &token);
    }
    if (SUCCEEDED(hr)) {
        hr = copy->Navigate(address.c_str());
    }
    return hr;
}

// Starts the job at the head of the queue unless one is being printed.
void start_next(WindowRecord& record) {
    Printing& state = printing(record);
    if (state.busy || state.prints.empty()) {
        return;
    }
    state.busy = true;
    state.copy_loaded = false;
    const PrintJob& job = state.prints.front();
    HRESULT hr = record.environment ? S_OK : E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        hr = record.environment->CreateCoreWebView2Controller(
            record.hwnd,
            make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [current = record_of_this_webview(record)](HRESULT made,
                                                           ICoreWebView2Controller* controller) {
                    WindowRecord* live = current();
                    if (live == nullptr || live->closing || !printing(*live).busy ||
                        printing(*live).prints.empty()) {
                        if (controller != nullptr) {
                            controller->Close();
                        }
                        return S_OK;
                    }
                    const HRESULT loaded = FAILED(made) || controller == nullptr
                                               ? (FAILED(made) ? made : E_UNEXPECTED)
                                               : load_copy(*live, controller);
                    if (FAILED(loaded)) {
                        const PrintJob& failed = printing(*live).prints.front();
                        fall_back(*live, {failed.choice.printer, failed.title, PrintFailure::Engine,
                                          "WebView2 " + hresult_text(loaded)});
                    }
                    return S_OK;
                })
                .Get());
    }
    if (FAILED(hr)) {
        fall_back(record, {job.choice.printer, job.title, PrintFailure::Engine,
                           "WebView2 " + hresult_text(hr)});
    }
}

// The page's document at its print(): one job, after those asked before it. The handler
// chooses now, for the page as it was.
void queue_print(WindowRecord& record, std::string address, std::string title, std::string html) {
    const PrintChoice choice = record.print->choose({address, title});
    printing(record).prints.push_back(
        {std::move(address), std::move(title), std::move(html), choice});
    start_next(record);
}

std::string script_failed_text(HRESULT hr) {
    return "No se pudo preparar la impresión directa de window.print() "
           "(AddScriptToExecuteOnDocumentCreated: " +
           hresult_text(hr) + "); la página usa el diálogo del motor.";
}

// Holds for every later document of this web view. Should it fail, window.print() keeps the
// runtime's own dialog, and Ctrl+P still prints directly.
std::expected<void, std::string> attach_print(WindowRecord& record) {
    if (record.print == nullptr || !record.webview || !record.controller) {
        return {};
    }
    Printing& state = printing(record);
    if (state.origin.empty()) {
        if (auto start = url::parse(record.start_address)) {
            state.origin = start->origin();
        }
    }
    const HRESULT script = record.webview->AddScriptToExecuteOnDocumentCreated(
        print_script(state.origin).c_str(),
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [current = record_of_this_webview(record)](HRESULT added, LPCWSTR) {
                WindowRecord* live = current();
                if (FAILED(added) && live != nullptr) {
                    tell(*live, script_failed_text(added));
                }
                return S_OK;
            })
            .Get());
    if (FAILED(script)) {
        return std::unexpected(script_failed_text(script));
    }
    return {};
}

}  // namespace

const WindowFeature print_feature{"print", false, attach_print};

// Ctrl+P: the handler chooses for the page on show. A direct print is the window's; the dialog
// is the runtime's own Ctrl+P.
void print_key(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    if (record.print == nullptr) {
        return;
    }
    const PrintRequest request = page_of(record);
    const PrintChoice choice = record.print->choose(request);
    if (!choice.direct) {
        return;  // the runtime's own Ctrl+P: its print dialog
    }
    args->put_Handled(TRUE);
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
    if (SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown) {
        return;  // a key held down repeats: one receipt per press
    }
    // The page's script sends its document, as for its own print(), in order with them.
    if (record.webview) {
        record.webview->PostWebMessageAsJson(PRINT_NOW_MESSAGE);
    }
}

void drop_print_copies(WindowRecord& record) {
    Printing* state = record.slots.find<Printing>();
    if (state == nullptr) {
        return;
    }
    if (state->copy) {
        state->copy->Close();
        state->copy.Reset();
    }
    for (const auto& kept : state->kept) {
        kept->Close();
    }
    state->kept.clear();
    state->copy_loaded = false;
    state->busy = false;
}

bool take_print_message(WindowRecord& record, std::wstring_view message, std::wstring_view source) {
    if (!message.starts_with(PRINT_MESSAGE_START)) {
        return false;
    }
    // Only the window's own origin prints through the host; another origin's message is
    // dropped, as is one from a window without a print handler or one too large to hold.
    const auto sender = url::parse(narrow(source));
    if (record.print == nullptr || !sender || sender->origin() != printing(record).origin ||
        message.size() > MAX_PRINT_MESSAGE) {
        return true;
    }
    const nlohmann::json parsed = nlohmann::json::parse(narrow(message), nullptr, false);
    const auto* body =
        parsed.is_object() && parsed.contains("shell:print") ? &parsed["shell:print"] : nullptr;
    if (body == nullptr || !body->is_object() || !body->contains("html") ||
        !(*body)["html"].is_string()) {
        return true;
    }
    std::string title = body->contains("title") && (*body)["title"].is_string()
                            ? (*body)["title"].get<std::string>()
                            : "";
    later_on_window(record, [address = std::string(sender->href()), title = std::move(title),
                             html = (*body)["html"].get<std::string>()](WindowRecord& live) {
        if (live.print != nullptr) {
            queue_print(live, address, title, html);
        }
    });
    return true;
}

}  // namespace shell::win32
