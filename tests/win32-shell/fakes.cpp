/*
 * Plays the WebView2 runtime for the tests: COM objects for the environment, the controller, the
 * web view, downloads, menus and printing answer the shell's calls, while further methods let a
 * test act as the page, the user or a crashing browser. Loader makes environments, and an
 * environment makes controllers with their web views. Subscribed handlers are kept in lists and
 * invoked with an argument object, whose values are then read back as the shell's answer.
 * Asynchronous completions go through post or later, so they need a running message loop or
 * settle. The loader's environments share the folders in use and the remembered zooms.
 */
#include "fakes.hpp"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <stdexcept>

namespace fakes {

// Hands out a string as COM expects: memory from CoTaskMemAlloc that the caller frees with
// CoTaskMemFree. The extra character is the terminator, so "GET" takes four wide characters.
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

// --- the message loop ----------------------------------------------------------------------
// Completions and events come from the message loop, after the call that set them off has
// returned (WebView2 "Threading model": handlers run on the UI thread's message loop).

namespace {

// Carries a heap-allocated function in lparam; runtime_procedure takes it over and frees it.
constexpr UINT WM_FAKE_RUNTIME = WM_APP + 0x77;
// Work posted and not yet begun. post raises it, runtime_procedure lowers it and settle waits for
// zero; work given to later is not counted.
std::size_t waiting_work = 0;

LRESULT CALLBACK runtime_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_FAKE_RUNTIME) {
        // Takes back the ownership that post gave up, so the function is freed whichever way the
        // work ends.
        std::unique_ptr<std::function<void()>> work(
            reinterpret_cast<std::function<void()>*>(lparam));
        // Lowered before the work runs, so a settle called from inside the work does not wait for
        // that same work. Anything the work posts raises the count again.
        --waiting_work;
        (*work)();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

// A message-only window of this thread that runs the posted work.
HWND runtime_window() {
    // Made at the first call and owned by the thread that made it, so the work runs only when that
    // thread dispatches messages.
    static HWND window = [] {
        WNDCLASSW kind{};
        kind.lpfnWndProc = runtime_procedure;
        kind.hInstance = GetModuleHandleW(nullptr);
        kind.lpszClassName = L"FakeWebView2Runtime";
        RegisterClassW(&kind);
        return CreateWindowExW(0, kind.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               kind.hInstance, nullptr);
    }();
    return window;
}

}  // namespace

// Runs the work once, on a later turn of the message loop and not inside the caller. What the work
// captures has to stay valid until then, which is why the callers capture a ComPtr to themselves.
void post(std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    // Counted before posting. When posting fails, the count and the allocation are both undone
    // before the exception, so a later settle does not wait for work that cannot come.
    ++waiting_work;
    if (!PostMessageW(runtime_window(), WM_FAKE_RUNTIME, 0, reinterpret_cast<LPARAM>(held))) {
        --waiting_work;
        delete held;
        throw std::runtime_error("the fake runtime could not post to the message loop");
    }
}

std::size_t posted_work() {
    return waiting_work;
}

// Runs the thread's messages until no posted work is left, including work that the work itself
// posts. It dispatches the other messages of the thread too, window messages and timers among
// them. False means the limit passed with work still waiting.
bool settle(int limit_ms) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    for (;;) {
        MSG message;
        // The queue is emptied before the count is looked at, so messages already there are
        // handled even when no runtime work is waiting.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The program's loop ends on it: it goes back for that loop to see.
                PostQuitMessage(static_cast<int>(message.wParam));
                return waiting_work == 0;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (waiting_work == 0) {
            return true;
        }
        // Checked between two drains of the queue, so a piece of work that takes long is not cut
        // short and the limit can be overrun by it.
        if (GetTickCount64() >= end) {
            return false;
        }
        // Sleeps until a message comes, 10 ms at most, instead of spinning; the short wait lets
        // the limit be checked again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

namespace {

// WebView2's filter patterns: "*" stands for any run of characters, "?" for exactly one
// (ICoreWebView2 AddWebResourceRequestedFilter).
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // p and t walk the pattern and the text. star remembers the last "*" passed and resume the
    // place in the text up to which that "*" has swallowed characters, so a mismatch goes back to
    // one place and needs no recursion.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (star != std::wstring_view::npos) {
            // A mismatch after a star: let the star swallow one character more and try the rest of
            // the pattern again. In the example above, resume goes 22, 23, 24, 25 and reaches the
            // end of the text.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

// Schemes the web view loads itself; any other is another program's.
bool loads_itself(std::wstring_view uri) {
    for (std::wstring_view scheme :
         {L"http:", L"https:", L"about:", L"data:", L"blob:", L"file:", L"javascript:"}) {
        // An address shorter than the scheme cannot start with it, and the check keeps the loop
        // from reading past its end.
        if (uri.size() >= scheme.size()) {
            bool same = true;
            for (std::size_t i = 0; i < scheme.size(); ++i) {
                same = same && towlower(uri[i]) == scheme[i];
            }
            if (same) {
                return true;
            }
        }
    }
    return false;
}

// Answers for the whole chain of the event's argument interfaces, as the runtime's object does
// (ICoreWebView2NavigationStartingEventArgs3 NavigationKind).
class NavigationStartingArgs final
    : public ComObject<ICoreWebView2NavigationStartingEventArgs3Stub> {
  public:
    // unreadable makes get_Uri fail, to show what a handler does with an address it cannot read.
    // The id ties this event to the later ones of the same load.
    NavigationStartingArgs(
        std::wstring uri, bool unreadable = false, UINT64 id = 0,
        COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT)
        : uri_(std::move(uri)), unreadable_(unreadable), id_(id), kind_(kind) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return answer_with_older(riid, object,
                                 {__uuidof(ICoreWebView2NavigationStartingEventArgs),
                                  __uuidof(ICoreWebView2NavigationStartingEventArgs2)});
    }
    HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* kind) override {
        *kind = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        return unreadable_ ? E_FAIL : co_string(uri_, uri);
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        // With several handlers the last one to write decides, since they are given the same
        // argument object.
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
    COREWEBVIEW2_NAVIGATION_KIND kind_;
    BOOL cancel_ = FALSE;
};

class ContentLoadingArgs final : public ComObject<ICoreWebView2ContentLoadingEventArgsStub> {
  public:
    explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = id_;
        return S_OK;
    }

  private:
    UINT64 id_;
};

// A load in this runtime brings a new document, so the answer is fixed and the object holds no
// state.
class SourceChangedArgs final : public ComObject<ICoreWebView2SourceChangedEventArgsStub> {
  public:
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
};

// Answers for the second version of its interface only when the runtime would have it.
class ProcessFailedArgs final : public ComObject<ICoreWebView2ProcessFailedEventArgs2Stub> {
  public:
    // No reason stands for a runtime without the second version of the interface: the query for it
    // is refused, and the getters that belong to it fail too.
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason, int exit_code)
        : kind_(kind), reason_(reason), exit_code_(exit_code) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        // A null object is left to answer_with_older; here the result is written, so the pointer
        // has to be there.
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

class NavigationCompletedArgs final
    : public ComObject<ICoreWebView2NavigationCompletedEventArgs2Stub> {
  public:
    // http_status is 0 for a load that got no response, as when it was cancelled or aborted; the
    // status code of the response goes here otherwise.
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
    // by_user is told to the handler as it was given. A launch that comes out of a load passes
    // true, and launch_external_scheme lets the test choose.
    LaunchingArgs(std::wstring uri, bool by_user) : uri_(std::move(uri)), by_user_(by_user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    // A fixed origin, that of the tests' start address, whichever page the web view is showing.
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
        // Written straight into the answer that request_permission returns, so a handler that puts
        // nothing leaves the defaults of PermissionAnswer to be seen.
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
    // The size a page asked for in window.open, or none. HasSize follows from it, and without a
    // size the width and the height are 0.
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

// Notes what the handler did with the request: whether it took it as handled and whether it gave a
// window for it.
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
        // Just the fact is kept. No reference to the window is taken and nothing is loaded into
        // it.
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

// Holds what the shell put into a response, open to reading. ask_for_resource casts the interface
// back to this class to get at it.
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
        // Keeps the response alive after the handler has let go of it. A later handler that puts
        // another replaces it.
        response_ = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    // A borrowed pointer, good as long as this object lives. Null means that no handler answered
    // the request.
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

// The common body of the add_ methods: it keeps a reference to the handler and gives out the
// list's new length as the token, so the first subscription gets 1 and the second 2.
template <class Handler>
HRESULT keep(std::vector<ComPtr<Handler>>& list, Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
        return E_POINTER;
    }
    list.emplace_back(handler);
    token->value = static_cast<std::int64_t>(list.size());
    return S_OK;
}

// Reads a whole stream whatever its position. Content of 5000 bytes comes as 4096, then 904, then
// 0, which ends the loop.
std::vector<std::uint8_t> stream_bytes(IStream* stream) {
    std::vector<std::uint8_t> bytes;
    LARGE_INTEGER start{};
    // The shell may have just written the stream and left its position at the end, where a read
    // would give nothing.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::uint8_t chunk[4096];
    ULONG read = 0;
    // A read at the end can still count as success, so the number of bytes has to be checked as
    // well.
    while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) {
        bytes.insert(bytes.end(), chunk, chunk + read);
    }
    return bytes;
}

// The members are open because start_download sets the path error before the handlers run and
// reads their answers after.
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
        if (FAILED(path_error_)) {
            return path_error_;  // the path stays the runtime's own
        }
        // A null path is kept as an empty one, and an empty path makes the operation write no file
        // when it completes.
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
    // What put_ResultFilePath returns. A failing code makes it refuse the new path, for a runtime
    // that does not accept the shell's choice.
    HRESULT path_error_ = S_OK;
};

