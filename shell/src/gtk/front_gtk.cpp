// Bringing the first window to the front for a request from another thread (a later start of
// the same program, through the launcher's instance channel).

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell {
namespace gtk {
namespace {

gboolean on_front_idle(gpointer data) {
    auto& backend = *static_cast<Backend*>(data);
    {
        std::lock_guard lock(backend.front.mutex);
        backend.front.source = 0;
    }
    serve_front_request(backend);
    return G_SOURCE_REMOVE;
}

}  // namespace

void serve_front_request(Backend& backend) {
    if (backend.windows.empty()) {
        return;  // kept for the first window
    }
    std::string token;
    {
        std::lock_guard lock(backend.front.mutex);
        if (!backend.front.pending) {
            return;
        }
        backend.front.pending = false;
        token = std::move(backend.front.token);
        backend.front.token.clear();
    }
    GtkWindow* window = GTK_WINDOW(backend.windows.front());
    // The requesting start's startup id carries the time of the user's action, by which the
    // window manager decides whether the window may take the focus; setting it also ends that
    // start's startup notification.
    if (!token.empty()) {
        gtk_window_set_startup_id(window, token.c_str());
    }
    // Shown, de-iconified, raised and focused.
    gtk_window_present(window);
}

void cancel_front_request(Backend& backend) {
    std::lock_guard lock(backend.front.mutex);
    if (backend.front.source != 0) {
        g_source_remove(backend.front.source);
        backend.front.source = 0;
    }
}

}  // namespace gtk

void App::bring_to_front(const std::string& activation_token) {
    auto* backend = static_cast<gtk::Backend*>(impl_->backend.get());
    if (backend == nullptr) {
        return;
    }
    std::lock_guard lock(backend->front.mutex);
    backend->front.pending = true;
    if (!activation_token.empty()) {
        backend->front.token = activation_token;
    }
    // The default main context is the loop's; adding a source to it is safe from any thread
    // and wakes the loop. Until the loop runs (the setup hook still waiting), it waits too.
    if (backend->front.source == 0) {
        backend->front.source = g_idle_add(gtk::on_front_idle, backend);
    }
}

}  // namespace shell
