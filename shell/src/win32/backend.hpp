#pragma once
// State of the win32 backend behind App::Impl::backend, shared by the application, window and
// web view code.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "../feature.hpp"
#include "com.hpp"

namespace shell {
class CommandBridge;
}

namespace shell::win32 {

struct Backend;
// The children the application watches (process_watch_win32.cpp).
struct ProcessWatches;

// One top-level window and the web view that fills it. What one concern alone keeps between
// events lives in that concern's slot (`slots`); what follows is the window's as a whole.
struct WindowRecord {
    Backend* backend = nullptr;
    std::string label;
    HWND hwnd = nullptr;
    std::optional<LogicalSize> min_inner_size;
    // The window's client, and the handler it gave for each concern when the window was made
    // (nullptr: the engine's default); the record keeps the client, and so them, alive.
    std::shared_ptr<WindowClient> client;
    NavigationHandler* navigation = nullptr;
    DownloadHandler* downloads = nullptr;
    PageHandler* page = nullptr;
    PrintHandler* print = nullptr;
    ZoomHandler* zoom = nullptr;
    MenuHandler* menu = nullptr;
    PlacementHandler* placement = nullptr;
    LoadingHandler* loading = nullptr;
    FeatureSlots slots;
    std::string start_address;  // loaded once the web view exists
    // The page's address as last known, for while no web view is there to ask.
    std::string last_address;

    // A web view replaces the one before it (its browser process ended, or its page's process
    // was ended on purpose): every handler of the old one carries the generation it was made
    // in and does nothing once that has passed.
    unsigned generation = 0;
    bool replacing = false;           // the new web view is on its way
    bool report_browser_end = false;  // and the page handler hears of it once it is here
    ProcessEnd browser_end_reason = ProcessEnd::Unknown;  // what the handler then hears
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

