// The gtk backend's windows: a GtkWindow holding one WebKitWebView, sized and placed on the
// primary monitor, whose navigations and new-window requests go to the window's hooks.

#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <os/os.hpp>
#include <shell/commands.hpp>

#include "../app_impl.hpp"
#include "app_content.hpp"
#include "backend.hpp"
#include "permissions_gtk.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"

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

// What one window's web view needs in its signal handlers. Owned by the web view; freed when
// the web view is.
struct WindowHooks {
    std::string label;
    NavigationHook navigation;
    NewWindowHook new_window;
    // The address the hook last let the main frame load, for the check when a page commits.
    std::string allowed;
    // False when the navigation gate could not be started: then every navigation is put to
    // the hook here, before its request is made (and without holding it).
    bool gate = true;
};

constexpr const char* HOOKS_KEY = "shell-window-hooks";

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

// How navigations reach the navigation hook.
//
// WebKitGTK asks the same navigation-action question ("decide-policy") for the main frame and
// for every frame inside the page, and its API tells neither apart. The navigation hook decides
// whether the window may show an address at all (a refusal hands the address to the browser),
// which is a question about the main frame only: a frame that a page embeds (a map, a video)
// loads inside that page, cannot replace it, and must never make a browser window pop up on
// its own. So frames inside the page are let through without asking the hook.
//
// The main frame's document requests (the first one and each redirect) are held in the web
// process before they leave, and the navigation gate asks the hook (decide_main_frame_load).
// A refused request is sent to an address that fails inside the engine: the server never hears
// of it, the load ends in "load-failed", and the page on show stays, without an error page.
// Whatever commits is checked once more, so a refused address can never become the page even
// if a load reached it without its request passing the gate.
//
// Two kinds of navigation are decided here instead, in "decide-policy": those to schemes that
// the engine does not load (they make no request), and, when the gate could not be started,
// every one (not held: the question comes before the request exists).

// The hook's answer for a main-frame load of `uri`.
bool ask_hook(WindowHooks& hooks, const char* uri) {
    if (!hooks.navigation || uri == nullptr || *uri == '\0') {
        return true;
    }
    auto target = url::parse(uri);
    // The engine only loads addresses it could parse itself; one that our parser rejects is
    // not let through on trust.
    const bool allowed = target && hooks.navigation(*target);
    if (allowed) {
        hooks.allowed = uri;
    }
    return allowed;
}

// Schemes whose addresses the engine loads itself; a navigation to any other (mailto:, tel:,
// custom protocols) is no load at all: the engine fails it, and its request never reaches the
// gate. Those are put to the hook here instead, which may hand them over.
bool engine_loads(std::string_view scheme) {
    for (std::string_view own : {"http", "https", "file", "data", "blob", "about", "resource"}) {
        if (scheme == own) {
            return true;
        }
    }
    const std::string_view refused(web_process::REFUSED_URI);
    return scheme == APP_SCHEME || scheme == refused.substr(0, refused.find(':'));
}

bool on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer data) {
    // A link with a target of its own (target=_blank) first comes here as a new-window action.
    // Letting it go on makes the web view emit "create", which is also the only signal a
    // script's window.open() produces; answering both kinds there gives the new-window hook
    // exactly one call per request, and the navigation hook none.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit().webkit_policy_decision_use(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return false;
    }
    auto& hooks = *static_cast<WindowHooks*>(data);
    WebKitNavigationAction* action =
        webkit().webkit_navigation_policy_decision_get_navigation_action(
            reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    WebKitURIRequest* request =
        action != nullptr ? webkit().webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit().webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
        return false;
    }
    const auto target = url::parse(uri);
    // With the gate, main-frame loads are checked there; without it, here, frames included,
    // since this question does not say which frame asks.
    if (hooks.gate && target && engine_loads(target->scheme())) {
        return false;
    }
    if (ask_hook(hooks, uri)) {
        return false;  // the engine's own course
    }
    webkit().webkit_policy_decision_ignore(decision);
    return true;
}