class MenuItem final : public ComObject<ICoreWebView2ContextMenuItemStub> {
  public:
    // An item of the runtime's own menu, known by its name alone; the name "-" stands for a
    // separator.
    explicit MenuItem(std::wstring name) : name_(std::move(name)) {}
    // An item of the host's own (ICoreWebView2Environment9::CreateContextMenuItem).
    MenuItem(std::wstring label, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind)
        : name_(kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR ? L"-" : std::move(label)),
          custom_kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
        // Inside, "-" is short for a separator; the shell gets to read the name "separator".
        return co_string(name_ == L"-" ? L"separator" : name_, name);
    }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) override {
        *kind = custom_kind_    ? *custom_kind_
                : name_ == L"-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                                : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
        return S_OK;
    }
    // Printing's menu switch (the printing section).
    HRESULT STDMETHODCALLTYPE put_IsChecked(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE
    add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler* handler,
                           EventRegistrationToken* token) override;
    void select();
    const std::wstring& name() const { return name_; }
    bool checked = false;

  private:
    std::wstring name_;
    std::optional<COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND> custom_kind_;
    std::vector<ComPtr<ICoreWebView2CustomItemSelectedEventHandler>> selected_;
};

// The menu while it is being edited. Handlers change it through indices, and context_menu reads
// what is left from items.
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
        // The items after it move down by one, so an index read earlier no longer points at the
        // same item.
        items.erase(items.begin() + index);
        return S_OK;
    }
    // Takes only items the environment made, as the runtime does.
    HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32 index,
                                                 ICoreWebView2ContextMenuItem* value) override {
        // An index equal to the count is allowed and appends; one beyond it is refused, and so is
        // a null item.
        if (index > items.size() || value == nullptr) {
            return E_INVALIDARG;
        }
        // The cast holds because the items come from CreateContextMenuItem or context_menu, and
        // both make a MenuItem. The collection takes its own reference.
        items.insert(items.begin() + index, ComPtr<MenuItem>(static_cast<MenuItem*>(value)));
        return S_OK;
    }
    std::vector<ComPtr<MenuItem>> items;
};

class ContextMenuArgs final : public ComObject<ICoreWebView2ContextMenuRequestedEventArgsStub> {
  public:
    // Shares the collection with context_menu, so the handler's removals and insertions are seen
    // there once it returns.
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
    return fails("ContextMenuRequested") ? E_FAIL : keep(context_menu_requested_, handler, token);
}

// Opens a menu with the given items and returns the names left after the handlers edited it, in
// order. The handlers run inside this call, so no settling is needed.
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
    // Kept so that pick_menu_item can choose from this menu later, when the collection and the
    // arguments are gone.
    last_menu_.assign(items->items.begin(), items->items.end());
    return left;
}

HRESULT DownloadOperation::add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                            EventRegistrationToken* token) {
    return keep(state_changed_, handler, token);
}

// Ends a download for good: unlike interrupt, it leaves nothing to resume. The state is set first,
// so handlers that ask for it read the new one.
void DownloadOperation::end(COREWEBVIEW2_DOWNLOAD_STATE state,
                            COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason,
                            const std::string& content) {
    state_ = state;
    reason_ = reason;
    can_resume_ = false;
    // The file takes its name at completion, replacing whatever had it
    // (ICoreWebView2DownloadStartingEventArgs ResultFilePath: "will be overwritten").
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED && !result_path.empty()) {
        // CREATE_ALWAYS empties an existing file of that name before the content goes in.
        HANDLE file = CreateFileW(result_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
            CloseHandle(file);
        }
    }
    // Told after the file is closed, so a handler can open, move or delete it at once.
    changed();
}

