#pragma once
// Our desktop shell: an application built from a configuration, an event loop with a one-time
// setup hook and run events, a state registry keyed by type, the primary monitor, and a window
// builder whose web view reports navigations and new-window requests to hooks.
//
// The same API has several backends, chosen at link time: gtk (GTK 3 + WebKitGTK) for the real
// program and headless for tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <shell/config.hpp>
#include <url/url.hpp>

namespace shell {

enum class RunEvent {
    Ready,  // the setup hook has returned successfully and the loop is about to run
    Exit,   // the loop has ended; delivered once, last
};

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunCallback = std::function<void(App&, RunEvent)>;

// One value per type; the first value registered for a type stays.
class StateRegistry {
  public:
    // Returns false (and discards `value`) when a value of this type is already registered.
    template <class T>
    bool manage(std::unique_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)),
                                                  std::shared_ptr<void>(std::move(value)));
        return inserted;
    }

    template <class T>
    T* state() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct Monitor {
    std::string name;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    std::int32_t work_x = 0, work_y = 0;
    std::uint32_t work_width = 0, work_height = 0;  // physical pixels
    double scale_factor = 1.0;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

enum class NewWindowResponse { Allow, Supply, Deny };

struct WindowFeatures {
    std::optional<LogicalSize> size;
    bool menubar = true, toolbar = true, statusbar = true, scrollbars = true, resizable = true;
    // Whether the user's own action (a click, a key) started the request, in the engine's
    // judgement; false for a script that opens a window on its own.
    bool user_initiated = true;
};

// A page's request for something beyond showing itself: the user's position, notifications,
// reading the clipboard, camera, microphone and the like.
struct PermissionRequest {
    std::string kind;    // the engine's name for it, in English ("geolocation", "notifications")
    std::string origin;  // who asked, as the engine says; may be empty
};

using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&, const WindowFeatures&)>;
// True grants the request for this once; nothing is remembered either way. Without a hook
// every request is refused.
using PermissionHook = std::function<bool(const PermissionRequest&)>;
// A line for the application's log, in Spanish, about something the shell did on its own.
using NoticeHook = std::function<void(const std::string&)>;

// A file that a page of the window is about to download: a server's attachment, a file the page
// made itself (blob: or data: with a download attribute), or a type the web view cannot show.
struct DownloadRequest {
    std::string source;          // the address it comes from
    std::string suggested_name;  // as the server or the page suggests it: may be empty or unsafe
};
// Where to save it: a full path, or none to refuse the download. The path is free, or holds an
// empty file the hook created to keep the name for this download (two that start together
// then never get the same one); the web view writes under a temporary name and gives the file
// that path only once it is complete, over that empty file, so a failed download never leaves
// a partial file there. The done hook hears of the failure and gives the name back.
using DownloadHook = std::function<std::optional<std::filesystem::path>(const DownloadRequest&)>;
// How a download that was given a path ended: saved there, or the reason it was not.
struct DownloadResult {
    std::filesystem::path path;
    std::optional<std::string> error;
};
// What the window shows the user about a saved file, where the web view shows nothing of its
// own: a line naming it and a button that opens its folder, for a while.
struct DownloadNotice {
    std::string text;
    std::string open_folder;  // the button's label; empty: no button
    std::chrono::seconds shown_for{8};
};
using DownloadDoneHook = std::function<std::optional<DownloadNotice>(const DownloadResult&)>;

// Why a process behind a window's page ended, as far as its engine says.
enum class ProcessEnd {
    Crashed,       // a fault in the process (or a kill from outside that the engine cannot tell)
    OutOfMemory,   // it ran out of memory, or went over the engine's own limit
    Killed,        // something outside ended it
    LaunchFailed,  // it never started
    // It ended in an orderly way while the window still showed a page from it, which nobody
    // here asked for (Windows ends the engine's processes when asked whether the session may
    // end, and the session can go on after all)
    Orderly,
    Unknown,
};

// Trouble with the processes that show a window's page, as the engine reports it.
enum class PageTrouble {
    // The process that renders the page ended. The window shows nothing useful until the page
    // is loaded again.
    ProcessEnded,
    // The engine's own main process ended (WebView2's browser process). The shell has already
    // given the window a new web view, which shows nothing until the page is loaded again.
    BrowserEnded,
    // The page stopped responding: a script that never returns, a busy machine. Reported once
    // each time it happens; Page::responsive() tells whether it has come back.
    Unresponsive,
    // Something that can leave the page blank or half drawn happened (`redraw` says what), and
    // the shell has asked the engine to draw it again. Page::responsive() is false until the
    // page has answered a check sent with this report.
    Redrawn,
};

// Why the shell asked the engine to draw the page again.
enum class RedrawCause {
    Resumed,               // the machine woke from sleep
    Restored,              // the window came back from minimised
    GraphicsProcessEnded,  // the engine's graphics (GPU) process ended (`exit_code`)
};

struct PageProblem {
    PageTrouble trouble;
    ProcessEnd reason = ProcessEnd::Unknown;      // for the two kinds that end a process
    RedrawCause redraw = RedrawCause::Resumed;    // for Redrawn
    std::optional<int> exit_code = std::nullopt;  // the ended process's, when the engine says
};

