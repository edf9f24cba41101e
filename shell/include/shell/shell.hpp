#pragma once
// Our desktop shell: an application built from a configuration, an event loop with a one-time
// setup hook and run events, a state registry keyed by type, the primary monitor, and a window
// builder: geometry, a title, and the window's client, whose handlers the web view puts its
// navigations, downloads, page trouble, prints, zoom and menu to (window_client.hpp).
//
// The same API has several backends, chosen at link time: gtk (GTK 3 + WebKitGTK) for the Linux
// program, win32 (Win32 + WebView2) for the Windows one, and headless for tests.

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
#include <variant>
#include <vector>

#include <os/process.hpp>
#include <shell/config.hpp>
#include <shell/page.hpp>
#include <shell/session.hpp>
#include <shell/window_client.hpp>
#include <url/url.hpp>

namespace shell {

// What happens to the application as a whole, in order: Ready once, any number of session-end
// steps, and Exit once, last.
struct Ready {};  // the setup hook has returned successfully and the loop is about to run
// The loop has ended. `signal`: the signal (SIGINT, SIGTERM) that ended it; none when it ended
// otherwise (the last window closed, the session ended) or on a system without such signals.
struct Exit {
    std::optional<int> signal;
};
// A step of the user's session ending under the application (SessionEnd, session.hpp); the
// end is held with the reason given to the Builder, when it was given one.
using RunEvent = std::variant<Ready, SessionEnd, Exit>;

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunCallback = std::function<void(App&, const RunEvent&)>;
// A line for the application's log, in Spanish, about something the shell did on its own.
using NoticeHook = std::function<void(const std::string&)>;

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

// What a window is made of: its place and size, its title, and its client.
struct WindowRequest {
    WindowRequest(std::string label, url::Url url) : label(std::move(label)), url(std::move(url)) {}

    std::string label;
    url::Url url;  // an outside web address, loaded directly
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool center = false;
    std::optional<LogicalSize> overflow_margin;
    // Never null: a window built without a client gets one that leaves everything to the
    // engine.
    std::shared_ptr<WindowClient> client = std::make_shared<WindowClient>();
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
    // The window's handlers, asked for once by build(); the window holds the client.
    WindowBuilder& client(std::shared_ptr<WindowClient> client);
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

    // Calls `on_end` once, on the loop's thread, when the child `process` has ended. The watch
    // does not collect the child's status: it is left for os::poll_exit, still the one place
    // that reaps. A watch whose child has not ended by the exit event never calls. Fails with a
    // text when the child cannot be watched (an empty handle; on Linux, no pidfd for it).
    std::expected<void, std::string> watch_process(const os::ProcessHandle& process,
                                                   std::function<void(App&)> on_end);
    // Runs `work` at once with the page of the window `label`, as a page handler sees it, for
    // work on the loop's thread outside a handler's call. False (and nothing runs) when no
    // such window is open.
    bool with_page(const std::string& label, const std::function<void(Page&)>& work);
    // Ends the run as closing the windows does: every window is closed, the loop ends and the
    // exit event carries no signal. On the loop's thread; the windows close once the event
    // being handled now (if any) has returned.
    void end_run();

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
    // Where the shell's own lines for the application's log go; without it, nowhere.
    Builder& notice(NoticeHook hook);
    // While the user's session ends, the application holds that end with `reason` (shown by
    // the system) until the web engine has written the pages' data. Without it the end is not
    // held (the engine is still given its bounded time).
    Builder& hold_session_end(std::string reason);
    // Fails with a diagnostic text when the backend cannot run (for gtk: no display).
    std::expected<App, std::string> build(AppConfiguration config);

  private:
    // The application's record with this builder's settings, for the backend's build().
    std::unique_ptr<App::Impl> new_impl(AppConfiguration config) const;

    SetupHook setup_;
    NoticeHook notice_;
    std::string hold_reason_;
};

// Runs `work` on the UI thread once the web view's event being handled now has returned, or at
// once when no such event is being handled. For work that may show the system's own windows
// (starting another program, a message box): WebView2 does not support a modal loop inside its
// event handlers. The backends whose engines have no such rule run it at once.
void after_current_event(std::function<void()> work);

// Status of the fatal error raised when the setup hook fails.
inline constexpr int FATAL_EXIT_STATUS = 101;

}  // namespace shell
