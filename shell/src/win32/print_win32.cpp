// Printing on WebView2. The runtime raises no event for a page's window.print(): a script
// added at document creation replaces it, in the top document of the window's own origin only,
// with a web message to the host, which takes it only from that origin. Ctrl+P comes through
// the controller's AcceleratorKeyPressed. Either goes to the window's print hook: a direct
// print is ICoreWebView2_16::Print with the printer named in ICoreWebView2PrintSettings2, and
// any status but success reports the failure and opens the print dialog (ShowPrintUI) for the
// same page. The dialog is the runtime's own, inside the web view: nothing here waits in a
// loop of its own. Without a print hook nothing is added and the runtime's own behaviour stays.

#include <windows.h>
// After windows.h, whose types it uses.
#include <winspool.h>

#include <nlohmann/json.hpp>

#include "../app_impl.hpp"
#include "page_policy_win32.hpp"
#include "print_win32.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// What the script posts; the bridge's own calls are JSON objects, never this string.
constexpr std::wstring_view PRINT_MESSAGE = L"\"shell:print\"";

std::wstring print_script(const std::string& origin) {
    const std::string quoted = nlohmann::json(origin).dump();
    return widen(
        "(() => {\n"
        "  const webview = window.chrome && window.chrome.webview;\n"
        "  if (window !== window.top || location.origin !== " +
        quoted +
        " || !webview) return;\n"
        "  const post = webview.postMessage.bind(webview);\n"
        "  window.print = function print() { post('shell:print'); };\n"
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

// Whether a printer of that name is installed, for telling why PRINTER_UNAVAILABLE came.
bool printer_exists(const std::wstring& name) {
    HANDLE printer = nullptr;
    if (!OpenPrinterW(const_cast<LPWSTR>(name.c_str()), &printer, nullptr)) {
        return false;
    }
    ClosePrinter(printer);
    return true;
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
    if (record.print_done) {
        record.print_done(result);
    }
    record.focus_webview();
}

// Reports the failure, then opens the dialog from the loop, once the caller has returned.
void fall_back(WindowRecord& record, PrintResult result) {
    report(record, std::move(result));
    const std::weak_ptr<void> alive = record.backend->app->impl().backend;
    const HWND hwnd = record.hwnd;
    post_to_window(hwnd, [alive, hwnd] {
        if (WindowRecord* live = live_record(alive, hwnd)) {
            show_print_dialog(*live);
        }
    });
}

void print_directly(WindowRecord& record, const std::string& wanted, const std::string& title) {
    std::wstring printer = widen(wanted);
    if (printer.empty()) {
        auto found = default_printer();
        if (!found) {
            fall_back(record, {"", title, PrintFailure::NoDefaultPrinter, ""});
            return;
        }
        printer = std::move(*found);
    }
    const std::string name = narrow(printer);
    ComPtr<ICoreWebView2_16> webview;
    ComPtr<ICoreWebView2Environment6> environment;
    ComPtr<ICoreWebView2PrintSettings> settings;
    ComPtr<ICoreWebView2PrintSettings2> named;
    HRESULT hr = E_NOINTERFACE;
    if (!record.webview || FAILED(hr = record.webview.As(&webview)) || !record.environment ||
        FAILED(hr = record.environment.As(&environment)) ||
        FAILED(hr = environment->CreatePrintSettings(&settings)) ||
        FAILED(hr = settings.As(&named)) || FAILED(hr = named->put_PrinterName(printer.c_str()))) {
        fall_back(record, {name, title, PrintFailure::Engine, "WebView2 " + hresult_text(hr)});
        return;
    }
    // The printer's own paper; the settings' other defaults are the runtime's.
    named->put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT);

    const std::weak_ptr<void> alive = record.backend->app->impl().backend;
    const HWND hwnd = record.hwnd;
    const unsigned generation = record.generation;
    auto on_printed = make_handler<ICoreWebView2PrintCompletedHandler>(
        [alive, hwnd, generation, name, title, printer](HRESULT error,
                                                        COREWEBVIEW2_PRINT_STATUS status) {
            WindowRecord* record = live_record(alive, hwnd);
            if (record == nullptr || record->generation != generation) {
                return S_OK;
            }
            if (error == S_OK && status == COREWEBVIEW2_PRINT_STATUS_SUCCEEDED) {
                report(*record, {name, title, std::nullopt, ""});
                return S_OK;
            }
            const bool missing = error == S_OK &&
                                 status == COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE &&
                                 !printer_exists(printer);
            fall_back(*record,
                      {name, title, missing ? PrintFailure::NoSuchPrinter : PrintFailure::Engine,
                       status_name(status) + ", " + hresult_text(error)});
            return S_OK;
        });
    if (FAILED(hr = webview->Print(settings.Get(), on_printed.Get()))) {
        fall_back(record, {name, title, PrintFailure::Engine, "WebView2 " + hresult_text(hr)});
    }
}

// The page's print or Ctrl+P, from the loop: the hook chooses.
void print_page(WindowRecord& record) {
    const PrintRequest request = page_of(record);
    const PrintChoice choice = record.print(request);
    if (choice.direct) {
        print_directly(record, choice.printer, request.title);
    } else {
        show_print_dialog(record);
    }
}

HRESULT on_accelerator(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key)) ||
        kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN || key != 'P') {
        return S_OK;
    }
    const auto down = [](int virtual_key) { return (GetKeyState(virtual_key) & 0x8000) != 0; };
    if (!down(VK_CONTROL) || down(VK_SHIFT) || down(VK_MENU)) {
        return S_OK;
    }
    const PrintRequest request = page_of(record);
    const PrintChoice choice = record.print(request);
    if (!choice.direct) {
        return S_OK;  // the runtime's own Ctrl+P: its print dialog
    }
    args->put_Handled(TRUE);
    COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
    if (SUCCEEDED(args->get_PhysicalKeyStatus(&status)) && status.WasKeyDown) {
        return S_OK;  // a key held down repeats: one receipt per press
    }
    const std::weak_ptr<void> alive = record.backend->app->impl().backend;
    const HWND hwnd = record.hwnd;
    post_to_window(hwnd, [alive, hwnd, choice, title = request.title] {
        if (WindowRecord* live = live_record(alive, hwnd)) {
            print_directly(*live, choice.printer, title);
        }
    });
    return S_OK;
}

}  // namespace