// How a main-frame load failed. Loads that were cancelled (by a newer load, by the user, or
// because the answer became a download) and those the navigation hook refused are no failure.
enum class LoadError {
    Unreachable,  // nothing answers at that address: connection refused, host unreachable
    TimedOut,     // the server took too long
    Refused,      // the engine will not load that address (a file from a web page, a scheme
                  // it does not know, a blocked address)
    Other,        // anything else the network or the engine reports
};

struct LoadFailure {
    std::string address;  // the address that failed to load
    LoadError error = LoadError::Other;
    std::string detail;  // the engine's own words, for the log; may be empty
};

// The page of one window, for the page hooks below. Used on the loop's thread only, inside a
// hook call or a callback given to after(); it is gone when the window is.
class Page {
  public:
    virtual ~Page() = default;
    // The address the window shows or is loading; empty before the first load.
    virtual std::string address() const = 0;
    // Whether the window's history holds a page before the one on show; in the load-failed
    // hook, whether it will hold one before an error page shown now (the page that was on
    // show when the load failed).
    virtual bool can_go_back() const = 0;
    // False while the page's process is not responding.
    virtual bool responsive() const = 0;
    // Loads `address` in the main frame; the navigation hook still decides.
    virtual void load(const url::Url& address) = 0;
    // Shows `html` in place of `address`'s page: the history, a reload and the page's own
    // scripts see `address` (which must be a web address), as if the server had sent `html`.
    virtual void show_error_page(const std::string& html, const url::Url& address) = 0;
    // Ends the process that renders the page, without a report to the page-problem hook; the
    // page shows nothing until it is loaded again.
    virtual void end_process() = 0;
    // Runs `work` on the loop's thread after `delay`, unless the window is gone by then.
    virtual void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) = 0;
};

// Without these hooks the engine's own defaults hold (its own error pages, nothing reloaded).
using PageProblemHook = std::function<void(Page&, const PageProblem&)>;
// Called instead of the engine's error page, which never shows: a hook that does nothing
// leaves the previous page on show.
using LoadFailedHook = std::function<void(Page&, const LoadFailure&)>;

// What a window does while the user's session ends under it (on Windows: signing out, shutting
// down, a restart for an update), step by step, for the application's log. Only the win32
// backend ends sessions this way; the others never call the hook.
enum class SessionEndStep {
    Held,            // the system asked whether the session may end: the end is held, with the
                     // window's reason shown to the user
    HoldFailed,      // the end could not be held (`detail`: the system's words)
    Cancelled,       // the session goes on after all: the hold is let go
    ClosingEngine,   // the session ends: the web view is closed so that its engine writes and
                     // lets go of the pages' data
    EngineEnded,     // the engine's processes have ended (`detail`: after how many milliseconds)
    EngineTimedOut,  // they had not ended within the bound (`detail`: the bound in milliseconds);
                     // the application ends all the same
};

struct SessionEnd {
    SessionEndStep step;
    std::string detail;
};
using SessionEndHook = std::function<void(const SessionEnd&)>;

// The page's zoom, where 1.0 is 100 %. The window shows its first page at `initial`, keeps
// the zoom across navigations, and holds it within [min, max]; Ctrl++, Ctrl+- and Ctrl+wheel
// step it, Ctrl+0 puts it back to 1.0, and each change goes to `changed` with the new factor.
struct ZoomPolicy {
    double initial = 1.0;
    double min = 0.5;
    double max = 3.0;
    std::function<void(double)> changed;
    // `factor` held within [min, max]; 1.0 for a value that is not a number.
    double held(double factor) const;
};

// A print the window's page asked for: its top frame's window.print(), or Ctrl+P.
struct PrintRequest {
    std::string address;  // the page's address
    std::string title;    // the page's title; may be empty
};
// How the shell goes on with it: the print dialog (the engine's usual way), or straight to a
// printer without any dialog, with that printer's own paper and margins.
struct PrintChoice {
    bool direct = false;
    std::string printer;  // for a direct print; empty: the system's default printer
};
using PrintHook = std::function<PrintChoice(const PrintRequest&)>;

// Why a direct print did not happen. The shell then shows the print dialog for the same page.
enum class PrintFailure {
    NoSuchPrinter,     // no printer of the name asked for
    NoDefaultPrinter,  // none was named and the system has no default printer
    Engine,            // the engine or the printing system reported a failure
};
// How a direct print ended.
struct PrintResult {
    std::string printer;  // the name asked for, else the default printer's (empty: none)
    std::string title;    // the page's title; may be empty
    std::optional<PrintFailure> failure;
    std::string detail;  // the engine's own words about a failure, for the log; may be empty
};
using PrintDoneHook = std::function<void(const PrintResult&)>;

// A check item of the window's context menu, after the engine's own items.
struct MenuCheck {
    std::string label;
    std::function<bool()> checked;      // asked each time the menu opens
    std::function<void(bool)> toggled;  // the new state, when the user picks the item
};

