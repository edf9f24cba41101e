#include "fakes.hpp"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace fakes {

HRESULT co_string(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::wmemcpy(*out, text.c_str(), text.size() + 1);
    return S_OK;
}

namespace {

class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgsStub> {
  public:
    NavigationStartingArgs(std::wstring uri, bool unreadable = false, UINT64 id = 0)
        : uri_(std::move(uri)), unreadable_(unreadable), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        return unreadable_ ? E_FAIL : co_string(uri_, uri);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

  private:
    std::wstring uri_;
    bool unreadable_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

// Answers for the second version of its interface only when the runtime would have it.
class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs2Stub> {
  public:
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason)
        : kind_(kind), reason_(reason) {}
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

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
    std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason_;
};

class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs2Stub> {
  public:
    NavigationCompletedArgs(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                            int http_status)
        : id_(id), success_(success), status_(status), http_status_(http_status) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2NavigationCompletedEventArgs)});
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        *value = success_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        *value = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* value) override {
        *value = http_status_;
        return S_OK;
    }

  private:
    UINT64 id_;
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    int http_status_;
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

class LaunchingArgs final : public ComObject<ICoreWebView2LaunchingExternalUriSchemeEventArgsStub> {
  public:
    LaunchingArgs(std::wstring uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_InitiatingOrigin(LPWSTR* origin) override {
        return co_string(L"http://127.0.0.1:8788", origin);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = by_user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

  private:
    std::wstring uri_;
    bool by_user_;
    BOOL cancel_ = FALSE;
};

// Answers for the whole chain of the event's argument interfaces, as the runtime's object does.
class PermissionArgs final : public ComObject<ICoreWebView2PermissionRequestedEventArgs3Stub> {
  public:
    PermissionArgs(COREWEBVIEW2_PERMISSION_KIND kind, std::wstring uri)
        : kind_(kind), uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2PermissionRequestedEventArgs),
                                  __uuidof(ICoreWebView2PermissionRequestedEventArgs2)});
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
        *state = answer.state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
        answer.state = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* value) override {
        *value = answer.saves_in_profile ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
        answer.saves_in_profile = value != FALSE;
        return S_OK;
    }
    WebView::PermissionAnswer answer;

  private:
    COREWEBVIEW2_PERMISSION_KIND kind_;
    std::wstring uri_;
};