    bool minimised = false;  // the last WM_SIZE said so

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
    bool session_ended = false;  // WM_ENDSESSION's work has been done (session_win32.cpp)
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
    // Made by the first App::watch_process; its waits end with the backend.
    std::shared_ptr<ProcessWatches> process_watches;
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
// with the application's reason, so that the system waits for WM_ENDSESSION's work
// (session_win32.cpp); each step goes out as a run event.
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

// The weak handle that handlers of this window's web view hold on its application.
std::weak_ptr<void> backend_handle(const WindowRecord& record);
inline auto record_of_this_webview(const WindowRecord& record) {
    return record_of_this_webview(backend_handle(record), record);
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

// The window's concerns, each attached to every web view the window gets from one table
// (webview_win32.cpp), in this order: a required one that cannot attach means the web view is
// not used; an optional one's failure is logged, one line per "\n"-separated line, and the
// window goes on without it. Each keeps its state in a slot of its own on the record.
using WindowFeature = Feature<WindowRecord>;
extern const WindowFeature settings_feature;    // settings_win32.cpp
extern const WindowFeature navigation_feature;  // navigation_win32.cpp
extern const WindowFeature menu_feature;        // menu_win32.cpp
extern const WindowFeature print_feature;       // print_win32.cpp
extern const WindowFeature downloads_feature;   // downloads_win32.cpp
extern const WindowFeature page_feature;        // page_win32.cpp
extern const WindowFeature zoom_feature;        // zoom_win32.cpp
extern const WindowFeature keys_feature;        // keys_win32.cpp
extern const WindowFeature loading_feature;     // loading_win32.cpp: the progress line

// A failure of a required feature: the whole text the user is shown.
std::string webview_failure(const std::string& what, HRESULT hr);
// The lines an optional feature could not attach with, one per failed subscription.
class FailedLines {
  public:
    void add(const std::string& line) { lines_ += (lines_.empty() ? "" : "\n") + line; }
    std::expected<void, std::string> result() const {
        if (lines_.empty()) {
            return {};
        }
        return std::unexpected(lines_);
    }

  private:
    std::string lines_;
};

// Sets what every web view does the same way, before its first navigation: no developer tools,
// status bubble, swipe navigation or form and password saving; the browser's keys (reload,
// print, zoom, back and forward) and its context menu stay, the menu without the items that
// open, save or inspect. A setting the installed runtime does not know is left as it is.
// `own_error_pages`: the window shows error pages of its own, so the engine's built-in one is off.
HRESULT apply_web_view_policy(ICoreWebView2* webview, bool own_error_pages);

// Takes out of the web view's context menu every item that opens, saves, prints or inspects
// (editing, spelling and Reload stay).
void filter_context_menu(ICoreWebView2ContextMenuItemCollection* items);

// A line for the application's log, about this window (App::Impl::tell).
void tell(const WindowRecord& record, const std::string& line);

// Posted to a window: runs the std::function<void()> in LPARAM (owned) and frees it.
inline constexpr UINT WM_SHELL_AFTER_EVENT = WM_APP + 0x51;

// Marks the web view event of a window being handled on this thread, so that work handed to
// shell::after_current_event meanwhile is posted to that window and runs once it returns
// (webview_win32.cpp).
class EventScope {
  public:
    explicit EventScope(HWND hwnd);
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

  private:
    HWND previous_;
};

// Posts `work` to the window, to run from its loop; runs it now when that fails.
void post_to_window(HWND hwnd, std::function<void()> work);
// Runs the work carried by a WM_SHELL_AFTER_EVENT message.
void run_posted(LPARAM lparam);

// The keys the window takes for itself (keys_win32.cpp dispatches them): Ctrl+P to the print
// handler (print_win32.cpp), Ctrl+0 back to 100 % (zoom_win32.cpp). Each is called for a key
// going down with Ctrl alone held.
void print_key(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args);
void zoom_reset_key(WindowRecord& record, ICoreWebView2AcceleratorKeyPressedEventArgs* args);

// The window's state (placement_win32.cpp). open_placement: as the placement handler says, on a
// window made but not shown yet; gives the command to show it with. Full screen is a borderless
// window over its monitor, for the command bridge and F11. full_screen_key: F11 put to the
// handler; false when the key is left to the page. report_placement: the window's state to the
// handler, once (the window closed or destroyed, or the session ending).
int open_placement(WindowRecord& record);
bool is_full_screen(const WindowRecord& record);
void set_full_screen(WindowRecord& record, bool on);
bool full_screen_key(WindowRecord& record);
void report_placement(WindowRecord& record);

// Whether a page's web message is the print script's (then it is not the bridge's); a print
// from the window's own origin is done once the event has returned (print_win32.cpp).
bool take_print_message(WindowRecord& record, std::wstring_view message, std::wstring_view source);
// A print's copy goes with the web view it was taken from; the prints still asked for wait for
// the next one.
void drop_print_copies(WindowRecord& record);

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

// The page of a window as its page handler sees it (page_win32.cpp): valid for the call it is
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

// A new web view when the browser process ends, and an environment whose browser process ends
// before its windows have their web views (page_recovery_win32.cpp).
// Watches the environment's BrowserProcessExited; a failure to subscribe comes back.
HRESULT watch_browser_process(const std::weak_ptr<void>& alive,
                              ICoreWebView2Environment* environment);
// The line for the log when that failed.
std::string browser_watch_failed_text(HRESULT hr);
// Closes the window's web view and makes another with the same settings, handlers and policy:
// on a new environment, or on the same one. `report`: the page handler hears of it once the new
// one exists. Until it does the window is restarting: a failure to make it is tried again
// (restart_failed), never the end of the program.
void replace_webview(WindowRecord& record, bool new_environment, bool report);
// The new web view is wired: tells the handler when asked to, then does what was asked meanwhile.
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
// Lays the progress line out across the window's client area again, when it shows
// (loading_win32.cpp).
void fit_progress_line(WindowRecord& record);

// Asks the engine to draw the page again after something that can leave it blank (the machine
// woke, the window was restored, the GPU process ended), then checks that the page answers and
// tells the page handler (page_redraw_win32.cpp).
void redraw_page(WindowRecord& record, RedrawCause cause, std::optional<int> exit_code = {});

// The command bridge of the backend, made on first use.
CommandBridge& command_bridge(App& app, Backend& backend);

// Physical size of a logical one at a DPI, rounded to whole pixels.
int physical(double logical, UINT dpi);

}  // namespace shell::win32
