#pragma once
// State of the win32 backend behind App::Impl::backend, shared by the application, window and
// web view code.

#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "com.hpp"

namespace shell {
class CommandBridge;
}

namespace shell::win32 {

struct Backend;

// A print asked for by the page (its window.print(), or Ctrl+P): the page's document as it stood
// then, and what the window's print hook chose for it.
struct PrintJob {
    std::string address;
    std::string title;
    std::string html;
    PrintChoice choice;
};

// One top-level window and the web view that fills it.
struct WindowRecord {
    Backend* backend = nullptr;
    std::string label;
    HWND hwnd = nullptr;
    std::optional<LogicalSize> min_inner_size;
    NavigationHook navigation;
    NewWindowHook new_window;
    PermissionHook permission;
    NoticeHook notice;  // the application's log, for what the shell did on its own
    // The address of the last main-frame navigation the navigation hook let through. For a
    // scheme of another program the runtime raises LaunchingExternalUriScheme only after such
    // a NavigationStarting: that launch was decided already and is not put to the hook again.
    std::wstring allowed_navigation;
    DownloadHook download;
    DownloadDoneHook download_done;
    PageProblemHook page_problem;
    LoadFailedHook load_failed;
    // Printing (print_win32.cpp): the hooks, and the origin whose top document may print
    // through the host (the start address's).
    PrintHook print;
    PrintDoneHook print_done;
    std::string origin;
    // The prints asked for, oldest first; the first is being printed while `print_busy`, from
    // its copy in `print_copy`, a web view of its own, hidden unless it shows the print dialog
    // (`print_copy_loaded` once the copy is in it). A copy whose dialog has closed is kept in
    // `print_kept` a while, for the job the dialog handed over, then closed.
    std::deque<PrintJob> prints;
    bool print_busy = false;
    ComPtr<ICoreWebView2Controller> print_copy;
    bool print_copy_loaded = false;
    std::vector<ComPtr<ICoreWebView2Controller>> print_kept;
    std::vector<MenuCheck> menu_checks;  // the context menu's own check items
    // The page's zoom and its bounds (zoom_win32.cpp); the factor outlives a replaced web view.
    std::optional<ZoomPolicy> zoom;
    double zoom_factor = 1.0;
    // A main-frame navigation has its document (ContentLoading) and has not completed: a zoom
    // change now is the runtime's own, the zoom it remembers for the site.
    bool zoom_from_navigation = false;
    std::string session_end_reason;
    SessionEndHook session_end;
    bool holding_session_end = false;  // ShutdownBlockReasonCreate succeeded for this window
    std::string start_address;         // loaded once the web view exists
    // The page's address as last known, for while no web view is there to ask.
    std::string last_address;

    // A web view replaces the one before it (its browser process ended, or its page's process
    // was ended on purpose): every handler of the old one carries the generation it was made
    // in and does nothing once that has passed.
    unsigned generation = 0;
    bool replacing = false;           // the new web view is on its way
    bool report_browser_end = false;  // and the page-problem hook hears of it once it is here
    ProcessEnd browser_end_reason = ProcessEnd::Unknown;  // what the hook then hears
    // The environment's browser process has ended and released everything it held, the data
    // folder included (its BrowserProcessExited came): a new one may be made on that folder.
    bool environment_released = false;
    // A new web view after the browser process ended, while it cannot be had: since when it is
    // tried (GetTickCount64), the next wait between tries, and the panel shown in place of the
    // page once that has lasted too long.
    std::optional<unsigned long long> restarting_since;
    unsigned restart_wait_ms = 0;
    HWND engine_down_panel = nullptr;
    // What the page was asked to show while no web view was there: done once one is.
    struct PendingPage {
        std::string address;
        std::optional<std::string> html;  // an error page in place of `address`
    };
    std::optional<PendingPage> pending;

