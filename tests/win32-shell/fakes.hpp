#pragma once
// Fake WebView2 objects for the win32 shell's tests. Each implements the SDK's own interface
// (through the generated E_NOTIMPL bases), records what the shell did to it, and lets a test
// raise the events a real web view would.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "com.hpp"
#include "loader.hpp"
#include "webview2_stubs.hpp"

namespace fakes {

using shell::win32::ComPtr;

// Reference counting and QueryInterface for one SDK interface.
template <class Stub>
class ComObject : public Stub {
  public:
    using Interface = typename Stub::Interface;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    virtual ~ComObject() = default;

    // QueryInterface of an object that also answers for the older versions its interface
    // extends, as the runtime's objects do.
    HRESULT answer_with_older(REFIID riid, void** object, std::initializer_list<IID> older) {
        if (object != nullptr) {
            for (const IID& version : older) {
                if (IsEqualIID(riid, version)) {
                    *object = static_cast<Interface*>(this);
                    this->AddRef();
                    return S_OK;
                }
            }
        }
        return ComObject::QueryInterface(riid, object);
    }

  private:
    std::atomic<ULONG> count_{1};
};

template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
    ComPtr<T> object;
    object.Attach(new T(std::forward<Args>(args)...));
    return object;
}

// A copy the caller frees with CoTaskMemFree, as the SDK's getters hand out.
HRESULT co_string(const std::wstring& text, LPWSTR* out);

// --- the message loop ----------------------------------------------------------------------
// The runtime answers the host from the thread's message loop, never inside the call that asked
// (completion handlers, and the events a call sets off). `post` queues work the same way: it
// runs when the loop (the program's own, or settle() below) reaches it, each piece as a message
// of its own, so the program's messages can come in between.
void post(std::function<void()> work);
// Runs this thread's messages until no posted work is left (or `limit_ms` has passed); whether
// none is left.
bool settle(int limit_ms = 5000);
// Posted work not run yet.
std::size_t posted_work();

// What calls on a web view return once the browser process behind it has ended: the web view
// is no longer valid and must be replaced ("Process-related events in WebView2"); the page
// names no code, so the stand-in answers with the one the runtime gives a closed web view.
inline const HRESULT ENDED = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What making a web view on a data folder returns while an ended browser process still holds
// it (HRESULT_FROM_WIN32(ERROR_BUSY), 0x800700AA; WebView2Feedback #2446, #1855).
inline const HRESULT FOLDER_IN_USE = HRESULT_FROM_WIN32(ERROR_BUSY);

class WebView;

