#pragma once
// The web view and its controller, with the settings the web view hands out. Their members are
// defined by group, each in a file of its own: fakes_webview.cpp (the interfaces, settings,
// scripts and messages), fakes_navigation.cpp, fakes_resources.cpp, fakes_downloads.cpp,
// fakes_process.cpp, fakes_print.cpp, fakes_menu.cpp; fakes_controller.cpp, fakes_zoom.cpp and
// fakes_keys.cpp for the controller.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes_common.hpp"
#include "fakes_downloads.hpp"

namespace fakes {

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
    // Accelerator keys (fakes_keys.cpp).
    HRESULT STDMETHODCALLTYPE
    add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                              EventRegistrationToken* token) override;
    // A key goes down in the web view (the thread's keyboard state says which modifiers are
    // held); true when the shell took it (Handled).
    bool press_key(UINT virtual_key, bool repeat = false);

    // --- the zoom (fakes_zoom.cpp) ---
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
        bool waiting = false;  // its server has not answered yet (`slow`)
        bool answered = false;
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
    // Addresses whose server is slow: after NavigationStarting nothing more is raised for the
    // navigation until answer(id) (then ContentLoading, or the failure `network` gives), or until
    // a newer navigation overtakes it ("Navigation events for WebView2 apps": nothing between
    // NavigationStarting and ContentLoading while the document is on its way).
    std::function<bool(const std::wstring&)> slow;
    void answer(UINT64 id);
    // When a newer navigation overtakes a waiting one, the reference does not say whether the
    // older one's NavigationCompleted (OPERATION_CANCELED, WebView2Feedback #1517: cancelled
    // navigations complete too) comes before or after the newer one's NavigationStarting.
    enum class OvertakeOrder { OlderCompletesFirst, NewerStartsFirst };
    static inline OvertakeOrder overtake_order = OvertakeOrder::OlderCompletesFirst;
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

    // --- printing (fakes_print.cpp) -------------------------------------------------------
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

}  // namespace fakes
