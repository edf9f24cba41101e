// The window's state on GTK: opened as the placement handler says (before it is shown), followed
// in memory as the window manager reports it (configure and state events: nothing is written
// while a drag goes on), and handed to the handler once, when the window is destroyed or when the
// loop ends with the window still open. F11 switches full screen as the handler decides.

#include <algorithm>
#include <vector>

#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

struct PlacementState {
    PlacementHandler* handler = nullptr;
    WindowPlacement latest;
    bool reported = false;
};

int scale_of(GtkWidget* window) {
    const int scale = gtk_widget_get_scale_factor(window);
    return scale > 0 ? scale : 1;
}

// The window's state as GDK knows it now. The normal place is only taken in the normal state,
// so a maximised or full-screen window keeps the place it goes back to; a minimised window keeps
// the state it had.
void follow(WindowParts& parts) {
    auto* state = parts.slots.find<PlacementState>();
    GdkWindow* surface = gtk_widget_get_window(parts.window);
    if (state == nullptr || surface == nullptr || !gtk_widget_get_mapped(parts.window)) {
        return;
    }
    const GdkWindowState flags = gdk_window_get_state(surface);
    if ((flags & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        state->latest.mode = WindowMode::FullScreen;
    } else if ((flags & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        state->latest.mode = WindowMode::Maximized;
    } else if ((flags & GDK_WINDOW_STATE_ICONIFIED) == 0) {
        state->latest.mode = WindowMode::Normal;
        GtkWindow* window = GTK_WINDOW(parts.window);
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(window, &x, &y);
        gtk_window_get_size(window, &width, &height);
        const int scale = scale_of(parts.window);
        state->latest.normal = NormalPlace{x * scale, y * scale, static_cast<double>(width),
                                           static_cast<double>(height)};
    }
}

void report(WindowParts& parts) {
    auto* state = parts.slots.find<PlacementState>();
    if (state == nullptr || state->reported) {
        return;
    }
    follow(parts);
    state->reported = true;
    state->handler->left(state->latest);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    follow(*static_cast<WindowParts*>(data));
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
    follow(*static_cast<WindowParts*>(data));
    return FALSE;
}

// The window's user handlers run before its children (the web view, which owns `parts`) go.
void on_destroy(GtkWidget* window, gpointer data) {
    report(*static_cast<WindowParts*>(data));
    g_signal_handlers_disconnect_by_data(window, data);
}

std::vector<ScreenArea> work_areas() {
    std::vector<ScreenArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
        const Monitor monitor = describe_monitor(gdk_display_get_monitor(display, i));
        areas.push_back({monitor.work_x, monitor.work_y, monitor.work_width, monitor.work_height});
    }
    return areas;
}

std::expected<void, std::string> attach(WindowParts& parts) {
    PlacementHandler* handler = parts.client->placement();
    if (handler == nullptr || parts.window == nullptr) {
        return {};
    }
    auto& state = parts.slots.slot<PlacementState>();
    state.handler = handler;
    const WindowPlacement opening = handler->opening(work_areas());
    GtkWindow* window = GTK_WINDOW(parts.window);
    if (opening.normal) {
        // Over the builder's centred place and size; the minimum size hint still holds.
        const int scale = scale_of(parts.window);
        gtk_window_set_position(window, GTK_WIN_POS_NONE);
        gtk_window_set_default_size(window, std::max(1, static_cast<int>(opening.normal->width)),
                                    std::max(1, static_cast<int>(opening.normal->height)));
        gtk_window_move(window, opening.normal->x / scale, opening.normal->y / scale);
        state.latest.normal = opening.normal;
    }
    // Asked before the window is shown, so it maps in that state at once.
    if (opening.mode == WindowMode::Maximized) {
        gtk_window_maximize(window);
    } else if (opening.mode == WindowMode::FullScreen) {
        gtk_window_fullscreen(window);
    }
    state.latest.mode = opening.mode;
    g_signal_connect(parts.window, "configure-event", G_CALLBACK(on_configure), &parts);
    g_signal_connect(parts.window, "window-state-event", G_CALLBACK(on_state), &parts);
    g_signal_connect(parts.window, "destroy", G_CALLBACK(on_destroy), &parts);
    return {};
}

}  // namespace

bool full_screen_key(WebKitWebView* view) {
    WindowParts* parts = parts_of(view);
    auto* state = parts == nullptr ? nullptr : parts->slots.find<PlacementState>();
    GdkWindow* surface = state == nullptr ? nullptr : gtk_widget_get_window(parts->window);
    if (surface == nullptr) {
        return false;
    }
    const bool full_screen = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    const std::optional<bool> wanted = state->handler->full_screen_key(full_screen);
    if (!wanted) {
        return false;
    }
    if (*wanted != full_screen) {
        *wanted ? gtk_window_fullscreen(GTK_WINDOW(parts->window))
                : gtk_window_unfullscreen(GTK_WINDOW(parts->window));
    }
    return true;
}

void report_open_windows(Backend& backend) {
    for (GtkWidget* window : backend.windows) {
        WebKitWebView* view = web_view_of(window);
        WindowParts* parts = view != nullptr ? parts_of(view) : nullptr;
        if (parts != nullptr) {
            report(*parts);
        }
    }
}

const WindowFeature placement_feature{"placement", false, &attach};

}  // namespace shell::gtk