// The web view's settings, up to the version six interface, with what was put into them.
// Every put is also written to the web view's journal, so a test sees what came before the
// first navigation.
class Settings final : public ComObject<ICoreWebView2Settings6Stub> {
  public:
    explicit Settings(std::vector<std::string>& journal) : journal_(journal) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
        return put("AreDevToolsEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override {
        return put("IsStatusBarEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
        return put("AreDefaultContextMenusEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
        return put("IsZoomControlEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) override {
        return put("AreBrowserAcceleratorKeysEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL value) override {
        return put("IsPasswordAutosaveEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL value) override {
        return put("IsGeneralAutofillEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL value) override {
        return put("IsSwipeNavigationEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override {
        return put("IsBuiltInErrorPageEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override {
        return put("IsScriptEnabled", value);
    }

    std::map<std::string, bool> values;
    std::string refused;  // a setting whose put fails with E_FAIL

  private:
    HRESULT put(const std::string& name, BOOL value) {
        if (name == refused) {
            return E_FAIL;
        }
        values[name] = value != FALSE;
        journal_.push_back("put " + name);
        return S_OK;
    }
    std::vector<std::string>& journal_;
};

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

class Environment;

class Controller final : public ComObject<ICoreWebView2ControllerStub> {
  public:
    Controller(HWND parent, ComPtr<WebView> webview);

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
    HRESULT STDMETHODCALLTYPE Close() override;
    // Printing (the printing section of fakes.cpp).
    HRESULT STDMETHODCALLTYPE
    add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                              EventRegistrationToken* token) override;
    // A key goes down in the web view (the thread's keyboard state says which modifiers are
    // held); true when the shell took it (Handled).
    bool press_key(UINT virtual_key, bool repeat = false);

    // --- the zoom ---
    // A factor put by the host holds for every later page (ZoomFactor); one the user sets with
    // the keys or the wheel raises ZoomFactorChanged (user_zoom). The runtime remembers the
    // user's last zoom of each site in the profile (the environment's site_zooms), and when a
    // navigation brings a site whose remembered zoom differs, it applies it and raises
    // ZoomFactorChanged right after ContentLoading (ICoreWebView2Controller ZoomFactorChanged).
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override;
    HRESULT STDMETHODCALLTYPE
    add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                          EventRegistrationToken* token) override;
    void user_zoom(double factor);
    void site_zoom_after_content_loading(const std::wstring& uri);
    double zoom = 1.0;
    std::vector<double> zoom_puts;  // every factor the shell put, in order

    HWND parent;
    ComPtr<WebView> webview;
    Environment* home = nullptr;  // the environment that made it, which outlives it
    // Every MoveFocus the shell asked for, in order.
    std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
    std::optional<RECT> bounds;
    bool visible = false;
    // What the shell told it about drawing, in order: "IsVisible 0", "IsVisible 1", "Bounds",
    // "NotifyParentWindowPositionChanged".
    std::vector<std::string> drawing;
    int closed = 0;
    bool parent_alive_at_close = false;
    // What the web view had been told to load when the controller was closed.
    std::vector<std::wstring> navigations_at_close;
    std::vector<ComPtr<ICoreWebView2AcceleratorKeyPressedEventHandler>> accelerator_key_pressed;

  private:
    ~Controller() override;
    std::vector<ComPtr<ICoreWebView2ZoomFactorChangedEventHandler>> zoom_changed_;
};

class WebView final : public ComObject<ICoreWebView2_22Stub> {
  public:
    // Answers for every interface of the chain up to ICoreWebView2_<newest>, as a runtime of
    // that age would.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(
        ICoreWebView2DownloadStartingEventHandler* handler, EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                             EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE Reload() override;
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                                EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override;
    HRESULT STDMETHODCALLTYPE
    add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                             EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
    HRESULT STDMETHODCALLTYPE
    add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
    HRESULT STDMETHODCALLTYPE
    add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_LaunchingExternalUriScheme(ICoreWebView2LaunchingExternalUriSchemeEventHandler* handler,
                                   EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
        *value = can_go_back ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;

    // For every web view made from now on: the newest interface it answers for, and the
    // subscriptions ("NavigationStarting", "NewWindowRequested", …), "Settings" (get_Settings)
    // and "IsPasswordAutosaveEnabled" (its put) that fail with E_FAIL; "BrowserProcessExited"
    // for every environment's subscription.
    static inline int newest = 22;
    static inline std::vector<std::string> failing;

    // Raise the web view's events the way the real one would; each returns what the shell
    // answered through the event's arguments.
    // `unreadable`: the event's address cannot be read (get_Uri fails).
    bool main_frame_navigation_cancelled(const std::wstring& uri, bool unreadable = false);
    bool frame_navigation_cancelled(const std::wstring& uri);
    struct NewWindowAnswer {
        bool handled = false;
        bool new_window_supplied = false;
    };
    NewWindowAnswer request_new_window(const std::wstring& uri, std::optional<SIZE> size = {},
                                       bool user_initiated = true);
    // A launch of another program's scheme; true when the shell cancelled it.
    bool launch_external_scheme(const std::wstring& uri, bool user_initiated = true);
    struct PermissionAnswer {
        COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
        bool saves_in_profile = true;  // the runtime's default
    };
    PermissionAnswer request_permission(COREWEBVIEW2_PERMISSION_KIND kind, const std::wstring& uri);
    struct Resource {
        int status = 0;
        std::wstring headers;
        std::vector<std::uint8_t> body;
    };
    std::optional<Resource> request_resource(const std::wstring& uri);
    void post_message(const std::wstring& source, const std::wstring& json);
    // A download starts, WebView2 proposing `default_path`; what the shell made of it.
    struct DownloadAnswer {
        bool cancelled = false;
        bool handled = false;
        std::wstring result_path;
        ComPtr<DownloadOperation> operation;
    };
    DownloadAnswer start_download(const std::wstring& uri, const std::wstring& default_path);
    // What put_ResultFilePath answers in the downloads' DownloadStarting; the reference names
    // no code, so a test gives the one the sibling path setters name for a path they refuse
    // (E_INVALIDARG, ICoreWebView2Profile2 DefaultDownloadFolderPath).
    HRESULT result_path_error = S_OK;
    // A context menu with these items (WebView2's names; "-" a separator): the names left.
    std::vector<std::wstring> context_menu(const std::vector<std::wstring>& names);
    // A process of the web view failed. `reason`: what ICoreWebView2ProcessFailedEventArgs2
    // says; none for a runtime whose event arguments lack that interface.
    // `exit_code`: what its ExitCode says.
    void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason = std::nullopt,
                      int exit_code = 0);
    // The main-frame navigation `id` ended. `http_status`: what
    // ICoreWebView2NavigationCompletedEventArgs2 says (0: no HTTP answer).
    void complete_navigation(
        UINT64 id, bool success,
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
        int http_status = 0);
    // The page runs the oldest `count` scripts not run yet: their completions come back, with
    // `hr`.
    void run_scripts(HRESULT hr = S_OK, std::size_t count = SIZE_MAX);

    // --- navigations, as the runtime runs them -------------------------------------------
    // Navigate, Reload and the page's own navigations all go through the same posted steps:
    // NavigationStarting (with its kind) → WebResourceRequested when a filter matches →
    // ContentLoading → SourceChanged (the source changes here, at commit) →
    // NavigationCompleted. A cancelled one, or one a newer navigation overtook, completes with
    // OPERATION_CANCELED and leaves the source as it was. Another program's scheme:
    // NavigationStarting, then, only if that was let through, LaunchingExternalUriScheme, then
    // NavigationCompleted with IsSuccess false.
    struct Load {
        UINT64 id = 0;
        std::wstring uri;
        COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
        bool cancelled = false;          // by a NavigationStarting handler
        bool overtaken = false;          // by a newer navigation, before it committed
        bool launched = false;           // another program's scheme that nobody cancelled
        std::optional<Resource> served;  // a WebResourceRequested handler's answer
        std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> failed;
        bool completed = false;
        std::vector<std::string> events;  // the events raised for it, in order
    };
    std::vector<Load> loads;  // every main-frame navigation, in the order they started
    // How the network answers a document that no handler served: nothing (it loads, HTTP 200)
    // or the error a load of that address ends with. By default every address loads.
    std::function<std::optional<COREWEBVIEW2_WEB_ERROR_STATUS>(const std::wstring&)> network;
    // Addresses whose answer is a file to save (Content-Disposition: attachment), with the
    // path the runtime proposes for it. Such a navigation becomes a download: DownloadStarting,
    // and a NavigationCompleted with IsSuccess false, CONNECTION_ABORTED and no HTTP status, in
    // the order below (WebView2Feedback #5172, #4417, #2163); the page on show stays.
    std::function<std::optional<std::wstring>(const std::wstring&)> attachment;
    enum class DownloadOrder { NavigationCompletedFirst, DownloadStartingFirst };
    static inline DownloadOrder download_order = DownloadOrder::NavigationCompletedFirst;
    std::vector<DownloadAnswer> navigation_downloads;  // what the shell made of each
    // The page reloads itself (F5, Ctrl+R, location.reload()).
    void page_reload();
    // The page navigates its main frame (a link, a script).
    void page_navigate(const std::wstring& uri);
    const Load* load(UINT64 id) const;

    // The browser process ended: every call from now on fails with ENDED.
    bool ended = false;
    // Called after each main-frame ContentLoading (its controller's site zoom).
    std::function<void(const std::wstring&)> content_loaded;

    bool can_go_back = false;
    std::vector<std::wstring> scripts;  // every script the shell sent, in order
    // The id the last main_frame_navigation_cancelled gave its navigation.
    UINT64 last_navigation_id = 0;

    std::wstring source;
    std::vector<std::wstring> navigations;
    // What the shell did to the web view and its settings, in order ("Navigate", "put …").
    std::vector<std::string> journal;
    ComPtr<Settings> settings = make<Settings>(journal);
    std::vector<std::wstring> resource_filters;
    // Source kinds of each filter, in order; nullopt for the older call that takes none.
    std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>> filter_sources;
    std::vector<std::wstring> posted;              // what the shell posted to the page
    ComPtr<ICoreWebView2Environment> environment;  // makes the resource responses

    // --- printing (the printing section of fakes.cpp) ---------------------------------------
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings* settings,
                                    ICoreWebView2PrintCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND kind) override;
    std::wstring title;                          // what get_DocumentTitle answers
    std::vector<std::wstring> document_scripts;  // added at document creation, in order
    std::vector<std::wstring> printed_to;        // the printer each Print named ("" : none)
    std::vector<COREWEBVIEW2_PRINT_DIALOG_KIND> print_dialogs;  // each ShowPrintUI
    // What the Print call itself returns; a failed call never completes. The page names no
    // code: a test gives the one a web view whose browser process has ended answers (ENDED).
    HRESULT print_call_error = S_OK;
    // The document on show: what a WebResourceRequested handler served for the navigation
    // that committed last, else what a test put here (the page's script may change it at any
    // time, as a page's does after print() returns). A print draws it as it is at that moment.
    std::wstring document;
    bool printing = false;  // a Print whose completion has not come yet
    // The runtime's print preview opened by ShowPrintUI(BROWSER) or by the document's
    // window.print(), until the user closes it (close_print_dialog); a Print meanwhile fails
    // like one during a Print. `press_print`: the user pressed Print, and the job is the
    // document as it is then (the environment's `printed`, with `dialog` set).
    bool print_dialog_open = false;
    void close_print_dialog(bool press_print = false);
    // Picks the item of the last context menu shown (context_menu) with this label, as the
    // user would; how it was shown (checked or not), or none when the menu had no such item.
    std::optional<bool> pick_menu_item(const std::wstring& label);

  private:
    friend class Controller;  // its subscriptions fail by the same list
    std::vector<ComPtr<ICoreWebView2ContextMenuItem>> last_menu_;
    std::vector<ComPtr<ICoreWebView2NavigationStartingEventHandler>> navigation_starting_;
    std::vector<ComPtr<ICoreWebView2NavigationStartingEventHandler>> frame_navigation_starting_;
    std::vector<ComPtr<ICoreWebView2NewWindowRequestedEventHandler>> new_window_requested_;
    std::vector<ComPtr<ICoreWebView2WebResourceRequestedEventHandler>> resource_requested_;
    std::vector<ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> message_received_;
    std::vector<ComPtr<ICoreWebView2PermissionRequestedEventHandler>> permission_requested_;
    std::vector<ComPtr<ICoreWebView2LaunchingExternalUriSchemeEventHandler>> launching_;
    bool fails(const char* name) const;
    int newest_here_ = newest;
    std::vector<std::string> failing_here_ = failing;
    std::vector<ComPtr<ICoreWebView2DownloadStartingEventHandler>> download_starting_;
    std::vector<ComPtr<ICoreWebView2ContextMenuRequestedEventHandler>> context_menu_requested_;
    std::vector<ComPtr<ICoreWebView2ProcessFailedEventHandler>> process_failed_;
    std::vector<ComPtr<ICoreWebView2NavigationCompletedEventHandler>> navigation_completed_;
    std::vector<ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> script_completions_;
    // The completion of a script that called window.print(), due when its dialog closes.
    ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> print_script_done_;
    std::vector<ComPtr<ICoreWebView2ContentLoadingEventHandler>> content_loading_;
    std::vector<ComPtr<ICoreWebView2SourceChangedEventHandler>> source_changed_;
    UINT64 current_load_ = 0;  // the navigation that has not been overtaken
    void start_load(const std::wstring& uri, COREWEBVIEW2_NAVIGATION_KIND kind);
    void load_step(UINT64 id, int step);
    Load* find_load(UINT64 id);
    void finish_load(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status,
                     int http_status);
    void download_navigation(UINT64 id, const std::wstring& file);
    std::optional<Resource> ask_for_resource(const std::wstring& uri);
};

class Environment final : public ComObject<ICoreWebView2Environment9Stub> {
  public:
    // Answers for ICoreWebView2Environment up to the version nine interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override;
    HRESULT STDMETHODCALLTYPE
    add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                             EventRegistrationToken* token) override;

    // The environment's BrowserProcessExited, raised now (for a test that wants the event by
    // itself).
    void end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);
    // The browser process crashes, as the runtime reports it: its web views' calls fail from
    // now on, each web view's ProcessFailed (BROWSER_PROCESS_EXITED) and the environment's
    // BrowserProcessExited (FAILED) are posted in the order `order` says (the reference leaves
    // it open), and the data folder stays in use until the latter has been raised.
    enum class Order { ProcessFailedFirst, BrowserExitedFirst };
    void crash_browser(Order order);
    // Whether this environment's BrowserProcessExited has been raised since its crash.
    bool released = true;
    std::wstring folder;
    // The zoom the user last chose for each site (scheme://host:port), kept in the profile.
    std::shared_ptr<std::map<std::wstring, double>> site_zooms =
        std::make_shared<std::map<std::wstring, double>>();
    // The data folders whose ended browser process has not released them yet, shared with the
    // loader that made this environment.
    std::shared_ptr<std::set<std::wstring>> folders_in_use;
    // Delivers the controllers held back (hold_controllers), in order.
    void complete_held_controllers();

    // For every environment: whether controllers come only on complete_held_controllers(), as
    // the runtime's come later from the message loop.
    static inline bool hold_controllers = false;

    // --- the browser process's own end ---
    // Once the last web view of the environment is closed and none is being made, its browser
    // process ends by itself and BrowserProcessExited (NORMAL) comes from the message loop this
    // long afterwards, never from inside Close(); nullopt: it does not end (a hung runtime).
    static inline std::optional<UINT> browser_exit_delay_ms = 0;
    void controller_closed();
    bool browser_running() const { return browser_running_; }
    // How a web view asked of the environment while its browser process is on its way out
    // (its last web view closed, its BrowserProcessExited not raised yet) is answered: refused
    // with this code, or, when none, taken and the browser process kept for it.
    static inline std::optional<HRESULT> refused_while_ending =
        HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    bool ending() const { return ending_; }
    // Windows ends the browser process in an orderly way while web views still use it (it does
    // so when asked whether the session may end): their calls fail from now on, and only the
    // environment's BrowserProcessExited (NORMAL) says so, from the message loop.
    void end_browser_under_webviews();
    int orderly_exits = 0;  // the NORMAL ends raised so far
    std::vector<ComPtr<Controller>> controllers;
    std::size_t browser_exit_handlers() const { return browser_exited_.size(); }
    // Printing (the printing section of fakes.cpp).
    HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) override;
    // What CreatePrintSettings returns, and what put_PrinterName on the settings it
    // makes returns (ICoreWebView2Environment6, ICoreWebView2PrintSettings2: no code named, a
    // test gives one).
    HRESULT print_settings_error = S_OK;
    HRESULT printer_name_error = S_OK;
    // What Print on any of its web views returns, for a test that cannot reach the web view
    // before it is made (the host's own, for a copy of the page); a failed call never completes.
    HRESULT print_call_error = S_OK;
    // The newest ICoreWebView2Environment<n> environments made from now on answer for
    // (ICoreWebView2Environment5 brings BrowserProcessExited).
    static inline int newest = 9;
    // Every Print on a web view of this environment, in the order called: the printer it
    // named and the document it drew (the web view's at the call).
    struct Printed {
        std::wstring printer;
        std::wstring document;
        WebView* webview;
        bool dialog = false;  // printed from the print dialog, by the user's Print
    };
    std::vector<Printed> printed;
    // How the next prints on its web views complete, and after how long (a print takes the
    // time the printing system needs; 0: as soon as the loop gets to it).
    HRESULT print_error = S_OK;
    COREWEBVIEW2_PRINT_STATUS print_status = COREWEBVIEW2_PRINT_STATUS_SUCCEEDED;
    UINT print_ms = 0;
    HRESULT STDMETHODCALLTYPE CreateContextMenuItem(LPCWSTR label, IStream* icon,
                                                    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind,
                                                    ICoreWebView2ContextMenuItem** item) override;

  private:
    std::size_t open_controllers_ = 0;
    std::size_t creating_ = 0;
    bool browser_running_ = true;
    bool ending_ = false;
    std::vector<ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>> browser_exited_;
    std::vector<std::pair<ComPtr<Controller>,
                          ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>>>
        held_;
};

// Runs `work` from the message loop after `delay_ms` (0: as soon as the loop gets to it), as the
// runtime's completions and events come; never inside the call that caused it.
void later(UINT delay_ms, std::function<void()> work);

// A loader whose environments are the fake above, a new one for each creation. Records the
// data folders it was asked for.
struct Loader {
    // How the loader answers one creation: what the call returns, what its completion reports,
    // and whether that completion is held back until complete_held(), as the runtime's comes
    // later from the message loop. Creations past the list succeed at once.
    struct Answer {
        HRESULT call = S_OK;
        HRESULT completion = S_OK;
        bool held = false;
    };
    std::deque<Answer> answers;
    std::vector<std::wstring> data_folders;
    std::vector<ComPtr<Environment>> environments;  // the ones handed out, in order
    // Every creation's outcome, in order (FOLDER_IN_USE while an ended browser process holds
    // the folder).
    std::vector<HRESULT> outcomes;
    std::shared_ptr<std::set<std::wstring>> folders_in_use =
        std::make_shared<std::set<std::wstring>>();
    // The profile's remembered zoom of each site, for every environment on it.
    std::shared_ptr<std::map<std::wstring, double>> site_zooms =
        std::make_shared<std::map<std::wstring, double>>();
    std::optional<std::string> missing_runtime;  // when set, the runtime check fails with it

    shell::win32::WebView2Loader loader();
    // Delivers the held completions, in the order of their creations.
    void complete_held();
    std::size_t controller_count() const;
    Controller& only_controller() const;
    WebView& only_webview() const { return *only_controller().webview.Get(); }

  private:
    void complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                  HRESULT completion, const std::wstring& folder);
    struct Held {
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler;
        HRESULT completion;
        std::wstring folder;
    };
    std::vector<Held> held_;
};

// --- printing --------------------------------------------------------------------------------

// Print settings as CreatePrintSettings makes them: empty printer name (the default printer).
class PrintSettings final : public ComObject<ICoreWebView2PrintSettings2Stub> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE put_PrinterName(LPCWSTR name) override {
        if (FAILED(printer_name_error)) {
            return printer_name_error;
        }
        printer_name = name != nullptr ? name : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PrinterName(LPWSTR* name) override {
        return co_string(printer_name, name);
    }
    HRESULT STDMETHODCALLTYPE put_MediaSize(COREWEBVIEW2_PRINT_MEDIA_SIZE value) override {
        media_size = value;
        return S_OK;
    }
    std::wstring printer_name;
    HRESULT printer_name_error = S_OK;
    COREWEBVIEW2_PRINT_MEDIA_SIZE media_size = COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT;
};

// Puts back every switch that holds for all the stand-in's objects (the static ones) as a test
// found it.
inline void reset_switches() {
    Environment::hold_controllers = false;
    Environment::browser_exit_delay_ms = 0;
    Environment::refused_while_ending = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    Environment::newest = 9;
    WebView::newest = 22;
    WebView::failing.clear();
    WebView::download_order = WebView::DownloadOrder::NavigationCompletedFirst;
}

}  // namespace fakes