class WindowFeatures final : public ComObject<ICoreWebView2WindowFeaturesStub> {
  public:
    explicit WindowFeatures(std::optional<SIZE> size) : size_(size) {}
    HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* value) override { return answer(value, FALSE); }
    HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* value) override {
        return answer(value, size_.has_value());
    }
    HRESULT STDMETHODCALLTYPE get_Width(UINT32* value) override {
        *value = size_ ? static_cast<UINT32>(size_->cx) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Height(UINT32* value) override {
        *value = size_ ? static_cast<UINT32>(size_->cy) : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* value) override {
        return answer(value, FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayStatus(BOOL* value) override {
        return answer(value, TRUE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* value) override {
        return answer(value, FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_ShouldDisplayScrollBars(BOOL* value) override {
        return answer(value, TRUE);
    }

  private:
    static HRESULT answer(BOOL* out, BOOL value) {
        *out = value;
        return S_OK;
    }
    std::optional<SIZE> size_;
};

class NewWindowArgs final : public ComObject<ICoreWebView2NewWindowRequestedEventArgsStub> {
  public:
    NewWindowArgs(std::wstring uri, std::optional<SIZE> size, bool by_user)
        : uri_(std::move(uri)), size_(size), by_user_(by_user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = by_user_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        supplied_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** features) override {
        *features = make<WindowFeatures>(size_).Detach();
        return S_OK;
    }
    bool handled() const { return handled_ != FALSE; }
    bool supplied() const { return supplied_; }

  private:
    std::wstring uri_;
    std::optional<SIZE> size_;
    bool by_user_;
    BOOL handled_ = FALSE;
    bool supplied_ = false;
};

class Request final : public ComObject<ICoreWebView2WebResourceRequestStub> {
  public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        return co_string(L"GET", method);
    }

  private:
    std::wstring uri_;
};

class Response final : public ComObject<ICoreWebView2WebResourceResponseStub> {
  public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content(content),
          status(status),
          reason(std::move(reason)),
          headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
        *value = status;
        return S_OK;
    }
    ComPtr<IStream> content;
    int status;
    std::wstring reason;
    std::wstring headers;
};

class ResourceArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgsStub> {
  public:
    explicit ResourceArgs(std::wstring uri) : request_(make<Request>(std::move(uri))) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        *request = ComPtr<ICoreWebView2WebResourceRequest>(request_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    ICoreWebView2WebResourceResponse* response() const { return response_.Get(); }

  private:
    ComPtr<Request> request_;
    ComPtr<ICoreWebView2WebResourceResponse> response_;
};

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

template <class Handler>
HRESULT keep(std::vector<ComPtr<Handler>>& list, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
        return E_POINTER;
    }
    list.emplace_back(handler);
    token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
}

std::vector<std::uint8_t> stream_bytes(IStream* stream) {
    std::vector<std::uint8_t> bytes;
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::uint8_t chunk[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) {
        bytes.insert(bytes.end(), chunk, chunk + read);
    }
    return bytes;
}

class DownloadStartingArgs final : public ComObject<ICoreWebView2DownloadStartingEventArgsStub> {
  public:
    DownloadStartingArgs(ComPtr<DownloadOperation> operation, std::wstring path)
        : operation_(std::move(operation)), path_(std::move(path)) {}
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
};

class MenuItem final : public ComObject<ICoreWebView2ContextMenuItemStub> {
  public:
    explicit MenuItem(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
        return co_string(name_ == L"-" ? L"separator" : name_, name);
    }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) override {
        *kind = name_ == L"-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                              : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
        return S_OK;
    }
    const std::wstring& name() const { return name_; }

  private:
    std::wstring name_;
};

class MenuItems final : public ComObject<ICoreWebView2ContextMenuItemCollectionStub> {
  public:
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
        *count = static_cast<UINT32>(items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                              ICoreWebView2ContextMenuItem** value) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        *value = ComPtr<ICoreWebView2ContextMenuItem>(items[index]).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        items.erase(items.begin() + index);
        return S_OK;
    }
    std::vector<ComPtr<MenuItem>> items;
};

class ContextMenuArgs final : public ComObject<ICoreWebView2ContextMenuRequestedEventArgsStub> {
  public:
    explicit ContextMenuArgs(ComPtr<MenuItems> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
        *out = ComPtr<ICoreWebView2ContextMenuItemCollection>(items_).Detach();
        return S_OK;
    }

  private:
    ComPtr<MenuItems> items_;
};

}  // namespace

HRESULT WebView::add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return keep(context_menu_requested_, handler, token);
}

std::vector<std::wstring> WebView::context_menu(const std::vector<std::wstring>& names) {
    auto items = make<MenuItems>();
    for (const auto& name : names) {
        items->items.push_back(make<MenuItem>(name));
    }
    auto args = make<ContextMenuArgs>(items);
    for (const auto& handler : context_menu_requested_) {
        handler->Invoke(this, args.Get());
    }
    std::vector<std::wstring> left;
    for (const auto& item : items->items) {
        left.push_back(item->name());
    }
    return left;
}

HRESULT DownloadOperation::add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                            EventRegistrationToken* token) {
    return keep(state_changed_, handler, token);
}

void DownloadOperation::end(COREWEBVIEW2_DOWNLOAD_STATE state,
                            COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
    state_ = state;
    reason_ = reason;
    for (const auto& handler : state_changed_) {
        handler->Invoke(this, nullptr);
    }
}

HRESULT WebView::add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                      EventRegistrationToken* token) {
    return keep(download_starting_, handler, token);
}

WebView::DownloadAnswer WebView::start_download(const std::wstring& uri,
                                                const std::wstring& default_path) {
    auto operation = make<DownloadOperation>(uri);
    auto args = make<DownloadStartingArgs>(operation, default_path);
    for (const auto& handler : download_starting_) {
        handler->Invoke(this, args.Get());
    }
    return {args->cancel_ != FALSE, args->handled_ != FALSE, args->path_, operation};
}

