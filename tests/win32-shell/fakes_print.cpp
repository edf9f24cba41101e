// The stand-in runtime's printing: print settings, Print and the print dialog, and the
// document scripts the host adds for the page's print().

#include "fakes.hpp"

#include <string>
#include <utility>

namespace fakes {

HRESULT PrintSettings::QueryInterface(REFIID riid, void** object) {
    return answer_with_older(riid, object, {__uuidof(ICoreWebView2PrintSettings)});
}

// ICoreWebView2Environment6::CreatePrintSettings: new settings with the runtime's defaults.
HRESULT Environment::CreatePrintSettings(ICoreWebView2PrintSettings** settings) {
    if (settings == nullptr) {
        return E_POINTER;
    }
    if (FAILED(print_settings_error)) {
        *settings = nullptr;
        return print_settings_error;
    }
    auto made = make<PrintSettings>();
    made->printer_name_error = printer_name_error;
    *settings = made.Detach();
    return S_OK;
}

// ICoreWebView2::AddScriptToExecuteOnDocumentCreated: the script's id comes to the handler
// later, from the message loop.
HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    if (script == nullptr) {
        return E_INVALIDARG;
    }
    document_scripts.emplace_back(script);
    const std::wstring id = std::to_wstring(document_scripts.size());
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(handler);
    post([held, id] {
        if (held) {
            held->Invoke(S_OK, id.c_str());
        }
    });
    return S_OK;
}

// ICoreWebView2_16::Print ("interface ICoreWebView2_16"): completes later from the message
// loop, once the job has been printed (the environment's print_ms); an empty printer name is
// the default printer; the document is drawn as it is at the call. "Only one Printing
// operation can be in progress at a time": a Print while a Print or ShowPrintUI is in progress
// completes at once with E_ABORT and OTHER_ERROR.
HRESULT WebView::Print(ICoreWebView2PrintSettings* settings,
                       ICoreWebView2PrintCompletedHandler* handler) {
    auto* home = static_cast<Environment*>(environment.Get());
    if (FAILED(print_call_error)) {
        return print_call_error;  // refused at the call: no completion comes
    }
    if (home != nullptr && FAILED(home->print_call_error)) {
        return home->print_call_error;
    }
    std::wstring printer;
    ComPtr<ICoreWebView2PrintSettings2> named;
    if (settings != nullptr && SUCCEEDED(settings->QueryInterface(IID_PPV_ARGS(&named)))) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(named->get_PrinterName(&name)) && name != nullptr) {
            printer = name;
        }
        CoTaskMemFree(name);
    }
    printed_to.push_back(printer);
    ComPtr<ICoreWebView2PrintCompletedHandler> held(handler);
    if (printing || print_dialog_open) {
        post([held] { held->Invoke(E_ABORT, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR); });
        return S_OK;
    }
    if (home != nullptr) {
        home->printed.push_back({printer, document, this});
    }
    printing = true;
    ComPtr<WebView> self(this);
    const HRESULT error = home != nullptr ? home->print_error : S_OK;
    const auto status = home != nullptr ? home->print_status : COREWEBVIEW2_PRINT_STATUS_SUCCEEDED;
    later(home != nullptr ? home->print_ms : 0, [self, held, error, status] {
        self->printing = false;
        held->Invoke(error, status);
    });
    return S_OK;
}

// The user closes the print preview. Pressed Print, the job is the document as it is now: the
// preview is of the web view's document, which the page may have changed since it opened
// (the runtime takes it no earlier than the dialog opens). A script blocked in window.print()
// finishes, its completion from the loop.
void WebView::close_print_dialog(bool press_print) {
    if (!print_dialog_open) {
        return;
    }
    print_dialog_open = false;
    auto* home = static_cast<Environment*>(environment.Get());
    if (press_print && home != nullptr) {
        home->printed.push_back({L"", document, this, true});
    }
    if (print_script_done_) {
        ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> done = std::move(print_script_done_);
        print_script_done_.Reset();
        post([done] { done->Invoke(S_OK, L"null"); });
    }
}

// ICoreWebView2_16::ShowPrintUI: opens the kind of dialog asked for; returns at once.
HRESULT WebView::ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND kind) {
    print_dialogs.push_back(kind);
    print_dialog_open = true;
    return S_OK;
}

}  // namespace fakes