    // The page stopped responding (RENDER_PROCESS_UNRESPONSIVE, which repeats while it lasts);
    // `episode` counts the times it did, so that a late sign of life from an earlier time
    // does not end this one.
    bool unresponsive = false;
    unsigned episode = 0;
    // The page was drawn again (redraw_win32.cpp) and has not yet answered the check sent with
    // it; `redraw_round` tells a late answer to an earlier check from this one's.
    bool redraw_unanswered = false;
    unsigned redraw_round = 0;
    bool minimised = false;  // the last WM_SIZE said so

    // An error page waiting to be served once, in place of `address`'s document.
    std::wstring error_address;
    std::string error_html;
    // The address each main-frame navigation of this web view went to, by its id, until it
    // completes (NavigationCompleted does not carry it).
    std::map<UINT64, std::string> navigation_targets;
    // The navigation that brings our error page, whose completion gives the page the focus.
    std::optional<UINT64> error_navigation;
    // A main-frame navigation whose answer is a file becomes a download and completes as
    // aborted, with DownloadStarting before or after that completion: the ones whose download
    // started first, and a completion as aborted held back for a moment in case its download
    // is still to come (error_pages_win32.cpp).
    std::set<UINT64> became_download;
    struct HeldFailure {
        UINT64 navigation = 0;
        LoadFailure failure;
    };
    std::optional<HeldFailure> held_failure;

    // Work given to Page::after, by its timer's id on this window.
    std::map<UINT_PTR, std::function<void(Page&)>> timers;
    UINT_PTR next_timer = 1;
    HICON big_icon = nullptr;  // owned; set only when the executable has no icon
    HICON small_icon = nullptr;

    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
    bool closing = false;  // once set, a web view that arrives late is closed at once

    // Closes the web view in the order WebView2 asks for: the controller first, then every
    // reference is let go. Safe to call more than once.
    void close_webview();
    // Lets go of the web view in the same order while the window stays, for one to replace it.
    void drop_webview();
    // Sizes the web view to the window's client area.
    void fit_webview() const;
    // Gives the page the keyboard focus (MoveFocus) when this window is the active one, so that
    // what is typed, a barcode scanner's keys included, reaches the page and not the window.
    void focus_webview() const;
};

struct Backend {
    App* app = nullptr;
    // Top-level windows that have not been destroyed yet, in creation order.
    std::vector<std::unique_ptr<WindowRecord>> windows;
    // While the loop runs: where run events go, and whether the exit event went out already.
    RunCallback* on_event = nullptr;
    bool loop_running = false;
    bool exit_delivered = false;
    bool session_ended = false;  // WM_ENDSESSION's work has been done (session_end_win32.cpp)
    // What the loop ends with once the last window has gone: FATAL_EXIT_STATUS after a window
    // whose web view could not be made.
    int exit_status = 0;
    // How long a window tries to get a new web view after its browser process ended before it
    // shows its panel with the button to try again.
    unsigned long long restart_patience_ms = 30000;
    // The WebView2 environment started ahead of the first window (prepare_web_engine) and
    // shared by every window; the browser process starts with it, so it can come up while the
    // caller is still busy. Windows built while it is on its way wait for it.
    enum class SharedEnvironment { NotStarted, Pending, Ready, Failed };
    SharedEnvironment shared_state = SharedEnvironment::NotStarted;
    ComPtr<ICoreWebView2Environment> shared_environment;
    std::vector<HWND> waiting_for_environment;
    // Requests to bring the first window to the front (App::bring_to_front), which come from
    // other threads: posted to that window, or kept until it exists (front_win32.cpp).
    struct FrontRequest {
        std::mutex mutex;
        HWND target = nullptr;
        bool pending = false;
    } front;
    // Created with the first web view.
    std::shared_ptr<CommandBridge> bridge;
    std::shared_ptr<void> host;

    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    ~Backend();