// A stop that can be taken up again: the state is interrupted, as with a failed end, but
// can_resume_ stays true until resume or end clears it.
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
    // Goes over a copy, because a handler may subscribe another one while it runs and the list
    // would then change under the loop. The copy also holds references to the handlers. The same
    // is done wherever this form appears.
    for (const auto& handler : std::vector(state_changed_)) {
        handler->Invoke(this, nullptr);
    }
}

HRESULT WebView::add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                      EventRegistrationToken* token) {
    return fails("DownloadStarting") ? E_FAIL : keep(download_starting_, handler, token);
}

// Raises DownloadStarting inside the call and gathers the decision. The operation is returned
// along with it, so the test can complete, interrupt or resume the download afterwards.
WebView::DownloadAnswer WebView::start_download(const std::wstring& uri,
                                                const std::wstring& default_path) {
    auto operation = make<DownloadOperation>(uri);
    auto args = make<DownloadStartingArgs>(operation, default_path);
    args->path_error_ = result_path_error;
    for (const auto& handler : download_starting_) {
        handler->Invoke(this, args.Get());
    }
    // The path the operation writes to: the one the handler put, or the default when it put none
    // or its path was refused. Cancelled, it is empty, while the answer still reports the path as
    // it stood.
    operation->result_path = args->cancel_ != FALSE ? L"" : args->path_;
    return {args->cancel_ != FALSE, args->handled_ != FALSE, args->path_, operation};
}

Controller::Controller(HWND parent, ComPtr<WebView> webview)
    : parent(parent), webview(std::move(webview)) {
    // Spelled with this-> because the parameter of the same name hides the member and has already
    // been moved from. The web view calls the hook during a load, which lets a remembered zoom be
    // applied.
    this->webview->content_loaded = [this](const std::wstring& uri) {
        site_zoom_after_content_loading(uri);
    };
}
Controller::~Controller() {
    // The hook captures this controller, and the web view may live longer through other
    // references; clearing it keeps a later load from calling into a destroyed object.
    webview->content_loaded = nullptr;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
    // After a close the controller gives out no web view, even though the object itself is still
    // held.
    if (closed > 0) {
        return E_UNEXPECTED;
    }
    *out = ComPtr<ICoreWebView2>(webview).Detach();
    return S_OK;
}
HRESULT Controller::put_Bounds(RECT value) {
    bounds = value;
    // Bounds, visibility and move notices go into one list, so that a test can check their order
    // among one another.
    drawing.emplace_back("Bounds");
    return S_OK;
}
// ICoreWebView2Controller::NotifyParentWindowPositionChanged: the host says its window moved,
// so the web view's child windows can follow.
HRESULT Controller::NotifyParentWindowPositionChanged() {
    drawing.emplace_back("NotifyParentWindowPositionChanged");
    return S_OK;
}
HRESULT Controller::get_Bounds(RECT* value) {
    // Bounds that were not put yet are an error, not an empty rectangle, so a missing put_Bounds
    // can be told from a zero size.
    if (!bounds) {
        return E_UNEXPECTED;
    }
    *value = *bounds;
    return S_OK;
}
// ICoreWebView2Controller put_IsVisible: a hidden web view stops drawing; the page stays.
HRESULT Controller::put_IsVisible(BOOL value) {
    visible = value != FALSE;
    drawing.emplace_back(visible ? "IsVisible 1" : "IsVisible 0");
    return S_OK;
}
// ICoreWebView2Controller MoveFocus: the keyboard focus goes into the web view, no event raised.
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    focus_moves.push_back(reason);
    // Also written to the web view's journal, among the settings and navigations; a test about
    // those has to drop these entries.
    webview->journal.emplace_back("MoveFocus");
    return S_OK;
}
// ICoreWebView2Controller Close: the web view goes, and with the last one of its environment
// the browser process ends later, from the loop (controller_closed).
HRESULT Controller::Close() {
    // The environment hears of the first close alone. Further ones raise the count but must not
    // lower its number of open controllers again.
    if (++closed == 1 && home != nullptr) {
        home->controller_closed();
    }
    // WebView2 wants the controller closed while its parent window still exists.
    parent_alive_at_close = IsWindow(parent) != FALSE;
    // A copy as of this moment, so a navigation asked for after the close shows up as a
    // difference.
    navigations_at_close = webview->navigations;
    return S_OK;
}

// --- the zoom ----------------------------------------------------------------------------------
// ICoreWebView2Controller ZoomFactor and ZoomFactorChanged (learn.microsoft.com): a factor the
// host puts becomes the default for later pages and raises nothing; the user's zoom raises the
// event and is remembered per site; a navigation to a site with another remembered zoom applies
// it and raises the event right after ContentLoading.

namespace {

// scheme://host:port of an address; the whole address when it has no host.
std::wstring site_of(const std::wstring& uri) {
    const auto scheme_end = uri.find(L"://");
    if (scheme_end == std::wstring::npos) {
        return uri;
    }
    // With no slash after the host, find gives npos and substr then returns the whole address.
    return uri.substr(0, uri.find(L'/', scheme_end + 3));
}

}  // namespace

// Raises no event and remembers nothing for the site. Both the list and the journal note it: the
// first for the values, the second for the order among settings and navigations.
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
    return webview->fails("ZoomFactorChanged") ? E_FAIL : keep(zoom_changed_, handler, token);
}
// The user's zoom, as with Ctrl and the wheel: it is stored for the site on show, and the handlers
// are told after the factor has changed.
void Controller::user_zoom(double factor) {
    zoom = factor;
    // The map is shared with the environments the same loader makes, so a remembered zoom outlives
    // this web view. Without a map nothing is remembered.
    if (home != nullptr && home->site_zooms) {
        (*home->site_zooms)[site_of(webview->source)] = factor;
    }
    for (const auto& handler : std::vector(zoom_changed_)) {
        handler->Invoke(this, nullptr);
    }
}
// Takes the address from the load, because the web view's source still names the old page at this
// point. With a zoom of 1.0 and 1.5 remembered for the new site, the zoom becomes 1.5 and the
// handlers are called once.
void Controller::site_zoom_after_content_loading(const std::wstring& uri) {
    if (home == nullptr || !home->site_zooms) {
        return;
    }
    const auto remembered = home->site_zooms->find(site_of(uri));
    // Nothing remembered, or the same factor already in use: no change, so no event.
    if (remembered == home->site_zooms->end() || remembered->second == zoom) {
        return;
    }
    // Set before the handlers run, so get_ZoomFactor gives them the new factor.
    zoom = remembered->second;
    for (const auto& handler : std::vector(zoom_changed_)) {
        handler->Invoke(this, nullptr);
    }
}