struct WindowRequest {
    WindowRequest(std::string label, url::Url url) : label(std::move(label)), url(std::move(url)) {}

    std::string label;
    url::Url url;  // an outside web address, loaded directly
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool center = false;
    std::optional<LogicalSize> overflow_margin;
    NavigationHook navigation;
    NewWindowHook new_window;
    PermissionHook permission;
    NoticeHook notice;
    DownloadHook download;  // without it, the web view's own default
    DownloadDoneHook download_done;
    PageProblemHook page_problem;
    LoadFailedHook load_failed;
    std::optional<ZoomPolicy> zoom;  // without it, the engine's default (100 %, not kept)
    std::string session_end_reason;  // shown by the system while the window holds a session end
    SessionEndHook session_end;
    // Without a print hook every print opens the dialog.
    PrintHook print;
    PrintDoneHook print_done;
    std::vector<MenuCheck> menu_checks;
};

// A created window. The shell owns the window itself; dropping this handle changes nothing.
class Window {
  public:
    explicit Window(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }

  private:
    std::string label_;
};

class WindowBuilder {
  public:
    WindowBuilder(App& app, std::string label, url::Url url);
    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& center();
    // Shrinks the initial inner size until the whole window, title bar included, fits the
    // primary monitor's work area less this margin.
    WindowBuilder& prevent_overflow_margin(double width, double height);
    WindowBuilder& on_navigation(NavigationHook hook);
    WindowBuilder& on_new_window(NewWindowHook hook);
    WindowBuilder& on_permission(PermissionHook hook);
    WindowBuilder& on_notice(NoticeHook hook);
    WindowBuilder& on_download(DownloadHook destination, DownloadDoneHook done);
    WindowBuilder& on_page_problem(PageProblemHook hook);
    WindowBuilder& on_load_failed(LoadFailedHook hook);
    // While the session ends, the window holds that end with `hold_reason` (shown by the system)
    // until the web engine has written the pages' data, and reports each step to `hook`.
    WindowBuilder& on_session_end(std::string hold_reason, SessionEndHook hook);
    WindowBuilder& zoom(ZoomPolicy policy);
    WindowBuilder& on_print(PrintHook choose, PrintDoneHook done);
    WindowBuilder& menu_check(MenuCheck item);
    std::expected<Window, std::string> build();

    const WindowRequest& request() const { return request_; }

  private:
    App& app_;
    WindowRequest request_;
};

class App {
  public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    template <class T>
    bool manage(std::unique_ptr<T> value) {
        return registry().manage(std::move(value));
    }
    template <class T>
    T* state() const {
        return registry().state<T>();
    }

    // The folder that holds the program's own executable.
    std::expected<std::filesystem::path, std::string> resource_dir() const;
    // The user's download folder: on Linux XDG_DOWNLOAD_DIR (the home folder when none is
    // set), on Windows the Downloads known folder.
    std::expected<std::filesystem::path, std::string> download_dir() const;
    // The primary monitor: present, absent (no monitor), or a query error.
    std::expected<std::optional<Monitor>, std::string> primary_monitor() const;
    const AppConfiguration& config() const;
    // Starts the web engine ahead of the first window, without showing anything, so that its
    // start-up overlaps what the caller does next (such as waiting for a server); that window
    // then uses it. Optional: a window built without it starts the engine itself.
    void prepare_web_engine();
    // Brings the first window to the front: restored if minimised, raised and focused. May be
    // called from any thread; the work is done on the loop's. Before any window exists the
    // request is kept, and the first window comes up in front. `activation_token` is the one
    // the requesting start was given by the desktop (X11 startup id), so that the window
    // manager lets the window take the focus; empty when there is none.
    void bring_to_front(const std::string& activation_token);

    // The signal (SIGINT, SIGTERM) that ended the event loop; none when it ended otherwise (the
    // last window closed, the session ended) or on a system without such signals. Meaningful
    // from the exit event on.
    std::optional<int> termination_signal() const;

    // Runs the event loop on the calling thread until it ends, delivering every run event to
    // `on_event`, and returns the process exit status. A failing setup hook is fatal: its text
    // goes to stderr, no exit event follows, and the status is 101.
    int run_return(RunCallback on_event);
    // As run_return, then ends the process with that status.
    [[noreturn]] void run(RunCallback on_event);

    Impl& impl() { return *impl_; }
    StateRegistry& registry() const;

  private:
    std::unique_ptr<Impl> impl_;
};

class Builder {
  public:
    Builder();  // default settings
    Builder& setup(SetupHook hook);
    // Fails with a diagnostic text when the backend cannot run (for gtk: no display).
    std::expected<App, std::string> build(AppConfiguration config);

  private:
    SetupHook setup_;
};

// Runs `work` on the UI thread once the web view's event being handled now has returned, or at
// once when no such event is being handled. For work that may show the system's own windows
// (starting another program, a message box): WebView2 does not support a modal loop inside its
// event handlers. The backends whose engines have no such rule run it at once.
void after_current_event(std::function<void()> work);

// Status of the fatal error raised when the setup hook fails.
inline constexpr int FATAL_EXIT_STATUS = 101;

}  // namespace shell
