// The progress line on WebKitGTK: a few pixels across the top of the window, in an overlay over
// the web view that lets every event through to the page. The loading handler says, as each
// main-frame load starts, whether and after how long it shows; it then grows with the engine's
// estimated progress and goes when the load commits, fails or is cancelled (a cancelled load
// fails too, and every load ends with FINISHED, so none can leave it behind).

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

// Logical pixels: thin enough to hide nothing of the page's own controls.
constexpr int LINE_HEIGHT = 3;
// Amber: seen on a white page being made and on the till's dark ones alike.
constexpr double LINE_RED = 0xff / 255.0, LINE_GREEN = 0x9f / 255.0, LINE_BLUE = 0x1c / 255.0;
// The engine starts a load's estimate near nothing; the line is a sign from its first frame.
constexpr double LEAST_SHOWN = 0.1;

// The line's key to its window's state, for the overlay's placement question.
constexpr const char* STATE_KEY = "shell-loading";

struct LoadingState {
    LoadingHandler* handler = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* line = nullptr;  // owned by the overlay; a weak pointer, cleared when it goes
    guint due = 0;              // the delay's timer, while a load waits for it

    LoadingState() = default;
    LoadingState(const LoadingState&) = delete;
    LoadingState& operator=(const LoadingState&) = delete;
    // The slot goes with the web view, which the window may destroy before or after the line:
    // neither a pending timer nor the line may point at it afterwards.
    ~LoadingState() {
        stop_timer();
        if (line != nullptr) {
            g_object_set_data(G_OBJECT(line), STATE_KEY, nullptr);
            g_object_remove_weak_pointer(G_OBJECT(line), reinterpret_cast<gpointer*>(&line));
        }
    }

    void stop_timer() {
        if (due != 0) {
            g_source_remove(due);
            due = 0;
        }
    }
    void end() {
        stop_timer();
        if (line != nullptr) {
            gtk_widget_hide(line);
        }
    }
};

double fraction(const LoadingState& state) {
    const double progress = webkit().webkit_web_view_get_estimated_load_progress(state.view);
    return std::clamp(std::isfinite(progress) ? progress : 0.0, LEAST_SHOWN, 1.0);
}

gboolean on_due(gpointer data) {
    auto& state = *static_cast<LoadingState*>(data);
    state.due = 0;
    if (state.line != nullptr) {
        gtk_widget_queue_resize(state.line);
        gtk_widget_show(state.line);
    }
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& state = *static_cast<LoadingState*>(data);
    if (event == WEBKIT_LOAD_REDIRECTED) {
        return;  // the same load going on: the decision made at its start holds
    }
    state.end();
    if (event != WEBKIT_LOAD_STARTED) {
        return;  // committed or finished
    }
    const char* uri = webkit().webkit_web_view_get_uri(view);
    const auto target = url::parse(uri != nullptr ? uri : "");
    if (!target) {
        return;
    }
    const auto after = state.handler->progress_line_after(*target);
    if (!after) {
        return;
    }
    const auto delay = std::max<std::chrono::milliseconds::rep>(0, after->count());
    state.due = g_timeout_add(
        static_cast<guint>(std::min<std::chrono::milliseconds::rep>(delay, G_MAXUINT)), on_due,
        &state);
}

// The page feature's handler, connected first, may end the signal's emission (it answers TRUE
// for the failures it takes care of); FINISHED, which follows every failure, ends the line then.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<LoadingState*>(data)->end();
    return FALSE;  // the page feature says what the failure shows
}

void on_progress(GObject*, GParamSpec*, gpointer data) {
    auto& state = *static_cast<LoadingState*>(data);
    if (state.line != nullptr && gtk_widget_get_visible(state.line)) {
        gtk_widget_queue_resize(state.line);
    }
}

// The line's place: the top left corner, as wide as the progress made across the window.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* place, gpointer) {
    const auto* state = static_cast<LoadingState*>(g_object_get_data(G_OBJECT(widget), STATE_KEY));
    if (state == nullptr) {
        return FALSE;  // another feature's overlay, or a line whose window is going
    }
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
    place->x = 0;
    place->y = 0;
    place->width = std::max(1, static_cast<int>(std::lround(width * fraction(*state))));
    place->height = LINE_HEIGHT;
    return TRUE;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cairo, gpointer) {
    cairo_set_source_rgb(cairo, LINE_RED, LINE_GREEN, LINE_BLUE);
    cairo_rectangle(cairo, 0, 0, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(widget));
    cairo_fill(cairo);
    return TRUE;
}

// Without a loading handler no load shows the line, and nothing is added to the window.
std::expected<void, std::string> attach(WindowParts& window) {
    LoadingHandler* handler = window.client->loading();
    if (handler == nullptr) {
        return {};
    }
    auto& state = window.slots.slot<LoadingState>();
    state.handler = handler;
    state.view = window.view;
    state.line = gtk_drawing_area_new();
    // Never the focus, never an event: the page keeps both, even under the line's pixels.
    gtk_widget_set_can_focus(state.line, FALSE);
    gtk_widget_set_no_show_all(state.line, TRUE);
    g_signal_connect(state.line, "draw", G_CALLBACK(on_draw), nullptr);
    g_object_add_weak_pointer(G_OBJECT(state.line), reinterpret_cast<gpointer*>(&state.line));
    g_object_set_data(G_OBJECT(state.line), STATE_KEY, &state);
    gtk_overlay_add_overlay(window.overlay, state.line);
    gtk_overlay_set_overlay_pass_through(window.overlay, state.line, TRUE);
    g_signal_connect(window.overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);

    GObject* view = G_OBJECT(window.view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "notify::estimated-load-progress", G_CALLBACK(on_progress), &state);
    return {};
}

}  // namespace

const WindowFeature loading_feature{"loading", false, &attach};

}  // namespace shell::gtk
