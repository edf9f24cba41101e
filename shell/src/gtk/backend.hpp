#pragma once
// State of the gtk backend behind App::Impl::backend, shared by the application and window code.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

namespace shell::gtk {

struct Backend {
    // One web context for every window, so they share cookies, storage and the web process
    // pool. Created with the first window.
    WebKitWebContext* context = nullptr;
    // A web view made ahead of the first window, whose web process starts while the
    // application still waits for something else; the first window takes it. Held by a
    // reference of ours until then.
    WebKitWebView* warm_view = nullptr;
    // Top-level windows that have not been destroyed yet.
    std::vector<GtkWidget*> windows;
    // Why the navigation gate could not be started; set once, and the windows then decide
    // main-frame loads in the UI process.
    std::optional<std::string> gate_failure;
    // True while gtk_main() runs: only then may a closed window or a signal end the loop.
    bool loop_running = false;
    // The termination signal that ended the loop; 0 while none has.
    int termination_signal = 0;
    // Requests to bring the first window to the front (App::bring_to_front), which come from
    // other threads; served by an idle callback of the loop, or by the first window.
    struct FrontRequest {
        std::mutex mutex;
        bool pending = false;
        std::string token;
        guint source = 0;
    } front;
    // The loop's sources watching children (App::watch_process), removed with the backend.
    std::vector<guint> process_watches;
    // The idle callback that ends the run at the application's request (App::end_run).
    guint end_source = 0;

    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    ~Backend();

    // Called when a window has been destroyed; the last one ends the loop.
    void window_gone(GtkWidget* window);
    void quit_loop();
};

// Brings the first window to the front when that was asked for; on the loop's thread, once a
// window exists (front_gtk.cpp).
void serve_front_request(Backend& backend);
// Drops a request's idle callback that has not run; when the backend goes away.
void cancel_front_request(Backend& backend);
// Sets what every web view does the same way as it is made, before it loads anything
// (settings_gtk.cpp): the acceleration choice, developer tools off, scripts' window requests
// put to the window.
void apply_web_view_settings(WebKitWebView* view);

// One step of Ctrl++ (+1) or Ctrl+- (-1) through the browsers' zoom levels, 50 % to 300 %, and
// Ctrl+0's way back to 100 % (zoom_gtk.cpp); held within the window's bounds when it has a zoom
// handler.
void step_zoom(WebKitWebView* view, int direction);
void reset_zoom(WebKitWebView* view);

// Prints the web view's page as its window's print handler chooses: the dialog, shown without a
// loop of its own, or a direct print that falls back to the dialog (print_gtk.cpp).
void print_page(WebKitWebView* view);

// F11 on a window's web view: full screen switched as the window's placement handler decides
// (placement_gtk.cpp); false when the key is left to the page.
bool full_screen_key(WebKitWebView* view);
// The loop has ended with windows still open: each one's state put to its placement handler,
// before the exit event.
void report_open_windows(Backend& backend);

// Puts every download of the context's web views to the download handler of their window
// (downloads_gtk.cpp).
void watch_downloads(WebKitWebContext* context);

// A monitor as the shell reports it: GDK's logical geometry turned into physical pixels.
Monitor describe_monitor(GdkMonitor* monitor);

// Whether web views should run without hardware acceleration, decided once per process.
bool software_rendering_only();

// Called once before the display is opened: true when the answer above is already "yes"
// without asking the X server (forced, software GL asked for, no GPU reachable).
bool software_rendering_known_before_display();

// When that answer is "yes", steers the web engine away from GL through its environment
// variables (acceleration.cpp says which and why). Called once, before the display is opened,
// while this process has no other thread.
void settle_software_web_engine();

}  // namespace shell::gtk
