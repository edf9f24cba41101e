// The gtk backend's windows: a GtkWindow holding one WebKitWebView, sized and placed on the
// primary monitor, with the window's features attached from one table: each puts its concern
// of the web view to the window client's handler.

#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include <os/os.hpp>

#include "../app_impl.hpp"
#include "app_content.hpp"
#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell {
namespace gtk {
namespace {

// Where the web views keep local storage, IndexedDB, caches and cookies, below the per-user
// base folder. The data manager keeps everything but cookies there by itself; cookies stay in
// memory unless a persistent store is named, which is what a login that should outlive a
// restart needs.
constexpr const char* DATA_FOLDER = "Quillora Local";
constexpr const char* WEBVIEW_FOLDER = "webview";
constexpr const char* COOKIE_FILE = "cookies.sqlite";

// Title bar height assumed when the window manager cannot tell it before the window is shown.
constexpr double ESTIMATED_TITLE_BAR = 32.0;

// The size GTK would pick for a window that asks for none.
constexpr LogicalSize FALLBACK_INNER_SIZE{800.0, 600.0};

// A window's features, in the order they attach. Navigation is the one a window cannot do
// without: a window that would show whatever its page loads is no window of ours.
const std::array<WindowFeature, 9> FEATURES{navigation_feature, downloads_feature, page_feature,
                                            zoom_feature,       print_feature,     keys_feature,
                                            menu_feature,       placement_feature, loading_feature};

// The web view's one key for its window's record.
constexpr const char* PARTS_KEY = "shell-window";

WebKitWebContext* shared_context(Backend& backend) {
    if (backend.context == nullptr) {
        const auto base = os::user_data_base() / DATA_FOLDER / WEBVIEW_FOLDER;
        const std::string data = base.string();
        const std::string cache = (base / "cache").string();
        WebKitWebsiteDataManager* manager = webkit().webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        const std::string cookies = (base / COOKIE_FILE).string();
        webkit().webkit_cookie_manager_set_persistent_storage(
            webkit().webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        backend.context = webkit().webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        watch_downloads(backend.context);
    }
    return backend.context;
}

void on_window_destroy(GtkWidget* window, gpointer data) {
    static_cast<Backend*>(data)->window_gone(window);
}

GdkPixbuf* icon_pixbuf(const RgbaImage& image) {
    const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() < bytes) {
        return nullptr;
    }
    GBytes* pixels = g_bytes_new(image.pixels.data(), bytes);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(pixels);
    return pixbuf;
}

// The height that window decorations add above the client area, in logical pixels. Before a
// window is shown the window manager has not said how tall its frame is, so this is an
// estimate: none when nothing draws a frame (an X server without a window manager), a usual
// title bar otherwise.
double title_bar_height() {
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display)) {
        GdkScreen* screen = gdk_display_get_default_screen(display);
        if (std::strcmp(gdk_x11_screen_get_window_manager_name(screen), "unknown") == 0) {
            return 0.0;
        }
    }
    return ESTIMATED_TITLE_BAR;
}

struct Placement {
    LogicalSize inner;
    std::optional<std::pair<int, int>> position;  // frame origin, logical pixels
};

Placement place(const WindowRequest& request, const std::optional<Monitor>& monitor) {
    Placement placement{request.inner_size.value_or(FALLBACK_INNER_SIZE), std::nullopt};
    if (!monitor || monitor->scale_factor <= 0) {
        return placement;
    }
    const double scale = monitor->scale_factor;
    const double work_x = monitor->work_x / scale;
    const double work_y = monitor->work_y / scale;
    const double work_width = monitor->work_width / scale;
    const double work_height = monitor->work_height / scale;
    const double title_bar = title_bar_height();

    if (request.overflow_margin) {
        const double room_width = work_width - request.overflow_margin->width;
        const double room_height = work_height - request.overflow_margin->height - title_bar;
        placement.inner.width = std::max(1.0, std::min(placement.inner.width, room_width));
        placement.inner.height = std::max(1.0, std::min(placement.inner.height, room_height));
    }
    if (request.center) {
        const double outer_height = placement.inner.height + title_bar;
        placement.position = std::pair{
            static_cast<int>(std::lround(work_x + (work_width - placement.inner.width) / 2)),
            static_cast<int>(std::lround(work_y + (work_height - outer_height) / 2))};
    }
    return placement;
}

// A web view on the shared context, with this process's acceleration choice, owned by the
// caller (not floating).
WebKitWebView* new_web_view(App& app, Backend& backend) {
    WebKitWebContext* context = shared_context(backend);
    prepare_context(context, app, backend);
    GtkWidget* view = webkit().webkit_web_view_new_with_context(context);
    g_object_ref_sink(view);
    apply_web_view_settings(as_web_view(view));
    return as_web_view(view);
}

