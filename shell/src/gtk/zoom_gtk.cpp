// The page's zoom on WebKitGTK: the web view's zoom level, which the engine keeps across
// navigations. The window's zoom is set before the first load; every change, by the keys
// (web_policy_gtk.cpp), Ctrl+wheel or anything else, is held within the window's bounds and
// goes to the window's hook.

#include <cmath>

#include "backend.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

struct ZoomState {
    ZoomPolicy policy;
    double factor;
};

void free_state(gpointer data, GClosure*) {
    delete static_cast<ZoomState*>(data);
}

void on_zoom_level(GObject* object, GParamSpec*, gpointer data) {
    auto* state = static_cast<ZoomState*>(data);
    WebKitWebView* view = as_web_view(GTK_WIDGET(object));
    const double level = webkit().webkit_web_view_get_zoom_level(view);
    const double held = state->policy.held(level);
    if (std::fabs(held - level) > 1e-9) {
        webkit().webkit_web_view_set_zoom_level(view, held);  // notifies again, within bounds
        return;
    }
    if (std::fabs(held - state->factor) > 1e-9) {
        state->factor = held;
        if (state->policy.changed) {
            state->policy.changed(held);
        }
    }
}

// Ctrl+wheel steps the zoom as Ctrl++ and Ctrl+- do; the wheel alone scrolls the page.
gboolean on_scroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
    const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (modifiers != GDK_CONTROL_MASK) {
        return FALSE;
    }
    int direction = 0;
    if (event->direction == GDK_SCROLL_UP) {
        direction = +1;
    } else if (event->direction == GDK_SCROLL_DOWN) {
        direction = -1;
    } else if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0) {
        direction = event->delta_y < 0 ? +1 : -1;
    }
    if (direction != 0) {
        step_zoom(as_web_view(widget), direction);
    }
    return TRUE;
}

}  // namespace

void attach_zoom(WebKitWebView* view, const WindowRequest& request) {
    if (!request.zoom) {
        return;
    }
    auto* state = new ZoomState{*request.zoom, request.zoom->held(request.zoom->initial)};
    webkit().webkit_web_view_set_zoom_level(view, state->factor);
    g_signal_connect_data(view, "notify::zoom-level", G_CALLBACK(on_zoom_level), state, free_state,
                          GConnectFlags{});
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
}

}  // namespace shell::gtk