// Answers like a runtime of a chosen age. With newest_here_ at 17 the first seventeen interfaces
// are given out, and a query for ICoreWebView2_18 or later ends in E_NOINTERFACE.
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
    // Version n sits at index n - 1, so the order of the list above is part of the logic. The
    // second bound keeps the index inside it.
    for (int version = 1; version <= newest_here_ && version <= 22; ++version) {
        if (IsEqualIID(riid, chain[version - 1])) {
            *object = static_cast<ICoreWebView2_22*>(this);
            AddRef();
            return S_OK;
        }
    }
    // Outside the version check: even the oldest runtime has to answer for IUnknown.
    if (IsEqualIID(riid, IID_IUnknown)) {
        *object = static_cast<ICoreWebView2_22*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
// Whether a call of this name was told to fail. The match is exact, and a misspelt name in a test
// makes nothing fail.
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
    // The address and its source kinds go into two lists that belong together by index, so
    // whatever adds to one or removes from it must do the same to the other.
    resource_filters.emplace_back(uri);
    filter_sources.emplace_back(kinds);
    return S_OK;
}

namespace {

// Takes the first filter with this address out of both lists and stops. An address added twice
// needs two removals, and one that is not there changes nothing.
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

// The address alone picks the filter; the context is not looked at. Success is returned even when
// no filter matched.
HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
    // The kinds are not compared either, so a filter added with other kinds is removed as well if
    // the address is the same.
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                   EventRegistrationToken* token) {
    return fails("ProcessFailed") ? E_FAIL : keep(process_failed_, handler, token);
}

HRESULT WebView::add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                         EventRegistrationToken* token) {
    return fails("NavigationCompleted") ? E_FAIL : keep(navigation_completed_, handler, token);
}

// ICoreWebView2 ExecuteScript: the script runs later in the page, and its completion comes
// from the loop once it has (run_scripts), with the result as JSON.
HRESULT WebView::ExecuteScript(LPCWSTR script,
                               ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    if (ended) {
        return ENDED;
    }
    // Noted at the call, before it is known whether a completion will be asked for; a null script
    // is kept as an empty text.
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
    // A handler is optional. Without one the script is still in the list of scripts, but
    // run_scripts has nothing to complete for it.
    if (handler != nullptr) {
        script_completions_.emplace_back(handler);
    }
    return S_OK;
}

