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
#include <optional>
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

    std::map<std::string, bool> values;

  private:
    HRESULT put(const std::string& name, BOOL value) {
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
    // Moves to a final state and tells whoever listens.
    void end(COREWEBVIEW2_DOWNLOAD_STATE state, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason =
                                                    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE);

  private:
    std::wstring uri_;
    COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason_ = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    std::vector<ComPtr<ICoreWebView2StateChangedEventHandler>> state_changed_;
};

class Environment;

class Controller final : public ComObject<ICoreWebView2ControllerStub> {
  public:
    Controller(HWND parent, ComPtr<WebView> webview);

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
    HRESULT STDMETHODCALLTYPE Close() override;

    // --- the zoom ---
    // A factor put by the host holds for every later page (ZoomFactor); one the user sets with
    // the keys or the wheel raises ZoomFactorChanged (user_zoom).
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override;
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override;
    HRESULT STDMETHODCALLTYPE
    add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                          EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE
    add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                              EventRegistrationToken* token) override;
    void user_zoom(double factor);
    // A key pressed in the page, put to AcceleratorKeyPressed; true when the host handled it.
    bool press_accelerator(UINT virtual_key);
    double zoom = 1.0;
    std::vector<double> zoom_puts;  // every factor the shell put, in order

    HWND parent;
    ComPtr<WebView> webview;
    Environment* home = nullptr;  // the environment that made it, which outlives it
    // Every MoveFocus the shell asked for, in order.
    std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
    std::optional<RECT> bounds;
    bool visible = false;
    int closed = 0;
    bool parent_alive_at_close = false;
    // What the web view had been told to load when the controller was closed.
    std::vector<std::wstring> navigations_at_close;

  private:
    std::vector<ComPtr<ICoreWebView2ZoomFactorChangedEventHandler>> zoom_changed_;
    std::vector<ComPtr<ICoreWebView2AcceleratorKeyPressedEventHandler>> accelerator_;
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
    // subscriptions ("NavigationStarting", "NewWindowRequested", …) that fail with E_FAIL.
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
    // A context menu with these items (WebView2's names; "-" a separator): the names left.
    std::vector<std::wstring> context_menu(const std::vector<std::wstring>& names);
    // A process of the web view failed. `reason`: what ICoreWebView2ProcessFailedEventArgs2
    // says; none for a runtime whose event arguments lack that interface.
    void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON> reason = std::nullopt);
    // The main-frame navigation `id` ended. `http_status`: what
    // ICoreWebView2NavigationCompletedEventArgs2 says (0: no HTTP answer).
    void complete_navigation(
        UINT64 id, bool success,
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
        int http_status = 0);
    // The page runs the oldest `count` scripts not run yet: their completions come back, with
    // `hr`.
    void run_scripts(HRESULT hr = S_OK, std::size_t count = SIZE_MAX);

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

  private:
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
};

class Environment final : public ComObject<ICoreWebView2Environment5Stub> {
  public:
    // Answers for ICoreWebView2Environment up to the version five interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override;
    HRESULT STDMETHODCALLTYPE
    add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                             EventRegistrationToken* token) override;

    // The environment's browser process and everything it started are gone.
    void end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);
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
    int orderly_exits = 0;  // the NORMAL ends raised so far
    std::vector<ComPtr<Controller>> controllers;
    std::size_t browser_exit_handlers() const { return browser_exited_.size(); }

  private:
    std::size_t open_controllers_ = 0;
    std::size_t creating_ = 0;
    bool browser_running_ = true;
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
    std::optional<std::string> missing_runtime;     // when set, the runtime check fails with it

    shell::win32::WebView2Loader loader();
    // Delivers the held completions, in the order of their creations.
    void complete_held();
    std::size_t controller_count() const;
    Controller& only_controller() const;
    WebView& only_webview() const { return *only_controller().webview.Get(); }

  private:
    void complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                  HRESULT completion);
    std::vector<
        std::pair<ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>, HRESULT>>
        held_;
};

}  // namespace fakes