int pixels(double logical) {
    return std::max(1, static_cast<int>(std::lround(logical)));
}

}  // namespace

WindowParts* parts_of(WebKitWebView* view) {
    return static_cast<WindowParts*>(g_object_get_data(G_OBJECT(view), PARTS_KEY));
}

WebKitWebView* web_view_of(GtkWidget* window) {
    GtkWidget* overlay = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    GtkWidget* child = GTK_IS_OVERLAY(overlay) ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    return is_web_view(child) ? as_web_view(child) : nullptr;
}

}  // namespace gtk

std::expected<Window, std::string> WindowBuilder::build() {
    auto* backend = static_cast<gtk::Backend*>(app_.impl().backend.get());
    if (backend == nullptr) {
        return std::unexpected(std::string("la aplicación no tiene pantalla"));
    }
    const WindowRequest& request = request_;
    if (auto engine = gtk::open_webkit(); !engine) {
        return std::unexpected(engine.error());
    }

    // A failing monitor query only costs the placement: the window opens all the same.
    std::optional<Monitor> monitor;
    if (auto queried = app_.primary_monitor()) {
        monitor = *queried;
    }
    const gtk::Placement placement = gtk::place(request, monitor);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), gtk::pixels(placement.inner.width),
                                gtk::pixels(placement.inner.height));
    if (request.min_inner_size) {
        // Rounded up: the client area never gets smaller than the minimum asked for.
        GdkGeometry hints{};
        hints.min_width = std::max(0, static_cast<int>(std::ceil(request.min_inner_size->width)));
        hints.min_height = std::max(0, static_cast<int>(std::ceil(request.min_inner_size->height)));
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (placement.position) {
        gtk_window_move(GTK_WINDOW(window), placement.position->first, placement.position->second);
    } else if (request.center) {
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    if (const auto& icon = app_.config().default_window_icon) {
        if (GdkPixbuf* pixbuf = gtk::icon_pixbuf(*icon)) {
            gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
            g_object_unref(pixbuf);
        }
    }

    // The view made ahead of time, when there is one, already has its web process running.
    WebKitWebView* web_view = std::exchange(backend->warm_view, nullptr);
    if (web_view == nullptr) {
        web_view = gtk::new_web_view(app_, *backend);
    }
    WebKitWebContext* context = gtk::webkit().webkit_web_view_get_context(web_view);
    GtkWidget* view = GTK_WIDGET(web_view);

    // The web view fills the window; what a feature shows over it goes in the overlay.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);

    // The web view owns the window's record, and with it the client: both go when it does,
    // after its last signal.
    auto* parts = new gtk::WindowParts{
        app_.impl(), *backend, request.label, web_view, GTK_OVERLAY(overlay), request.client, {}};
    parts->window = window;
    g_object_set_data_full(G_OBJECT(view), gtk::PARTS_KEY, parts,
                           [](gpointer data) { delete static_cast<gtk::WindowParts*>(data); });
    // A required feature that cannot attach fails the window; an optional one is logged and the
    // window goes on without it.
    auto attached = attach_features(std::span<const gtk::WindowFeature>(gtk::FEATURES), *parts,
                                    [this](const std::string& line) { app_.impl().tell(line); });
    if (!attached) {
        g_object_unref(view);
        gtk_widget_destroy(window);
        return std::unexpected(attached.error());
    }

    gtk::attach_command_bridge(context, window, gtk::as_web_view(view), request.label);

    gtk_container_add(GTK_CONTAINER(overlay), view);
    g_object_unref(view);  // the window holds it now
    backend->windows.push_back(window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk::on_window_destroy), backend);

    const std::string address(request.url.href());
    gtk::webkit().webkit_web_view_load_uri(gtk::as_web_view(view), address.c_str());
    gtk_widget_show_all(window);
    gtk::serve_front_request(*backend);  // asked for while there was no window yet
    return Window(request.label);
}

void App::prepare_web_engine() {
    auto* backend = static_cast<gtk::Backend*>(impl_->backend.get());
    if (backend == nullptr || backend->warm_view != nullptr || !backend->windows.empty()) {
        return;
    }
    // Opening the engine is most of the work here; when it fails, the window says why.
    if (!gtk::open_webkit()) {
        return;
    }
    // Making the view starts the context's network process. Its web process would wait for the
    // first load, which is the server's page and cannot come yet; a view related to it needs
    // that process at once, so one is made and dropped straight away. The warm view's first
    // load then goes to that process, since the view has shown nothing before.
    backend->warm_view = gtk::new_web_view(*this, *backend);
    GtkWidget* related = gtk::webkit().webkit_web_view_new_with_related_view(backend->warm_view);
    g_object_ref_sink(related);
    g_object_unref(related);
}

}  // namespace shell