// Raises ProcessFailed inside the call. It does not mark the web view as ended; crash_browser does
// that itself before this runs.
void WebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                           std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason,
                           int exit_code) {
    auto args = make<ProcessFailedArgs>(kind, reason, exit_code);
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

// Completes the oldest waiting scripts, up to count, in the order they were asked for. With two
// waiting and a count of five, two are completed.
void WebView::run_scripts(HRESULT hr, std::size_t count) {
    const std::size_t due = std::min(count, script_completions_.size());
    // Taken out of the list before the first handler runs: a handler may call ExecuteScript again,
    // and that completion then waits for the next call.
    std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> ran(
        script_completions_.begin(),
        script_completions_.begin() + static_cast<std::ptrdiff_t>(due));
    script_completions_.erase(script_completions_.begin(),
                              script_completions_.begin() + static_cast<std::ptrdiff_t>(due));
    for (const auto& handler : ran) {
        // A script that ran has the JSON result "0"; a failure passes no result at all, so
        // handlers must look at the code first.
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
    // Worked out afresh at each call, so the same settings object follows what the web view is
    // told to fail.
    settings->refused = fails("IsPasswordAutosaveEnabled") ? "IsPasswordAutosaveEnabled" : "";
    *out = ComPtr<ICoreWebView2Settings>(settings).Detach();
    return S_OK;
}

// --- navigations ---------------------------------------------------------------------------

// ICoreWebView2 Navigate: the navigation runs later, from the message loop, through the same
// events as any other ("Navigation events for WebView2 apps").
HRESULT WebView::Navigate(LPCWSTR uri) {
    if (ended) {
        return ENDED;
    }
    if (uri == nullptr) {
        return E_INVALIDARG;
    }
    // Put into the journal at the call, not when the load runs, so it keeps its place after the
    // settings that were put before it.
    journal.emplace_back("Navigate");
    navigations.emplace_back(uri);
    start_load(uri, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
    return S_OK;
}

// ICoreWebView2 Reload: a navigation of kind RELOAD to the current source
// (COREWEBVIEW2_NAVIGATION_KIND).
HRESULT WebView::Reload() {
    if (ended) {
        return ENDED;
    }
    journal.emplace_back("Reload");
    start_load(source, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
    return S_OK;
}

// F5 and location.reload() are navigations of kind RELOAD as well (COREWEBVIEW2_NAVIGATION_KIND).
void WebView::page_reload() {
    start_load(source, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
}

// A link or script of the page: the same steps and events as Navigate, without an entry in
// navigations or the journal.
void WebView::page_navigate(const std::wstring& uri) {
    start_load(uri, COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT);
}

// Finds a load by id, finished ones included, since loads are not taken out of the list. Null for
// an unknown id.
const WebView::Load* WebView::load(UINT64 id) const {
    for (const auto& each : loads) {
        if (each.id == id) {
            return &each;
        }
    }
    return nullptr;
}

// Shares the search with the const version. Dropping const is sound here because this object is
// itself not const.
WebView::Load* WebView::find_load(UINT64 id) {
    return const_cast<Load*>(static_cast<const WebView*>(this)->load(id));
}

// Queues the first step of a load and makes it the current one. Earlier loads stay in the list,
// and load_step notices by the id that they have been overtaken.
void WebView::start_load(const std::wstring& uri, COREWEBVIEW2_NAVIGATION_KIND kind) {
    Load started;
    started.id = ++last_navigation_id;
    started.uri = uri;
    started.kind = kind;
    loads.push_back(started);
    // A newer navigation overtakes one that has not committed yet (NavigationCompleted:
    // OPERATION_CANCELED).
    current_load_ = started.id;
    // The posted work holds a reference, so the web view is still there when its turn comes, even
    // if the shell has let go of it.
    ComPtr<WebView> self(this);
    const UINT64 id = started.id;
    post([self, id] { self->load_step(id, 0); });
}

// Takes one step of a load and posts the next, so the shell's other messages run in between. The
// usual way is 0, 1, 2, 3 and then finish_load; an address for another program goes from 0 to 10.
void WebView::load_step(UINT64 id, int step) {
    Load* navigation = find_load(id);
    // Stops quietly for a load already completed or a web view whose browser is gone. An ended web
    // view therefore raises no further event for loads that were under way.
    if (navigation == nullptr || navigation->completed || ended) {
        return;
    }
    ComPtr<WebView> self(this);
    auto next = [self, id](int following) {
        post([self, id, following] { self->load_step(id, following); });
    };
    // Up to step 3 a newer load wins. After two calls to Navigate in a row, the first load finds
    // at step 0 that the current id is the second's, and completes as cancelled without a
    // NavigationStarting.
    if (id != current_load_ && step < 3) {
        navigation->overtaken = true;
        finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
        return;
    }
    switch (step) {
        case 0: {  // ICoreWebView2 NavigationStarting, with its NavigationKind
            navigation->events.push_back("NavigationStarting");
            auto args = make<NavigationStartingArgs>(navigation->uri, false, id, navigation->kind);
            for (const auto& handler : std::vector(navigation_starting_)) {
                handler->Invoke(this, args.Get());
            }
            // Looked up again because a handler may have started another load, which adds to the
            // list the pointer leads into.
            navigation = find_load(id);
            if (args->cancelled()) {
                navigation->cancelled = true;
                // Posted, so the completion comes after the handler that cancelled has returned.
                post([self, id] {
                    self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
                                      0);
                });
                return;
            }
            next(loads_itself(navigation->uri) ? 1 : 10);
            return;
        }
        case 1:  // WebResourceRequested, for an address a filter matches
            navigation->served = ask_for_resource(navigation->uri);
            navigation = find_load(id);
            // The event is noted only when a handler gave a response. A request that was asked
            // about and left unanswered goes on as an ordinary network load.
            if (navigation->served) {
                navigation->events.push_back("WebResourceRequested");
            }
            next(2);
            return;
        case 2: {  // ContentLoading, once there is a document; or the load fails
            // The test's attachment hook may turn an unanswered address into a file. It is asked
            // before the network, and a load that becomes a download gets no ContentLoading.
            if (!navigation->served && attachment) {
                if (auto file = attachment(navigation->uri)) {
                    download_navigation(id, *file);
                    return;
                }
            }
            // Without a network hook the load succeeds. With one, a returned status makes it fail
            // before a document exists, so the source stays where it was.
            if (!navigation->served && network) {
                navigation->failed = network(navigation->uri);
            }
            if (navigation->failed) {
                const auto status = *navigation->failed;
                post([self, id, status] { self->finish_load(id, false, status, 0); });
                return;
            }
            navigation->events.push_back("ContentLoading");
            auto args = make<ContentLoadingArgs>(id);
            for (const auto& handler : std::vector(content_loading_)) {
                handler->Invoke(this, args.Get());
            }
            // Called after the ContentLoading handlers and before SourceChanged, which is when the
            // controller applies a remembered zoom and raises its event.
            if (content_loaded) {
                const std::wstring uri = find_load(id)->uri;
                content_loaded(uri);
            }
            next(3);
            return;
        }
        case 3: {  // SourceChanged: the source is the new address from here on
            navigation->events.push_back("SourceChanged");
            // Changed before the handlers are told, so get_Source called from inside them gives
            // the new address.
            source = navigation->uri;
            // Only a served body has a text to show. Other loads leave document as it was, and
            // that is the text a print job would take.
            if (navigation->served) {
                const auto& body = navigation->served->body;
                document = shell::win32::widen(std::string(body.begin(), body.end()));
            }
            auto args = make<SourceChangedArgs>();
            for (const auto& handler : std::vector(source_changed_)) {
                handler->Invoke(this, args.Get());
            }
            navigation = find_load(id);
            // The response's own status goes to the completion; a page that came without one
            // counts as 200.
            const int status = navigation->served ? navigation->served->status : 200;
            post([self, id, status] {
                self->finish_load(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, status);
            });
            return;
        }
        case 10: {  // ICoreWebView2_18 LaunchingExternalUriScheme, after an allowed start
            auto args = make<LaunchingArgs>(navigation->uri, true);
            navigation->events.push_back("LaunchingExternalUriScheme");
            for (const auto& handler : std::vector(launching_)) {
                handler->Invoke(this, args.Get());
            }
            // Launched unless a handler cancelled it. With nobody subscribed the launch goes
            // ahead.
            find_load(id)->launched = !args->cancelled();
            // The window keeps its page: the navigation itself does not succeed
            // (ICoreWebView2_18 add_LaunchingExternalUriScheme: CONNECTION_ABORTED).
            post([self, id] {
                self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0);
            });
            return;
        }
        default:
            return;
    }
}

// A main-frame navigation whose answer is a file: no document, the source stays, and the
// navigation completes as aborted, before or after the download starts (WebView2Feedback
// #5172: IsSuccess false with HttpStatusCode 0; #4417: NavigationCompleted with
// CONNECTION_ABORTED, then DownloadStarting; #2163: the same for NavigateWithWebResourceRequest).
void WebView::download_navigation(UINT64 id, const std::wstring& file) {
    ComPtr<WebView> self(this);
    // A copy of the address, because the work runs later and the list of loads may have changed by
    // then.
    const std::wstring uri = find_load(id)->uri;
    auto download = [self, id, uri, file] {
        if (Load* navigation = self->find_load(id)) {
            navigation->events.push_back("DownloadStarting");
        }
        // The shell's answer is kept for the test, as no caller is waiting for it here.
        self->navigation_downloads.push_back(self->start_download(uri, file));
    };
    auto aborted = [self, id] {
        self->finish_load(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, 0);
    };
    // Both pieces are posted one after the other and the loop runs them in that order, so this
    // choice alone decides which event the shell sees first.
    if (download_order == DownloadOrder::DownloadStartingFirst) {
        post(download);
        post(aborted);
    } else {
        post(aborted);
        post(download);
    }
}

// NavigationCompleted ends every navigation that started, with its id.
void WebView::finish_load(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                          int http_status) {
    Load* navigation = find_load(id);
    // The first completion counts. A second one for the same id, or one for an ended web view,
    // raises nothing.
    if (navigation == nullptr || navigation->completed || ended) {
        return;
    }
    navigation->completed = true;
    navigation->events.push_back("NavigationCompleted");
    // Keeps the reason of a failure that was not noted yet, such as CONNECTION_ABORTED after a
    // launch. A cancelled load is not counted as failed, and a status the network hook gave stays
    // as it is.
    if (!success && !navigation->failed &&
        status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
        navigation->failed = status;
    }
    // Comes last, when the load is already marked: a handler may start a new load or look at this
    // one.
    complete_navigation(id, success, status, http_status);
}

HRESULT WebView::add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                    EventRegistrationToken* token) {
    // An ended web view reports that before anything else, even when the subscription was told to
    // fail.
    return ended                     ? ENDED
           : fails("ContentLoading") ? E_FAIL
                                     : keep(content_loading_, handler, token);
}

HRESULT WebView::add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                   EventRegistrationToken* token) {
    return ended ? ENDED : keep(source_changed_, handler, token);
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
HRESULT WebView::add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                        EventRegistrationToken* token) {
    return fails("NavigationStarting") ? E_FAIL : keep(navigation_starting_, handler, token);
}
HRESULT WebView::add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                             EventRegistrationToken* token) {
    // Has no entry among the names that can fail: a web view takes this subscription whatever the
    // test lists.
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
    // Added without source kinds, noted as none, so a test can tell this call from the one that
    // names them.
    filter_sources.emplace_back(std::nullopt);
    return S_OK;
}
HRESULT WebView::add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                        EventRegistrationToken* token) {
    return keep(message_received_, handler, token);
}
HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
    // Kept for the test to read. No page script receives it, so a reply has to come from the test
    // through post_message.
    posted.emplace_back(json);
    return S_OK;
}

