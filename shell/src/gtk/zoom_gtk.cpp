// The page's zoom on WebKitGTK: the web view's zoom level, which the engine keeps across
// navigations. The window's zoom is set before the first load; every change, by the keys
// (keys_gtk.cpp), Ctrl+wheel or anything else, is held within the bounds of the window's zoom
// handler and goes to it.

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

// Zoom levels that Ctrl+plus and Ctrl+minus step through, as browsers do.
constexpr std::array ZOOM_STEPS{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

struct ZoomState {
    ZoomHandler* handler = nullptr;
    ZoomBounds bounds;
    double factor = 1.0;  // the last one the handler heard of
};

void on_zoom_level(GObject* object, GParamSpec*, gpointer data) {
    auto& state = *static_cast<ZoomState*>(data);
    WebKitWebView* view = as_web_view(GTK_WIDGET(object));
    const double level = webkit().webkit_web_view_get_zoom_level(view);
    const double held = state.bounds.held(level);
    if (std::fabs(held - level) > 1e-9) {
        webkit().webkit_web_view_set_zoom_level(view, held);  // notifies again, within bounds
        return;
    }
    if (std::fabs(held - state.factor) > 1e-9) {
        state.factor = held;
        state.handler->changed(held);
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

// Without a zoom handler the engine's default holds: 100 %, and Ctrl+wheel left to the engine.
std::expected<void, std::string> attach(WindowParts& window) {
    ZoomHandler* handler = window.client->zoom();
    if (handler == nullptr) {
        return {};
    }
    auto& state = window.slots.slot<ZoomState>();
    state.handler = handler;
    state.bounds = handler->bounds();
    state.factor = state.bounds.held(state.bounds.initial);
    webkit().webkit_web_view_set_zoom_level(window.view, state.factor);
    g_signal_connect(window.view, "notify::zoom-level", G_CALLBACK(on_zoom_level), &state);
    g_signal_connect(window.view, "scroll-event", G_CALLBACK(on_scroll), nullptr);
    return {};
}

}  // namespace

const WindowFeature zoom_feature{"zoom", false, &attach};

void step_zoom(WebKitWebView* view, int direction) {
    const double current = webkit().webkit_web_view_get_zoom_level(view);
    double next = current;
    if (direction > 0) {
        auto it = std::upper_bound(ZOOM_STEPS.begin(), ZOOM_STEPS.end(), current + 1e-6);
        next = it != ZOOM_STEPS.end() ? *it : ZOOM_STEPS.back();
    } else {
        auto it = std::lower_bound(ZOOM_STEPS.begin(), ZOOM_STEPS.end(), current - 1e-6);
        next = it != ZOOM_STEPS.begin() ? *std::prev(it) : ZOOM_STEPS.front();
    }
    webkit().webkit_web_view_set_zoom_level(view, next);
}

void reset_zoom(WebKitWebView* view) {
    webkit().webkit_web_view_set_zoom_level(view, 1.0);
}

}  // namespace shell::gtk