    WindowRecord* find(std::string_view label) const;
    WindowRecord* find(HWND hwnd) const;
    // Called from WM_NCDESTROY; the last window ends the loop.
    void window_gone(HWND hwnd);
    // Closes every web view and destroys every window that is left, in creation order.
    void close_all_windows();
    // The exit event, at most once per run.
    void deliver_exit();
    // The session is ending: the system ends the process once this returns, so the web views
    // are closed, their engines' ends awaited (bounded), and then the exit path runs.
    void end_session();
};

// The system asks whether the session may end (WM_QUERYENDSESSION): the window holds the end
// with its reason, so that the system waits for WM_ENDSESSION's work (session_end_win32.cpp).
void hold_session_end(WindowRecord& record);
// The session goes on after all (WM_ENDSESSION with FALSE): every hold is let go.
void release_session_end(Backend& backend);

// The window a web view's handler belongs to, if both it and its application are still there
// and it is not closing (webview_win32.cpp).
WindowRecord* live_record(const std::weak_ptr<void>& backend, HWND hwnd);
// The same, for a handler subscribed on the window's present web view: a callable that gives the
// record only while the window still has that web view (its generation), else nullptr, so an
// event from a web view since replaced changes nothing.
inline auto record_of_this_webview(const std::weak_ptr<void>& backend, const WindowRecord& record) {
    return [backend, hwnd = record.hwnd, generation = record.generation]() -> WindowRecord* {
        WindowRecord* live = live_record(backend, hwnd);
        return live != nullptr && live->generation == generation ? live : nullptr;
    };
}

// Posted to the first window to bring it to the front.
inline constexpr UINT WM_BRING_TO_FRONT = WM_APP + 0x20;
// Restores the window if minimised, then raises and focuses it.
void bring_window_to_front(HWND hwnd);
// A window has been shown: the first one becomes the target of such requests, and serves the
// one made before it existed. And one is going away.
void front_window_shown(Backend& backend, HWND hwnd);
void front_window_gone(Backend& backend, HWND hwnd);
// Where WebView2 keeps the pages' data: <LocalAppData>\<name>\WebView2, or the same under the
// roaming folder the data folder uses (APPDATA) when the LocalAppData look-up failed; never a
// temporary folder. Fails with a text when neither gives an absolute path.
std::expected<std::wstring, std::string> web_data_folder(
    const std::string& name, const std::expected<std::filesystem::path, std::string>& local,
    const std::optional<std::filesystem::path>& roaming);
// The same for this application, from the system's own answers.
std::expected<std::wstring, std::string> web_data_folder(const AppConfiguration& config);

// Sets what every web view does the same way, before its first navigation: no developer tools,
// status bubble, swipe navigation or form and password saving; the browser's keys (reload,
// print, zoom, back and forward) and its context menu stay, the menu without the items that
// open, save or inspect. A setting the installed runtime does not know is left as it is.
// `own_error_pages`: the window shows error pages of its own, so the engine's built-in one is off.
HRESULT apply_web_view_policy(ICoreWebView2* webview, bool own_error_pages);

// Takes out of the web view's context menu every item that opens, saves, prints or inspects
// (editing, spelling and Reload stay), and hooks that filter to the window's web view.
// A failure to subscribe is returned: the window is not to be used with the full menu.
void filter_context_menu(ICoreWebView2ContextMenuItemCollection* items);
HRESULT wire_context_menu(WindowRecord& record);

// A line for the application's log through the window's notice hook, when it has one.
void tell(const WindowRecord& record, const std::string& line);

// Puts the web view's downloads to the window's download hooks, when it has them.
void wire_downloads(const std::weak_ptr<void>& alive, WindowRecord& record);

// The window class's procedure.
LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Starts creating the WebView2 environment that the windows built afterwards share.
void start_shared_environment(App& app, Backend& backend);
// Lets go of the shared environment; before the apartment is left.
void release_shared_environment(Backend& backend);

// Starts creating the web view of a freshly created window; the rest happens in handlers.
void start_webview(App& app, WindowRecord& record);
// A web view for the window on `environment`, or on an environment of its own; then wired, and
// either loading the start address or, when it replaces another, finishing that.
void create_controller(App& app, WindowRecord& record, ICoreWebView2Environment* environment);
void create_own_environment(App& app, WindowRecord& record);
// Adds or removes the web view's WebResourceRequested filter for `pattern`: for the given
// request sources where the runtime tells them apart (ICoreWebView2_22), else for all of them.
enum class FilterChange { Add, Remove };
HRESULT change_resource_filter(ICoreWebView2* webview, FilterChange change,
                               const std::wstring& pattern,
                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                               COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS sources);

// The page of a window as the page hooks see it (page_win32.cpp): valid for the call it is
// made for.
class WindowPage final : public Page {
  public:
    explicit WindowPage(WindowRecord& record) : record_(record) {}
    std::string address() const override;
    bool can_go_back() const override;
    bool responsive() const override;
    void load(const url::Url& address) override;
    void show_error_page(const std::string& html, const url::Url& address) override;
    void end_process() override;
    void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) override;