// Asks the shell about an address without loading it. A fresh id is used but no load is recorded,
// so no completion follows and the source stays the same. True if a handler cancelled.
bool WebView::main_frame_navigation_cancelled(const std::wstring& uri, bool unreadable) {
    auto args = make<NavigationStartingArgs>(uri, unreadable, ++last_navigation_id);
    for (const auto& handler : navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

// The event for a frame inside the page. It goes to its own list of handlers, so the main frame's
// are not asked.
bool WebView::frame_navigation_cancelled(const std::wstring& uri) {
    auto args = make<NavigationStartingArgs>(uri);
    for (const auto& handler : frame_navigation_starting_) {
        handler->Invoke(this, args.Get());
    }
    return args->cancelled();
}

// Raises the launch event on its own, without the NavigationStarting that precedes it in a load.
// Returns whether a handler stopped the launch, so with no handler the answer is false.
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

// The page asks for a window, with a size or without. The answer tells apart a request taken as
// handled and one for which a web view was supplied; no window is made here.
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
    return ask_for_resource(uri);
}

std::optional<WebView::Resource> WebView::ask_for_resource(const std::wstring& uri) {
    // The event comes only for addresses that match a filter, by its wildcard pattern
    // (ICoreWebView2 AddWebResourceRequestedFilter).
    bool matched = false;
    // One matching filter is enough, and with several the handlers still run once. With none they
    // are not asked at all.
    for (const auto& filter : resource_filters) {
        matched = matched || wildcard_match(filter, uri);
    }
    if (!matched) {
        return std::nullopt;
    }
    auto args = make<ResourceArgs>(uri);
    for (const auto& handler : resource_requested_) {
        handler->Invoke(this, args.Get());
    }
    // The cast relies on the response having been made by CreateWebResourceResponse, which makes
    // nothing but a Response.
    auto* response = static_cast<Response*>(args->response());
    if (response == nullptr) {
        return std::nullopt;
    }
    // The body is read out in full here, so the result no longer depends on the shell's stream.
    return Resource{response->status, response->headers, stream_bytes(response->content.Get())};
}

void WebView::post_message(const std::wstring& from, const std::wstring& json) {
    auto args = make<MessageArgs>(from, json);
    for (const auto& handler : message_received_) {
        handler->Invoke(this, args.Get());
    }
}

HRESULT Environment::QueryInterface(REFIID riid, void** object) {
    // A runtime older than a version answers for none of the versions after it.
    const IID later_versions[] = {
        __uuidof(ICoreWebView2Environment5), __uuidof(ICoreWebView2Environment6),
        __uuidof(ICoreWebView2Environment7), __uuidof(ICoreWebView2Environment8),
        __uuidof(ICoreWebView2Environment9)};
    // With newest at 6, versions 5 and 6 pass on to the general answer and 7, 8 and 9 are refused.
    // The index is the version less 5, so the list above has to stay in order.
    for (int version = 5; version <= 9; ++version) {
        if (version > newest && object != nullptr &&
            IsEqualIID(riid, later_versions[version - 5])) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
    }
    return answer_with_older(
        riid, object,
        {__uuidof(ICoreWebView2Environment), __uuidof(ICoreWebView2Environment2),
         __uuidof(ICoreWebView2Environment3), __uuidof(ICoreWebView2Environment4),
         __uuidof(ICoreWebView2Environment5), __uuidof(ICoreWebView2Environment6),
         __uuidof(ICoreWebView2Environment7), __uuidof(ICoreWebView2Environment8)});
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    auto webview = make<WebView>();
    webview->environment = this;
    auto controller = make<Controller>(parent, webview);
    // An error from the call itself: the handler is not kept and gets no completion.
    if (!released) {
        return ENDED;  // its browser process is gone
    }
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> waiting(handler);
    // ICoreWebView2Environment::CreateCoreWebView2Controller: a creation may fail, and the
    // host is to try again, from a new environment. ICoreWebView2Controller::Close: the last
    // web view's close takes its browser process down. One asked in between is refused here
    // (the invalid-state code, or 0x800700AA as WebView2Feedback #2065 reports), or, as the
    // reference allows as well, keeps that process (refused_while_ending).
    if (ending_ && refused_while_ending) {
        // Accepted at the call and refused in the completion, so the shell has to deal with both
        // ways of failing.
        post([waiting, refusal = *refused_while_ending] { waiting->Invoke(refusal, nullptr); });
        return S_OK;
    }
    // Taking a new web view calls off the end of the browser process; the check in
    // controller_closed's delayed work then finds one open or on its way.
    ending_ = false;
    controller->home = this;
    // A web view made on an environment whose browser process ended starts a new one for it.
    browser_running_ = true;
    // Counted from the call on, so the close of the last open controller does not end the browser
    // process while another is still being made.
    ++creating_;
    // Kept until complete_held_controllers, so a test can act while the shell waits for its
    // controller.
    if (hold_controllers) {
        held_.emplace_back(controller, handler);
        return S_OK;
    }
    // The completion comes later, from the message loop (ICoreWebView2Environment
    // CreateCoreWebView2Controller). An ended browser process's folder is not free for it
    // until its BrowserProcessExited has come.
    ComPtr<Environment> self(this);
    // Read at the call, not when the completion comes: a folder released in between still makes
    // this attempt fail, and the shell has to ask again.
    const bool in_use = folders_in_use && folders_in_use->contains(folder);
    post([self, controller, waiting, in_use] {
        --self->creating_;
        if (in_use) {
            waiting->Invoke(FOLDER_IN_USE, nullptr);
            return;
        }
        ++self->open_controllers_;
        // Listed before the handler runs, so whatever the handler sets off already finds the
        // controller in the environment.
        self->controllers.push_back(controller);
        waiting->Invoke(S_OK, controller.Get());
    });
    return S_OK;
}

// "Process-related events in WebView2": a crash of the browser process raises ProcessFailed
// (BROWSER_PROCESS_EXITED) on every web view and the environment's BrowserProcessExited, in an
// order that is not guaranteed; the latter comes once the data folder is released.
void Environment::crash_browser(Order order) {
    released = false;
    // Marked in the set shared with the loader, so a new environment on the same folder is refused
    // too until the exit event clears it.
    if (folders_in_use) {
        folders_in_use->insert(folder);
    }
    // The posted work has its own references, so the event reaches these web views even if the
    // shell drops its controllers first.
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
    // The folder is let go before the event is raised, so a handler can make a new environment on
    // it at once.
    auto exited = [self] {
        self->released = true;
        if (self->folders_in_use) {
            self->folders_in_use->erase(self->folder);
        }
        self->end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
    };
    // Posted in the order asked for, since the shell must cope with hearing of the exit before or
    // after the failure.
    if (order == Order::ProcessFailedFirst) {
        post(failed);
        post(exited);
    } else {
        post(exited);
        post(failed);
    }
}

// Completes the held creations inside the call, oldest first. The list is emptied beforehand, so a
// creation asked for by one of the handlers is held for the next call.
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
    // Looks in the web views' shared list of failing names, so a test sets this failure in the
    // same place as the others.
    if (std::ranges::find(WebView::failing, "BrowserProcessExited") != WebView::failing.end()) {
        return E_FAIL;
    }
    return keep(browser_exited_, handler, token);
}

