// What the application does on the loop's thread outside a window's events: a child's end
// noticed as it happens, a window's page reached by its label, and the run ended as a closed
// window ends it.

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "window_parts.hpp"

namespace shell {
namespace gtk {
namespace {

struct ProcessWatch {
    App* app;
    Backend* backend;
    std::function<void(App&)> on_end;
    guint source = 0;
};

// The pidfd becomes readable when the child ends; reading it reaps nothing, so the status is
// still there for os::poll_exit.
gboolean on_process_ended(gint, GIOCondition, gpointer data) {
    auto& watch = *static_cast<ProcessWatch*>(data);
    std::erase(watch.backend->process_watches, watch.source);
    if (watch.backend->loop_running) {
        watch.on_end(*watch.app);
    }
    return G_SOURCE_REMOVE;
}

void free_watch(gpointer data) {
    delete static_cast<ProcessWatch*>(data);
}

}  // namespace
}  // namespace gtk

std::expected<void, std::string> App::watch_process(const os::ProcessHandle& process,
                                                    std::function<void(App&)> on_end) {
    auto* backend = static_cast<gtk::Backend*>(impl_->backend.get());
    if (backend == nullptr || !process.pidfd()) {
        return std::unexpected(std::string("el proceso no se puede vigilar (sin pidfd)"));
    }
    // A descriptor of the source's own, closed with it, so the watch does not depend on how
    // long the caller keeps its handle.
    const int fd = ::fcntl(process.pidfd().get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(std::string("no se pudo vigilar el proceso: ") +
                               std::strerror(errno));
    }
    auto* watch = new gtk::ProcessWatch{this, backend, std::move(on_end)};
    // GLib's fd source does not close the descriptor: the watch closes it when it goes.
    struct Owned {
        gtk::ProcessWatch* watch;
        int fd;
    };
    auto* owned = new Owned{watch, fd};
    watch->source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN,
        [](gint descriptor, GIOCondition condition, gpointer data) {
            return gtk::on_process_ended(descriptor, condition, static_cast<Owned*>(data)->watch);
        },
        owned,
        [](gpointer data) {
            auto* held = static_cast<Owned*>(data);
            ::close(held->fd);
            gtk::free_watch(held->watch);
            delete held;
        });
    backend->process_watches.push_back(watch->source);
    return {};
}

bool App::with_page(const std::string& label, const std::function<void(Page&)>& work) {
    auto* backend = static_cast<gtk::Backend*>(impl_->backend.get());
    if (backend == nullptr) {
        return false;
    }
    for (GtkWidget* window : backend->windows) {
        WebKitWebView* view = gtk::web_view_of(window);
        if (gtk::WindowParts* parts = view != nullptr ? gtk::parts_of(view) : nullptr;
            parts != nullptr && parts->label == label) {
            gtk::with_view_page(view, work);
            return true;
        }
    }
    return false;
}

void App::end_run() {
    auto* backend = static_cast<gtk::Backend*>(impl_->backend.get());
    if (backend == nullptr || backend->end_source != 0) {
        return;
    }
    // From an idle callback: the caller may be inside one of a web view's events (a navigation
    // decided by the gate), which must not see its window go from under it.
    backend->end_source = g_idle_add(
        [](gpointer data) {
            auto& ending = *static_cast<gtk::Backend*>(data);
            ending.end_source = 0;
            // Closed as the window manager's close button closes them (what a window keeps at
            // its close is kept); the last one gone ends the loop, with no signal. Should one
            // refuse to close, the loop ends all the same and it goes with the backend.
            auto remaining = ending.windows;
            for (GtkWidget* window : remaining) {
                gtk_window_close(GTK_WINDOW(window));
            }
            ending.quit_loop();
            return G_SOURCE_REMOVE;
        },
        backend);
}

}  // namespace shell