  private:
    WindowRecord& record_;
};
// Runs the work of one of the window's Page::after timers (WM_TIMER).
void run_page_timer(WindowRecord& record, UINT_PTR id);

// Engine failures (recovery_win32.cpp): ProcessFailed of the web view to the page-problem hook,
// a new web view when the browser process ends, and an environment whose browser process ends
// before its windows have their web views.
void wire_recovery(const std::weak_ptr<void>& alive, WindowRecord& record);
// Watches the environment's BrowserProcessExited; a failure to subscribe comes back.
HRESULT watch_browser_process(const std::weak_ptr<void>& alive,
                              ICoreWebView2Environment* environment);
// The line for the log when that failed.
std::string browser_watch_failed_text(HRESULT hr);
// Closes the window's web view and makes another with the same settings, handlers and policy:
// on a new environment, or on the same one. `report`: the page-problem hook hears of it once
// the new one exists. Until it does the window is restarting: a failure to make it is tried
// again (restart_failed), never the end of the program.
void replace_webview(WindowRecord& record, bool new_environment, bool report);
// The new web view is wired: tells the hook when asked to, then does what was asked meanwhile.
void webview_replaced(WindowRecord& record);
// Making the new web view after a browser-process end failed (`what`, `hr`): tried again after
// a wait that grows, and after Backend::restart_patience_ms the window shows a panel with a button
// to try again instead. False when the window was not restarting: the caller gives up.
bool restart_failed(WindowRecord& record, const std::string& what, HRESULT hr);
// The timer of the next try (WM_TIMER with RESTART_TIMER), and the panel's button.
inline constexpr UINT_PTR RESTART_TIMER = 0x5245;
inline constexpr int RETRY_BUTTON = 0x5246;
void restart_now(WindowRecord& record);
// Lays the panel out over the window's client area.
void fit_engine_down_panel(const WindowRecord& record);

// Asks the engine to draw the page again after something that can leave it blank (the machine
// woke, the window was restored, the GPU process ended), then checks that the page answers and
// tells the page-problem hook (redraw_win32.cpp).
void redraw_page(WindowRecord& record, RedrawCause cause, std::optional<int> exit_code = {});

// The page's zoom (zoom_win32.cpp): put before the first navigation, the user's changes held
// within the window's bounds and reported, Ctrl+0 back to 100 %, put again after each navigation.
void wire_zoom(const std::weak_ptr<void>& alive, WindowRecord& record);

// Failed loads and our own error pages (error_pages_win32.cpp).
void wire_load_failures(const std::weak_ptr<void>& alive, WindowRecord& record);
// Navigates to `address`, whose document is answered once with `html`.
void navigate_to_error_page(WindowRecord& record, const std::string& html,
                            const std::string& address);
// Forgets an error page not served yet, so that the next request goes to the server.
void drop_error_page(WindowRecord& record);

// The command bridge of the backend, made on first use.
CommandBridge& command_bridge(App& app, Backend& backend);

// Physical size of a logical one at a DPI, rounded to whole pixels.
int physical(double logical, UINT dpi);

}  // namespace shell::win32