// Sets the state before it tells anyone, so a handler that asks for a new controller finds an
// environment that is no longer ending. Crashes are left out of orderly_exits.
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
    // One still being made keeps the process, just as an open one does, and a process that has
    // already ended does not end twice.
    if (open_controllers_ > 0 || creating_ > 0 || !browser_running_) {
        return;
    }
    // From here until the exit, a new controller may be refused in CreateCoreWebView2Controller.
    ending_ = true;
    // Without a delay the process stays in this ending state and raises no exit event by itself,
    // which lets a test stop right there.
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

namespace {

// For work without a delay; wparam carries the id of the work, as it does in WM_TIMER.
constexpr UINT WM_FAKE_RUNTIME_LATER = WM_APP + 0x51;

// Delayed work by its id. The window's messages carry just the id, and the function waits here
// until it is due.
std::map<UINT_PTR, std::function<void()>>& later_work() {
    static std::map<UINT_PTR, std::function<void()>> work;
    return work;
}

// Posted messages and timers both end here with the id in wparam, so one look-up serves both.
LRESULT CALLBACK later_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_FAKE_RUNTIME_LATER && message != WM_TIMER) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    if (message == WM_TIMER) {
        // A Windows timer goes on firing until it is killed, and this work is to run once.
        KillTimer(hwnd, wparam);
    }
    auto& work = later_work();
    if (auto found = work.find(static_cast<UINT_PTR>(wparam)); found != work.end()) {
        // Taken out of the map before it runs: the work may call later itself, and a stray second
        // message with this id then finds nothing.
        auto run = std::move(found->second);
        work.erase(found);
        run();
    }
    return 0;
}

// A message-only window of the test's thread: its messages come through the shell's own loop.
HWND timer_window() {
    static HWND window = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = later_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"FakeWebView2RuntimeTimers";
        RegisterClassW(&window_class);
        return CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
    }();
    return window;
}

}  // namespace

// Runs work after a delay through the thread's message loop. It is not counted in waiting_work, so
// settle may return while it is pending; a test that needs it has to let the time pass.
void later(UINT delay_ms, std::function<void()> work) {
    // Starts at 1 because SetTimer wants a timer id other than zero.
    static UINT_PTR next = 1;
    const UINT_PTR id = next++;
    later_work().emplace(id, std::move(work));
    // A posted message is handled in turn, whereas a timer comes only after its interval and when
    // the queue has nothing else, so a delay of zero goes by message.
    if (delay_ms == 0) {
        PostMessageW(timer_window(), WM_FAKE_RUNTIME_LATER, id, 0);
    } else {
        SetTimer(timer_window(), id, delay_ms, nullptr);
    }
}

// The functions capture this object, so it has to outlive both the loader it gives out and the
// completions posted through it.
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
        // Noted before the answer is chosen, so the list counts attempts, failed ones included.
        data_folders.push_back(folder);
        Answer answer;
        // Answers are used up in order, one per attempt. Once the queue is empty, the default one
        // applies.
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        // A call that fails gets no completion, but its code is still listed among the outcomes.
        if (FAILED(answer.call)) {
            outcomes.push_back(answer.call);
            return answer.call;
        }
        // A folder an ended browser process still holds is in use until its
        // BrowserProcessExited ("Process-related events in WebView2").
        if (SUCCEEDED(answer.completion) && folders_in_use->contains(folder)) {
            answer.completion = FOLDER_IN_USE;
        }
        if (answer.held) {
            // The completion code is settled now and handed over unchanged when complete_held is
            // called.
            held_.push_back({handler, answer.completion, folder});
        } else {
            // CreateCoreWebView2EnvironmentWithOptions: the completion comes from the loop.
            ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> waiting(handler);
            post([this, waiting, completion = answer.completion, folder] {
                complete(waiting.Get(), completion, folder);
            });
        }
        return S_OK;
    };
    return result;
}

// Ends one attempt: the outcome is noted, and on success an environment is made and listed before
// the handler is given it. A failure passes null and leaves no environment behind.
void Loader::complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                      HRESULT completion, const std::wstring& folder) {
    outcomes.push_back(completion);
    if (FAILED(completion)) {
        handler->Invoke(completion, nullptr);
        return;
    }
    auto environment = make<Environment>();
    environment->folder = folder;
    // Both maps belong to the loader, so what one environment marks or remembers is seen by the
    // next one made on the same folder.
    environment->folders_in_use = folders_in_use;
    environment->site_zooms = site_zooms;
    environments.push_back(environment);
    handler->Invoke(S_OK, environment.Get());
}

void Loader::complete_held() {
    // Emptied first, so an attempt a handler makes in its turn is not completed by this same loop.
    for (auto& held : std::exchange(held_, {})) {
        complete(held.handler.Get(), held.completion, held.folder);
    }
}

// Counts controllers whose creation succeeded, closed ones included. Those held or still in the
// queue are not in the lists yet.
std::size_t Loader::controller_count() const {
    std::size_t count = 0;
    for (const auto& environment : environments) {
        count += environment->controllers.size();
    }
    return count;
}

// Lets the queue run first, so that a controller just asked for is found. It throws on none or
// several, which keeps a test from checking the wrong web view; closed ones count as well.
Controller& Loader::only_controller() const {
    settle();  // the runtime's answers so far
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

// --- printing --------------------------------------------------------------------------------

namespace {

class AcceleratorArgs final : public ComObject<ICoreWebView2AcceleratorKeyPressedEventArgsStub> {
  public:
    AcceleratorArgs(UINT key, bool repeat) : key_(key), repeat_(repeat) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
        *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
        *key = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
        *status = COREWEBVIEW2_PHYSICAL_KEY_STATUS{};
        status->RepeatCount = 1;
        // A key held down: WasKeyDown tells the shell that this is a repeat and not a new press.
        status->WasKeyDown = repeat_ ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        *value = handled ? TRUE : FALSE;
        return S_OK;
    }
    bool handled = false;

  private:
    UINT key_;
    bool repeat_;
};

}  // namespace

