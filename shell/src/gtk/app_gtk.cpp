// The gtk backend's application: display connection, resource folder, primary monitor and the
// event loop with its setup hook, run events and termination signals.

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell {
namespace gtk {

Backend::~Backend() {
    cancel_front_request(*this);
    for (const guint source : process_watches) {
        g_source_remove(source);
    }
    if (end_source != 0) {
        g_source_remove(end_source);
    }
    // Windows still open when the application goes away (the loop ended by a signal) are
    // destroyed here, before the web context they use.
    auto remaining = windows;
    for (GtkWidget* window : remaining) {
        gtk_widget_destroy(window);
    }
    if (warm_view != nullptr) {
        g_object_unref(warm_view);
    }
    if (context != nullptr) {
        g_object_unref(context);
    }
}

void Backend::window_gone(GtkWidget* window) {
    std::erase(windows, window);
    if (windows.empty()) {
        quit_loop();
    }
}

void Backend::quit_loop() {
    if (loop_running) {
        loop_running = false;
        gtk_main_quit();
    }
}

namespace {

// A terminal's Ctrl-C or a session's SIGTERM ends the loop the way closing the last window
// does, so the exit event still reaches the application and it can clean up. Nothing of ours
// runs a loop of its own inside this one (the print dialog is an ordinary window), so the loop
// ends at once whatever is on show.
void end_by_signal(gpointer data, int number) {
    auto* backend = static_cast<Backend*>(data);
    if (backend->termination_signal == 0) {
        backend->termination_signal = number;
    }
    backend->quit_loop();
}

gboolean on_sigint(gpointer data) {
    end_by_signal(data, SIGINT);
    return G_SOURCE_CONTINUE;
}

gboolean on_sigterm(gpointer data) {
    end_by_signal(data, SIGTERM);
    return G_SOURCE_CONTINUE;
}

}  // namespace

Monitor describe_monitor(GdkMonitor* monitor) {
    // GDK reports geometry in its own (logical) units; the record carries physical pixels.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area;
    GdkRectangle work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    Monitor result;
    if (const char* model = gdk_monitor_get_model(monitor)) {
        result.name = model;
    }
    result.x = area.x * scale;
    result.y = area.y * scale;
    result.width = static_cast<std::uint32_t>(std::max(area.width, 0) * scale);
    result.height = static_cast<std::uint32_t>(std::max(area.height, 0) * scale);
    result.work_x = work.x * scale;
    result.work_y = work.y * scale;
    result.work_width = static_cast<std::uint32_t>(std::max(work.width, 0) * scale);
    result.work_height = static_cast<std::uint32_t>(std::max(work.height, 0) * scale);
    result.scale_factor = scale;
    return result;
}

}  // namespace gtk

namespace {

// Opens the display. When web views will render in software anyway, GDK is kept from probing
// GL on it (see acceleration.cpp); the variable is only set for the call, so that neither the
// server nor a browser started later inherits it.
bool open_display() {
    gtk::settle_software_web_engine();
    const bool skip_gl =
        gtk::software_rendering_known_before_display() && std::getenv("GDK_GL") == nullptr;
    if (skip_gl) {
        setenv("GDK_GL", "disable", 1);
    }
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (skip_gl) {
        unsetenv("GDK_GL");
    }
    return opened;
}

}  // namespace

std::expected<App, std::string> Builder::build(AppConfiguration config) {
    if (!open_display()) {
        const char* display = std::getenv("DISPLAY");
        std::string text = "no se pudo abrir la pantalla (DISPLAY=";
        text += display != nullptr ? display : "";
        text += ")";
        return std::unexpected(text);
    }
    auto impl = new_impl(std::move(config));
    impl->backend = std::make_shared<gtk::Backend>();
    return App(std::move(impl));
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected("no se pudo leer /proc/self/exe: " + ec.message());
    }
    return exe.parent_path();
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::unexpected(std::string("no hay pantalla abierta"));
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::optional<Monitor>{};
    }
    return std::optional<Monitor>{gtk::describe_monitor(monitor)};
}

int App::run_return(RunCallback on_event) {
    auto& backend = impl_->backend_as<gtk::Backend>();

    // Installed before the setup hook: a signal that arrives during a long setup is held back
    // and ends the loop as soon as it runs, instead of killing the process without an exit
    // event.
    const guint sigint = g_unix_signal_add(SIGINT, gtk::on_sigint, &backend);
    const guint sigterm = g_unix_signal_add(SIGTERM, gtk::on_sigterm, &backend);
    auto remove_signals = [&] {
        g_source_remove(sigint);
        g_source_remove(sigterm);
    };

    // The hook runs on this thread right before the loop takes over, so nothing of the loop
    // (no event, no idle, no timer) runs before it.
    if (impl_->setup) {
        if (auto result = impl_->setup(*this); !result) {
            remove_signals();
            std::fprintf(stderr, "Error fatal al iniciar la aplicación: %s\n",
                         result.error().c_str());
            return FATAL_EXIT_STATUS;
        }
    }
    on_event(*this, Ready{});
    backend.loop_running = true;
    gtk_main();
    backend.loop_running = false;
    remove_signals();
    gtk::report_open_windows(backend);
    Exit exit;
    if (backend.termination_signal != 0) {
        exit.signal = backend.termination_signal;
    }
    on_event(*this, exit);
    return 0;
}

}  // namespace shell