Controller::Controller(HWND parent, ComPtr<WebView> webview)
    : parent(parent), webview(std::move(webview)) {}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
    if (closed > 0) {
        return E_UNEXPECTED;
    }
    *out = ComPtr<ICoreWebView2>(webview).Detach();
    return S_OK;
}
HRESULT Controller::put_Bounds(RECT value) {
    bounds = value;
    return S_OK;
}
HRESULT Controller::get_Bounds(RECT* value) {
    if (!bounds) {
        return E_UNEXPECTED;
    }
    *value = *bounds;
    return S_OK;
}
HRESULT Controller::put_IsVisible(BOOL value) {
    visible = value != FALSE;
    return S_OK;
}
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    focus_moves.push_back(reason);
    webview->journal.emplace_back("MoveFocus");
    return S_OK;
}
HRESULT Controller::Close() {
    if (++closed == 1 && home != nullptr) {
        home->controller_closed();
    }
    // WebView2 wants the controller closed while its parent window still exists.
    parent_alive_at_close = IsWindow(parent) != FALSE;
    navigations_at_close = webview->navigations;
    return S_OK;
}

// --- the zoom ----------------------------------------------------------------------------------

namespace {

class AcceleratorArgs final : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgsStub> {
  public:
    explicit AcceleratorArgs(UINT key) : key_(key) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    bool handled() const { return handled_ != FALSE; }

  private:
    UINT key_;
    BOOL handled_ = FALSE;
};

}  // namespace

HRESULT Controller::put_ZoomFactor(double factor) {
    zoom = factor;
    zoom_puts.push_back(factor);
    webview->journal.emplace_back("put ZoomFactor");
    return S_OK;
}
HRESULT Controller::get_ZoomFactor(double* factor) {
    *factor = zoom;
    return S_OK;
}
HRESULT Controller::add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return keep(zoom_changed_, handler, token);
}
HRESULT Controller::add_AcceleratorKeyPressed(
    ICoreWebView2AcceleratorKeyPressedEventHandler* handler, EventRegistrationToken* token) {
    return keep(accelerator_, handler, token);
}
void Controller::user_zoom(double factor) {
    zoom = factor;
    for (const auto& handler : std::vector(zoom_changed_)) {
        handler->Invoke(this, nullptr);
    }
}
bool Controller::press_accelerator(UINT virtual_key) {
    auto args = make<AcceleratorArgs>(virtual_key);
    for (const auto& handler : std::vector(accelerator_)) {
        handler->Invoke(this, args.Get());
    }
    return args->handled();
}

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
HRESULT WebView::add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return fails("PermissionRequested") ? E_FAIL : keep(permission_requested_, handler, token);
}
HRESULT WebView::add_LaunchingExternalUriScheme(
    ICoreWebView2LaunchingExternalUriSchemeEventHandler* handler, EventRegistrationToken* token) {
    return fails("LaunchingExternalUriScheme") ? E_FAIL : keep(launching_, handler, token);
}
HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
    resource_filters.emplace_back(uri);
    filter_sources.emplace_back(kinds);
    return S_OK;
}

namespace {

template <class List>
void erase_filter(
    List& filters,
    std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>>& sources,
    LPCWSTR uri) {
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (filters[i] == uri) {
            filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
            sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace

HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                   EventRegistrationToken* token) {
    return keep(process_failed_, handler, token);
}

HRESULT WebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return keep(navigation_completed_, handler, token);
}

HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    scripts.emplace_back(script != nullptr ? script : L"");
    if (handler != nullptr) {
        script_completions_.emplace_back(handler);
    }
    return S_OK;
}

void WebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                           std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason) {
    auto args = make<ProcessFailedArgs>(kind, reason);
    for (const auto& handler : std::vector(process_failed_)) {
        handler->Invoke(this, args.Get());
    }
}

void WebView::complete_navigation(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                                  int http_status) {
    auto args = make<NavigationCompletedArgs>(id, success, status, http_status);
    for (const auto& handler : std::vector(navigation_completed_)) {
        handler->Invoke(this, args.Get());
    }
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
    *out = ComPtr<ICoreWebView2Settings>(settings).Detach();
    return S_OK;
}

