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
// Sets what every web view does the same way, before it loads anything: developer tools off,
// the context menu cut down to editing, spelling and Reload, and the window's keys (reload,
// print, zoom, back and forward; the inspector's keys do nothing).
void apply_web_view_policy(WebKitWebView* view);
// One step of Ctrl++ (+1) or Ctrl+- (-1) through the browsers' zoom levels, 50 % to 300 %.
void step_zoom(WebKitWebView* view, int direction);
// The window's zoom (zoom_gtk.cpp): set before the first load, Ctrl+wheel, every change held
// within bounds and put to the window's hook.
void attach_zoom(WebKitWebView* view, const WindowRequest& request);
// Gives a window's web view the request's context-menu check items.
void attach_menu_checks(WebKitWebView* view, const WindowRequest& request);

// Takes the page's window.print() from the engine, whose own dialog would run a nested loop
// (print_gtk.cpp); every print then goes through print_page's way.
void watch_prints(WebKitWebView* view);
// Gives a window's web view the request's print hooks; without them every print shows the
// dialog.
void attach_print_hooks(WebKitWebView* view, const WindowRequest& request);
// Prints the web view's page as its window's print hook chooses: the dialog, shown without a
// loop of its own, or a direct print that falls back to the dialog.
void print_page(WebKitWebView* view);

// Puts every download of the context's web views to the download hooks of their window.
void watch_downloads(WebKitWebContext* context);
// Gives a window's web view the request's download hooks; without them its downloads keep
// the engine's own way.
void attach_download_hooks(WebKitWebView* view, const WindowRequest& request);

// Puts the web view's failed main-frame loads and the trouble of its web process to the
// request's page hooks (page_gtk.cpp). A load refused at the navigation gate is no failure.
void attach_page_hooks(WebKitWebView* view, const WindowRequest& request);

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
