#pragma once
// Test controls of the headless backend: what the "machine" reports, and a way to act inside
// the event loop. The settings are process-wide; reset() restores the defaults.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

namespace shell::headless {

struct Settings {
    // nullopt: the folder of the running executable.
    std::optional<std::expected<std::filesystem::path, std::string>> resource_dir;
    std::expected<std::optional<Monitor>, std::string> primary_monitor = std::optional<Monitor>{};
    std::optional<std::string> build_error;   // when set, Builder::build fails with this text
    std::optional<std::string> window_error;  // when set, WindowBuilder::build fails with this text
    // What download_dir() answers.
    std::expected<std::filesystem::path, std::string> download_dir =
        std::unexpected(std::string("no hay carpeta de descargas"));
    // Runs inside the loop, after the Ready event; the loop ends when it returns.
    std::function<void(App&)> loop;
    // The termination signal the loop ends by, as the exit event carries it.
    std::optional<int> termination_signal;
    // Session-end steps delivered as run events after `loop`, before the exit event.
    std::vector<SessionEnd> session_end;
    // Runs when the application asks for the web engine ahead of its first window.
    std::function<void(App&)> prepare_web_engine;
};

Settings& settings();
void reset();

// What the application's builder was given: the reason a session end is held with (empty:
// not held), and whether the shell's notices go anywhere.
const std::string& session_end_reason(App& app);
bool has_notice_sink(App& app);

// Every window request that reached build(), in order (failed ones included).
const std::vector<WindowRequest>& window_requests();

// The activation tokens of every bring_to_front request, in order. Safe from any thread.
std::vector<std::string> front_requests();

// Drive a built window's client as its web view would, asking for the concern's handler each
// time. A window without a navigation handler lets the navigation proceed (true) and the new
// window open (Allow), and refuses every permission.
bool navigate(const std::string& label, const url::Url& target);
NewWindowResponse request_new_window(const std::string& label, const url::Url& target,
                                     const WindowFeatures& features = {});
bool request_permission(const std::string& label, const PermissionRequest& request);
// Where the window's download handler puts a download (none: refused, or the window has no
// handler), and how it ended (with the notice the window would show).
std::optional<std::filesystem::path> start_download(const std::string& label,
                                                    const DownloadRequest& request);
std::optional<DownloadNotice> finish_download(const std::string& label,
                                              const DownloadResult& result);
// The print handler's choice for a print the page asked for (none: the window has no handler,
// so the dialog), and a direct print's end put to it.
std::optional<PrintChoice> request_print(const std::string& label, const PrintRequest& request);
void finish_print(const std::string& label, const PrintResult& result);
// The zoom handler's bounds (none: no handler), and a change the user made put to it.
std::optional<ZoomBounds> zoom_bounds(const std::string& label);
void change_zoom(const std::string& label, double factor);
// The menu handler's check items (none without a handler).
std::vector<MenuCheck> menu_checks(const std::string& label);
// The placement handler's answer as the window opens on monitors with these work areas (none
// without a handler), the window's state put to it as the window is left, and F11 pressed with
// the window full screen or not (none: no handler, or the key goes to the page).
std::optional<WindowPlacement> open_placement(const std::string& label,
                                              const std::vector<ScreenArea>& work_areas);
void leave_window(const std::string& label, const WindowPlacement& placement);
std::optional<bool> press_full_screen_key(const std::string& label, bool full_screen);
// When a main-frame load of `target` would show the progress line (none: never, or the window
// has no loading handler).
std::optional<std::chrono::milliseconds> progress_line_after(const std::string& label,
                                                             const url::Url& target);

// The page of a built window as its page handler sees it: what its Page answers (a test may set
// these) and what the handler asked of it.
struct PageRecord {
    std::string address;  // starts as the window's address; load() sets it
    bool can_go_back = false;
    bool responsive = true;
    std::vector<std::string> loads;
    struct ErrorPage {
        std::string html;
        std::string address;
    };
    std::vector<ErrorPage> error_pages;
    int processes_ended = 0;
    // Work given to after() that has not run yet, with its delay.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void(Page&)>>> timers;
};

// The record of a built window's page; none for a window that was not built.
PageRecord* page(const std::string& label);
// Report trouble as the web view would; nothing happens for a window without a page handler.
void report_page_problem(const std::string& label, const PageProblem& problem);
void report_load_failure(const std::string& label, const LoadFailure& failure);
// Runs the work given to after() so far, in order, as if each delay had passed (work added
// meanwhile waits for the next call), and returns those delays.
std::vector<std::chrono::milliseconds> run_timers(const std::string& label);

// The children the application watches (App::watch_process): waits up to `timeout` for the
// first one whose end has not been told yet to end, then calls its watch on this thread as the
// loop would. False when none is watched or it has not ended in time. Whether the application
// then ended its run (App::end_run) is what run_ended() answers.
bool await_watched_process(App& app, std::chrono::milliseconds timeout);
std::size_t watched_processes();
bool run_ended();

}  // namespace shell::headless