HRESULT WebView::Navigate(LPCWSTR uri) {
    journal.emplace_back("Navigate");
    navigations.emplace_back(uri);
    source = uri;
    return S_OK;
}
HRESULT WebView::get_Source(LPWSTR* uri) {
    return co_string(source, uri);
}
HRESULT WebView::get_DocumentTitle(LPWSTR* title) {
    return co_string(L"", title);
}
HRESULT WebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
    return fails("NavigationStarting") ? E_FAIL : keep(navigation_starting_, handler, token);
}
HRESULT WebView::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                             EventRegistrationToken* token) {
    return keep(frame_navigation_starting_, handler, token);
}
HRESULT WebView::add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return fails("NewWindowRequested") ? E_FAIL : keep(new_window_requested_, handler, token);
}
HRESULT WebView::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return keep(resource_requested_, handler, token);
}
HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    resource_filters.emplace_back(uri);
    filter_sources.emplace_back(std::nullopt);
    return S_OK;
}
HRESULT WebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return keep(message_received_, handler, token);
}
HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
    posted.emplace_back(json);
    return S_OK;
}

bool WebView::main_frame_navigation_cancelled(const std::wstring& uri, bool unreadable) {
    auto args = make<NavigationStartingArgs>(uri, unreadable, ++last_navigation_id);
    for (const auto& handler : navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

bool WebView::frame_navigation_cancelled(const std::wstring& uri) {
    auto args = make<NavigationStartingArgs>(uri);
    for (const auto& handler : frame_navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

bool WebView::launch_external_scheme(const std::wstring& uri, bool user_initiated) {
    auto args = make<LaunchingArgs>(uri, user_initiated);
    for (const auto& handler : launching_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

WebView::PermissionAnswer WebView::request_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                                      const std::wstring& uri) {
    auto args = make<PermissionArgs>(kind, uri);
    for (const auto& handler : permission_requested_) {
        handler->Invoke(this, args.Get());
    }
    return args->answer;
}

WebView::NewWindowAnswer WebView::request_new_window(const std::wstring& uri,
                                                     std::optional<SIZE> size,
                                                     bool user_initiated) {
    auto args = make<NewWindowArgs>(uri, size, user_initiated);
    for (const auto& handler : new_window_requested_) {
        handler->Invoke(this, args.Get());
    }
    return {args->handled(), args->supplied()};
}

std::optional<WebView::Resource> WebView::request_resource(const std::wstring& uri) {
    // The real web view raises the event only for addresses that match a filter.
    bool matched = false;
    for (const auto& filter : resource_filters) {
        const std::wstring prefix =
            filter.ends_with(L"*") ? filter.substr(0, filter.size() - 1) : filter;
        // A pattern without a wildcard names one address only.
        matched = matched || (filter.ends_with(L"*") ? uri.starts_with(prefix) : uri == filter);
    }
    if (!matched) {
        return std::nullopt;
    }
    auto args = make<ResourceArgs>(uri);
    for (const auto& handler : resource_requested_) {
        handler->Invoke(this, args.Get());
    }
    auto* response = static_cast<Response*>(args->response());
    if (response == nullptr) {
        return std::nullopt;
    }
    return Resource{response->status, response->headers, stream_bytes(response->content.Get())};
}

void WebView::post_message(const std::wstring& from, const std::wstring& json) {
    auto args = make<MessageArgs>(from, json);
    for (const auto& handler : message_received_) {
        handler->Invoke(this, args.Get());
    }
}

HRESULT Environment::QueryInterface(REFIID riid, void** object) {
    return answer_with_older(
        riid, object,
        {__uuidof(ICoreWebView2Environment), __uuidof(ICoreWebView2Environment2),
         __uuidof(ICoreWebView2Environment3), __uuidof(ICoreWebView2Environment4)});
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    auto webview = make<WebView>();
    webview->environment = this;
    auto controller = make<Controller>(parent, webview);
    controller->home = this;
    // A web view made on an environment whose browser process ended starts a new one for it.
    browser_running_ = true;
    if (hold_controllers) {
        ++creating_;
        held_.emplace_back(controller, handler);
        return S_OK;
    }
    ++open_controllers_;
    controllers.push_back(controller);
    // The real runtime answers later, from the message loop; the shell must not mind either way.
    return handler->Invoke(S_OK, controller.Get());
}

void Environment::complete_held_controllers() {
    for (auto& [controller, handler] : std::exchange(held_, {})) {
        --creating_;
        ++open_controllers_;
        controllers.push_back(controller);
        handler->Invoke(S_OK, controller.Get());
    }
}

HRESULT Environment::add_BrowserProcessExited(
    ICoreWebView2BrowserProcessExitedEventHandler* handler, EventRegistrationToken* token) {
    return keep(browser_exited_, handler, token);
}

void Environment::end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind) {
    browser_running_ = false;
    if (kind == COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL) {
        ++orderly_exits;
    }
    auto args = make<BrowserExitedArgs>(kind);
    for (const auto& handler : std::vector(browser_exited_)) {
        handler->Invoke(this, args.Get());
    }
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                               LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
    *response = make<Response>(content, status, reason != nullptr ? reason : L"",
                               headers != nullptr ? headers : L"")
                    .Detach();
    return S_OK;
}

// --- the browser process's own end -------------------------------------------------------------

// ICoreWebView2Environment5::add_BrowserProcessExited (learn.microsoft.com, WebView2 Win32
// reference): raised when the browser process and the processes it started have ended, after
// they let go of the data folder; for a normal shutdown, for example when every web view of the
// environment was closed.
void Environment::controller_closed() {
    if (open_controllers_ > 0) {
        --open_controllers_;
    }
    if (open_controllers_ > 0 || creating_ > 0 || !browser_exit_delay_ms) {
        return;
    }
    ComPtr<Environment> self(this);
    later(*browser_exit_delay_ms, [self] {
        // A web view asked for meanwhile keeps the browser process.
        if (self->open_controllers_ == 0 && self->creating_ == 0 && self->browser_running_) {
            self->end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL);
        }
    });
}

namespace {

constexpr UINT WM_FAKE_RUNTIME_LATER = WM_APP + 0x51;

std::map<UINT_PTR, std::function<void()>>& later_work() {
    static std::map<UINT_PTR, std::function<void()>> work;
    return work;
}

LRESULT CALLBACK later_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_FAKE_RUNTIME_LATER && message != WM_TIMER) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    if (message == WM_TIMER) {
        KillTimer(hwnd, wparam);
    }
    auto& work = later_work();
    if (auto found = work.find(static_cast<UINT_PTR>(wparam)); found != work.end()) {
        auto run = std::move(found->second);
        work.erase(found);
        run();
    }
    return 0;
}

// A message-only window of the test's thread: its messages come through the shell's own loop.
HWND later_window() {
    static HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = later_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"FakeWebView2Runtime";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
    }();
    return window;
}

}  // namespace

