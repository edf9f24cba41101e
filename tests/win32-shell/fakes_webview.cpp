// The stand-in web view's core: the interfaces it answers for, its settings, its source and
// title, the scripts the host runs, and messages between page and host.

#include "fakes.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

namespace {

class MessageArgs final : public ComObject<ICoreWebView2WebMessageReceivedEventArgsStub> {
  public:
    MessageArgs(std::wstring source, std::wstring json)
        : source_(std::move(source)), json_(std::move(json)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        return co_string(source_, source);
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
        return co_string(json_, json);
    }

  private:
    std::wstring source_;
    std::wstring json_;
};

}  // namespace

HRESULT WebView::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    const IID chain[] = {
        __uuidof(ICoreWebView2),    __uuidof(ICoreWebView2_2),  __uuidof(ICoreWebView2_3),
        __uuidof(ICoreWebView2_4),  __uuidof(ICoreWebView2_5),  __uuidof(ICoreWebView2_6),
        __uuidof(ICoreWebView2_7),  __uuidof(ICoreWebView2_8),  __uuidof(ICoreWebView2_9),
        __uuidof(ICoreWebView2_10), __uuidof(ICoreWebView2_11), __uuidof(ICoreWebView2_12),
        __uuidof(ICoreWebView2_13), __uuidof(ICoreWebView2_14), __uuidof(ICoreWebView2_15),
        __uuidof(ICoreWebView2_16), __uuidof(ICoreWebView2_17), __uuidof(ICoreWebView2_18),
        __uuidof(ICoreWebView2_19), __uuidof(ICoreWebView2_20), __uuidof(ICoreWebView2_21),
        __uuidof(ICoreWebView2_22)};
    for (int version = 1; version <= newest_here_ && version <= 22; ++version) {
        if (IsEqualIID(riid, chain[version - 1])) {
            *object = static_cast<ICoreWebView2_22*>(this);
            AddRef();
            return S_OK;
        }
    }
    if (IsEqualIID(riid, IID_IUnknown)) {
        *object = static_cast<ICoreWebView2_22*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

bool WebView::fails(const char* name) const {
    for (const auto& failing_name : failing_here_) {
        if (failing_name == name) {
            return true;
        }
    }
    return false;
}

// ICoreWebView2 ExecuteScript: the script runs later in the page, and its completion comes
// from the loop once it has (run_scripts), with the result as JSON.
HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    if (ended) {
        return ENDED;
    }
    scripts.emplace_back(script != nullptr ? script : L"");
    // A script the host runs still runs with the page's scripts off (ICoreWebView2Settings
    // IsScriptEnabled). One that calls window.print() opens the runtime's print preview and
    // does not finish until that closes (MDN "Window: print() method": it blocks while the
    // print dialog is open), so its completion waits for close_print_dialog.
    if (scripts.back().find(L"window.print()") != std::wstring::npos) {
        print_dialogs.push_back(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
        print_dialog_open = true;
        print_script_done_ = handler;
        return S_OK;
    }
    if (handler != nullptr) {
        script_completions_.emplace_back(handler);
    }
    return S_OK;
}

void WebView::run_scripts(HRESULT hr, std::size_t count) {
    const std::size_t due = std::min(count, script_completions_.size());
    std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> ran(
        script_completions_.begin(),
        script_completions_.begin() + static_cast<std::ptrdiff_t>(due));
    script_completions_.erase(script_completions_.begin(),
                              script_completions_.begin() + static_cast<std::ptrdiff_t>(due));
    for (const auto& handler : ran) {
        handler->Invoke(hr, SUCCEEDED(hr) ? L"0" : nullptr);
    }
}

HRESULT Settings::QueryInterface(REFIID riid, void** object) {
    return answer_with_older(riid, object,
                             {__uuidof(ICoreWebView2Settings), __uuidof(ICoreWebView2Settings2),
                              __uuidof(ICoreWebView2Settings3), __uuidof(ICoreWebView2Settings4),
                              __uuidof(ICoreWebView2Settings5)});
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
    if (ended) {
        return ENDED;
    }
    if (fails("Settings")) {
        return E_FAIL;
    }
    settings->refused = fails("IsPasswordAutosaveEnabled") ? "IsPasswordAutosaveEnabled" : "";
    *out = ComPtr<ICoreWebView2Settings>(settings).Detach();
    return S_OK;
}

HRESULT WebView::get_Source(LPWSTR* uri) {
    if (ended) {
        return ENDED;
    }
    return co_string(source, uri);
}

HRESULT WebView::get_DocumentTitle(LPWSTR* out) {
    return co_string(title, out);
}

HRESULT WebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return keep(message_received_, handler, token);
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
    posted.emplace_back(json);
    return S_OK;
}

void WebView::post_message(const std::wstring& from, const std::wstring& json) {
    auto args = make<MessageArgs>(from, json);
    for (const auto& handler : message_received_) {
        handler->Invoke(this, args.Get());
    }
}

}  // namespace fakes