void wire_printing(const std::weak_ptr<void>& alive, WindowRecord& record) {
    if (!record.print || !record.webview || !record.controller) {
        return;
    }
    const HWND hwnd = record.hwnd;
    const unsigned generation = record.generation;
    // Holds for every later document of this web view. Should it fail, window.print() keeps the
    // runtime's own dialog, and Ctrl+P still prints directly.
    const HRESULT script = record.webview->AddScriptToExecuteOnDocumentCreated(
        print_script(record.origin).c_str(),
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [alive, hwnd, generation](HRESULT added, LPCWSTR) {
                WindowRecord* live = live_record(alive, hwnd);
                if (FAILED(added) && live != nullptr && live->generation == generation) {
                    tell(*live,
                         "No se pudo preparar la impresión directa de window.print() "
                         "(AddScriptToExecuteOnDocumentCreated: " +
                             hresult_text(added) + "); la página usa el diálogo del motor.");
                }
                return S_OK;
            })
            .Get());
    if (FAILED(script)) {
        tell(record,
             "No se pudo preparar la impresión directa de window.print() "
             "(AddScriptToExecuteOnDocumentCreated: " +
                 hresult_text(script) + "); la página usa el diálogo del motor.");
    }
    EventRegistrationToken token{};
    const HRESULT keys = record.controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            [alive, hwnd, generation](ICoreWebView2Controller*,
                                      ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                WindowRecord* record = live_record(alive, hwnd);
                if (record == nullptr || record->generation != generation || !record->print) {
                    return S_OK;
                }
                EventScope scope(hwnd);
                return on_accelerator(*record, args);
            })
            .Get(),
        &token);
    if (FAILED(keys)) {
        tell(record, "No se pudo vigilar Ctrl+P (AcceleratorKeyPressed: " + hresult_text(keys) +
                         "); imprime el motor con su diálogo.");
    }
}

bool take_print_message(WindowRecord& record, std::wstring_view message, std::wstring_view source) {
    if (message != PRINT_MESSAGE) {
        return false;
    }
    // Only the window's own origin prints through the host; another origin's message is
    // dropped, as is one from a window without a print hook.
    const auto sender = url::parse(narrow(source));
    if (!record.print || !sender || sender->origin() != record.origin) {
        return true;
    }
    const std::weak_ptr<void> alive = record.backend->app->impl().backend;
    const HWND hwnd = record.hwnd;
    post_to_window(hwnd, [alive, hwnd] {
        if (WindowRecord* live = live_record(alive, hwnd); live != nullptr && live->print) {
            print_page(*live);
        }
    });
    return true;
}

}  // namespace shell::win32