void later(UINT delay_ms, std::function<void()> work) {
    static UINT_PTR next = 1;
    const UINT_PTR id = next++;
    later_work().emplace(id, std::move(work));
    if (delay_ms == 0) {
        PostMessageW(later_window(), WM_FAKE_RUNTIME_LATER, id, 0);
    } else {
        SetTimer(later_window(), id, delay_ms, nullptr);
    }
}

shell::win32::WebView2Loader Loader::loader() {
    shell::win32::WebView2Loader result;
    result.installed_runtime = [this]() -> std::expected<std::wstring, std::string> {
        if (missing_runtime) {
            return std::unexpected(*missing_runtime);
        }
        return std::wstring(L"fake");
    };
    result.create_environment =
        [this](const std::wstring& folder,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        data_folders.push_back(folder);
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        if (FAILED(answer.call)) {
            return answer.call;
        }
        if (answer.held) {
            held_.emplace_back(handler, answer.completion);
        } else {
            complete(handler, answer.completion);
        }
        return S_OK;
    };
    return result;
}

void Loader::complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                      HRESULT completion) {
    if (FAILED(completion)) {
        handler->Invoke(completion, nullptr);
        return;
    }
    auto environment = make<Environment>();
    environments.push_back(environment);
    handler->Invoke(S_OK, environment.Get());
}

void Loader::complete_held() {
    for (auto& [handler, completion] : std::exchange(held_, {})) {
        complete(handler.Get(), completion);
    }
}

std::size_t Loader::controller_count() const {
    std::size_t count = 0;
    for (const auto& environment : environments) {
        count += environment->controllers.size();
    }
    return count;
}

Controller& Loader::only_controller() const {
    Controller* only = nullptr;
    for (const auto& environment : environments) {
        for (const auto& controller : environment->controllers) {
            if (only != nullptr) {
                throw std::logic_error("expected exactly one web view, found more");
            }
            only = controller.Get();
        }
    }
    if (only == nullptr) {
        throw std::logic_error("expected exactly one web view, found none");
    }
    return *only;
}

}  // namespace fakes