gboolean on_decide_policy_signal(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    return on_decide_policy(view, decision, type, data) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto& hooks = *static_cast<WindowHooks*>(data);
    const char* uri = webkit().webkit_web_view_get_uri(view);
    if (uri == nullptr || hooks.allowed == uri || ask_hook(hooks, uri)) {
        return;
    }
    // Too late to keep the previous page: show an empty one rather than the refused one. That
    // empty page is ours, so its own commit is not put to the hook.
    webkit().webkit_web_view_stop_loading(view);
    hooks.allowed = "about:blank";
    webkit().webkit_web_view_load_html(view, "", nullptr);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& hooks = *static_cast<WindowHooks*>(data);
    if (hooks.new_window) {
        WebKitURIRequest* request = webkit().webkit_navigation_action_get_request(action);
        const char* uri =
            request != nullptr ? webkit().webkit_uri_request_get_uri(request) : nullptr;
        if (uri != nullptr) {
            if (auto target = url::parse(uri)) {
                // The engine hands over the window's features only on a view that we create,
                // so the hook sees the defaults, and whether a user's action started it.
                WindowFeatures features;
                features.user_initiated =
                    webkit().webkit_navigation_action_is_user_gesture(action) != FALSE;
                hooks.new_window(*target, features);
            }
        }
    }
    // This shell never opens a second web view: whatever the hook answered, the request ends
    // here.
    return nullptr;
}

void free_hooks(gpointer data, GClosure*) {
    delete static_cast<WindowHooks*>(data);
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
    WebKitSettings* settings = webkit().webkit_web_view_get_settings(as_web_view(view));
    if (software_rendering_only()) {
        webkit().webkit_settings_set_hardware_acceleration_policy(
            settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Scripts' window requests reach "create" with or without a click, marked with the
    // engine's own judgement of a user's gesture, so the new-window hook decides them (and can
    // say why one was refused) instead of the engine dropping some unseen.
    webkit().webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    apply_web_view_policy(as_web_view(view));
    return as_web_view(view);
}

int pixels(double logical) {
    return std::max(1, static_cast<int>(std::lround(logical)));
}

}  // namespace

bool decide_main_frame_load(WebKitWebView* view, const char* uri) {
    auto* hooks = static_cast<WindowHooks*>(g_object_get_data(G_OBJECT(view), HOOKS_KEY));
    return hooks == nullptr || ask_hook(*hooks, uri);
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

    auto* hooks = new gtk::WindowHooks{
        request.label, request.navigation, request.new_window, {}, !backend->gate_failure};
    if (backend->gate_failure && request.notice) {
        request.notice("No se pudo crear la puerta de navegación (" + *backend->gate_failure +
                       "); la ventana decide las navegaciones sin retener las peticiones.");
    }
    // The web view owns the hooks: the destroy notify of the first connection frees them.
    g_signal_connect_data(view, "load-changed", G_CALLBACK(gtk::on_load_changed), hooks,
                          gtk::free_hooks, GConnectFlags{});
    g_object_set_data(G_OBJECT(view), gtk::HOOKS_KEY, hooks);
    g_signal_connect(view, "decide-policy", G_CALLBACK(gtk::on_decide_policy_signal), hooks);
    g_signal_connect(view, "create", G_CALLBACK(gtk::on_create), hooks);
    gtk::attach_permission_policy(web_view, request.permission);
    gtk::attach_download_hooks(gtk::as_web_view(view), request);
    gtk::attach_page_hooks(gtk::as_web_view(view), request);
    gtk::attach_zoom(gtk::as_web_view(view), request);
    gtk::attach_print_hooks(gtk::as_web_view(view), request);
    gtk::attach_menu_checks(gtk::as_web_view(view), request);

    gtk::attach_command_bridge(context, window, gtk::as_web_view(view), request.label);

    gtk_container_add(GTK_CONTAINER(window), view);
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