HRESULT PrintSettings::QueryInterface(REFIID riid, void** object) {
    return answer_with_older(riid, object, {__uuidof(ICoreWebView2PrintSettings)});
}

// ICoreWebView2Environment6::CreatePrintSettings: new settings with the runtime's defaults.
HRESULT Environment::CreatePrintSettings(ICoreWebView2PrintSettings** settings) {
    if (settings == nullptr) {
        return E_POINTER;
    }
    // A failure asked for by the test; the out pointer is cleared so that the caller has nothing
    // to release.
    if (FAILED(print_settings_error)) {
        *settings = nullptr;
        return print_settings_error;
    }
    auto made = make<PrintSettings>();
    // Handed on to the settings object, so a test can have the settings made and the printer's
    // name refused on them.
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
    // The id is the number of scripts so far, so the first gets "1" and the second "2".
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
    // The web view knows its environment as an interface; the fake's own class behind it holds the
    // list of jobs and the print settings of the test. Null for a web view made without an
    // environment.
    auto* home = static_cast<Environment*>(environment.Get());
    if (FAILED(print_call_error)) {
        return print_call_error;  // refused at the call: no completion comes
    }
    if (home != nullptr && FAILED(home->print_call_error)) {
        return home->print_call_error;
    }
    std::wstring printer;
    // The printer's name is in the second version of the settings. Null settings or an older
    // object leave the name empty.
    ComPtr<ICoreWebView2PrintSettings2> named;
    if (settings != nullptr && SUCCEEDED(settings->QueryInterface(IID_PPV_ARGS(&named)))) {
        LPWSTR name = nullptr;
        if (SUCCEEDED(named->get_PrinterName(&name)) && name != nullptr) {
            printer = name;
        }
        // Freed outside the inner check, so a name that was allocated is given back in either
        // case; CoTaskMemFree accepts null.
        CoTaskMemFree(name);
    }
    // Noted before the busy check, so this list holds the attempts, while the environment's
    // printed holds the jobs that were taken.
    printed_to.push_back(printer);
    ComPtr<ICoreWebView2PrintCompletedHandler> held(handler);
    if (printing || print_dialog_open) {
        post([held] { held->Invoke(E_ABORT, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR); });
        return S_OK;
    }
    if (home != nullptr) {
        // The document is copied at the call, so a page that changes while the job is under way
        // does not change what was printed.
        home->printed.push_back({printer, document, this});
    }
    printing = true;
    ComPtr<WebView> self(this);
    // The outcome is read now, so changing the environment's settings later affects the next job
    // and not this one.
    const HRESULT error = home != nullptr ? home->print_error : S_OK;
    const auto status = home != nullptr ? home->print_status : COREWEBVIEW2_PRINT_STATUS_SUCCEEDED;
    // Goes through later even with no delay, so settle does not count it as waiting work.
    later(home != nullptr ? home->print_ms : 0, [self, held, error, status] {
        // Cleared before the handler is told, so it can start the next job from inside the
        // completion.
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
    // The job goes to the default printer, and the last value marks it as one that came from the
    // dialog. Closed without printing, no job is added.
    if (press_print && home != nullptr) {
        home->printed.push_back({L"", document, this, true});
    }
    if (print_script_done_) {
        // Moved out first, so a script that opens the next dialog can leave its own handler here
        // without being mixed up with this one.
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

// ICoreWebView2Controller::add_AcceleratorKeyPressed: raised for keys the web view would treat
// as accelerators, before the runtime's own handling.
HRESULT Controller::add_AcceleratorKeyPressed(
    ICoreWebView2AcceleratorKeyPressedEventHandler* handler, EventRegistrationToken* token) {
    return webview->fails("AcceleratorKeyPressed") ? E_FAIL
                                                   : keep(accelerator_key_pressed, handler, token);
}

// Raises a key press inside the call and returns whether the shell kept the key for itself. False
// means the runtime would go on to treat it as its own shortcut.
bool Controller::press_key(UINT virtual_key, bool repeat) {
    auto args = make<AcceleratorArgs>(virtual_key, repeat);
    for (const auto& handler : std::vector(accelerator_key_pressed)) {
        handler->Invoke(this, args.Get());
    }
    return args->handled;
}

// ICoreWebView2Environment9::CreateContextMenuItem: an item of the host's own, of the kind
// asked for, to insert into a menu.
HRESULT Environment::CreateContextMenuItem(LPCWSTR label, IStream*,
                                           COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind,
                                           ICoreWebView2ContextMenuItem** item) {
    if (item == nullptr) {
        return E_POINTER;
    }
    *item = make<MenuItem>(label != nullptr ? label : L"", kind).Detach();
    return S_OK;
}

// ICoreWebView2ContextMenuItem::put_IsChecked: for check-box and radio items.
HRESULT MenuItem::put_IsChecked(BOOL value) {
    checked = value != FALSE;
    return S_OK;
}
HRESULT MenuItem::get_IsChecked(BOOL* value) {
    *value = checked ? TRUE : FALSE;
    return S_OK;
}
// ICoreWebView2ContextMenuItem::add_CustomItemSelected: raised when the user picks an item of
// the host's own.
HRESULT MenuItem::add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler* handler,
                                         EventRegistrationToken* token) {
    const auto& failing = WebView::failing;
    // An item does not know which web view it belongs to, so it asks the shared list of names and
    // not a web view's fails.
    if (std::find(failing.begin(), failing.end(), "CustomItemSelected") != failing.end()) {
        return E_FAIL;
    }
    return keep(selected_, handler, token);
}
// The user's click. Items of the runtime's own have no handlers of the shell unless it subscribed
// to them, so picking one of those does nothing here.
void MenuItem::select() {
    for (const auto& handler : std::vector(selected_)) {
        handler->Invoke(this, nullptr);
    }
}

// Picks from the menu that context_menu opened last, taking the first item with this label. The
// result is its check mark, or none when the menu has no such item.
std::optional<bool> WebView::pick_menu_item(const std::wstring& label) {
    for (const auto& item : last_menu_) {
        auto* own = static_cast<MenuItem*>(item.Get());
        if (own->name() == label) {
            // Read before the pick, because the handler may change the mark, and the test wants
            // what the user saw.
            const bool shown_checked = own->checked;
            own->select();
            return shown_checked;
        }
    }
    return std::nullopt;
}

}  // namespace fakes
