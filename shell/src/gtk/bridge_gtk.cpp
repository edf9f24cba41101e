// The UI process side of the command bridge: calls arrive from the web process extension with
// the sending frame's id and address; the shared CommandBridge checks and runs them, and this
// file supplies what needs the windows themselves.

#include <gdk/gdk.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "../app_impl.hpp"
#include "../bridge.hpp"
#include "app_content.hpp"
#include "backend.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// Connects pages' command calls to the windows they act on. prepare_context sets a web context up
// once and hangs a BridgeState on it under this key; attach_command_bridge, which must come after
// it, enters a window in the host's label map and listens for its view's messages. A call then
// runs from on_user_message through CommandBridge to GtkHost, which finds the window by label, and
// the result goes back as the message's reply. Events travel the other way through deliver_event.
// The context owns the state, while window entries leave the map as their windows are destroyed.
constexpr const char* BRIDGE_KEY = "shell-command-bridge";

// The folder holding the web process extension: beside the executable in an installation,
// else where this build put it.
std::string extension_folder() {
    // Errors are collected in ec instead of thrown, so an unreadable link or folder just leads to
    // the build's path. For an executable at /opt/x/bin/demo the folder tried is
    // /opt/x/bin/web-extensions, and it counts only when the library itself is in it.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = exe.parent_path() / "web-extensions";
        if (std::filesystem::exists(beside / "libshell-web-extension.so", ec)) {
            return beside.string();
        }
    }
    return SHELL_WEB_EXTENSION_DIR;
}

// Carries out the bridge's commands with GTK calls. Commands naming a window go through find(), so
// an unknown label becomes an error text, or a dropped event, before a widget is touched. Sizes
// and positions reported for windows and views are physical pixels, GTK's logical values times the
// scale factor; those received by the setters are logical and go to GTK unscaled.
class GtkHost final : public CommandHost {
  public:
    GtkHost(App& app, Backend& backend) : app_(app), backend_(backend) {}

    // Plain pointers without a reference of their own. They stay valid because the destroy handler
    // set in attach_command_bridge removes the entry when the window goes.
    struct Views {
        GtkWidget* window;
        WebKitWebView* view;
    };
    // The transparent comparison lets find() look up a string_view without building a string
    // first.
    std::map<std::string, Views, std::less<>> windows;

    // Works in two passes: GTK's own size and position fill inner and outer alike, then the
    // GdkWindow, if there is one, corrects them with the real frame.
    std::expected<WindowInfo, std::string> window_info(std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        GtkWindow* window = GTK_WINDOW(found->window);
        const int scale = gtk_widget_get_scale_factor(found->window);
        WindowInfo info;
        if (const char* title = gtk_window_get_title(window)) {
            info.title = title;
        }
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_get_position(window, &x, &y);
        // A width of 800 at scale 2 is reported as 1600.
        info.inner_width = static_cast<std::uint32_t>(width * scale);
        info.inner_height = static_cast<std::uint32_t>(height * scale);
        info.outer_x = x * scale;
        info.outer_y = y * scale;
        info.outer_width = info.inner_width;
        info.outer_height = info.inner_height;
        info.inner_x = info.outer_x;
        info.inner_y = info.outer_y;
        // A window that has not been realized has no GdkWindow yet; the values above then stand,
        // and minimized and fullscreen keep their defaults.
        if (GdkWindow* gdk = gtk_widget_get_window(found->window)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            int origin_x = 0, origin_y = 0;
            gdk_window_get_origin(gdk, &origin_x, &origin_y);
            // The frame extents include the window manager's decoration, while the origin is the
            // corner of the content. With a frame at y 100, an origin at y 137 and scale 2,
            // outer_y is 200 and inner_y is 274.
            info.outer_x = frame.x * scale;
            info.outer_y = frame.y * scale;
            // Clamped before the cast, because a negative width would wrap to a huge unsigned
            // number.
            info.outer_width = static_cast<std::uint32_t>(std::max(frame.width, 0) * scale);
            info.outer_height = static_cast<std::uint32_t>(std::max(frame.height, 0) * scale);
            info.inner_x = origin_x * scale;
            info.inner_y = origin_y * scale;
            const GdkWindowState state = gdk_window_get_state(gdk);
            info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
            info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        info.scale_factor = scale;
        info.maximized = gtk_window_is_maximized(window);
        info.focused = gtk_window_is_active(window);
        info.visible = gtk_widget_get_visible(found->window);
        info.decorated = gtk_window_get_decorated(window);
        info.resizable = gtk_window_get_resizable(window);
        return info;
    }

    std::expected<WebviewInfo, std::string> webview_info(std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(found->view));
        WebviewInfo info;
        // Title and address can both be null before anything has loaded; the fields then stay
        // empty.
        if (const char* title = webkit().webkit_web_view_get_title(found->view)) {
            info.title = title;
        }
        if (const char* uri = webkit().webkit_web_view_get_uri(found->view)) {
            info.url = uri;
        }
        // The allocation is measured within the window, not on the screen, so x and y tell where
        // the view sits inside its window.
        GtkAllocation area;
        gtk_widget_get_allocation(GTK_WIDGET(found->view), &area);
        info.x = area.x * scale;
        info.y = area.y * scale;
        info.width = static_cast<std::uint32_t>(std::max(area.width, 0) * scale);
        info.height = static_cast<std::uint32_t>(std::max(area.height, 0) * scale);
        return info;
    }

    // Tells three cases apart: an error for an unknown label, an empty optional when the window is
    // not realized or GDK names no monitor, and otherwise the monitor.
    std::expected<std::optional<Monitor>, std::string> current_monitor(
        std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        GdkWindow* gdk = gtk_widget_get_window(found->window);
        if (gdk == nullptr) {
            return std::optional<Monitor>{};
        }
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        return monitor != nullptr ? std::optional<Monitor>{describe_monitor(monitor)}
                                  : std::optional<Monitor>{};
    }

    std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
        return app_.primary_monitor();
    }

    std::expected<std::vector<Monitor>, std::string> monitors() override {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
            return std::unexpected(std::string("no hay pantalla abierta"));
        }
        std::vector<Monitor> all;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            all.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
        }
        return all;
    }

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        return app_.resource_dir();
    }

    // Success means that the label was found and the request made. Maximizing, minimizing and the
    // like are carried out by the window manager, so the state may change later or not at all.
    std::expected<void, std::string> window_action(std::string_view label,
                                                   WindowAction action) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        GtkWindow* window = GTK_WINDOW(found->window);
        switch (action) {
            case WindowAction::ToggleMaximize:
                gtk_window_is_maximized(window) ? gtk_window_unmaximize(window)
                                                : gtk_window_maximize(window);
                break;
            case WindowAction::Maximize:
                gtk_window_maximize(window);
                break;
            case WindowAction::Unmaximize:
                gtk_window_unmaximize(window);
                break;
            case WindowAction::Minimize:
                gtk_window_iconify(window);
                break;
            case WindowAction::Show:
                gtk_widget_show(found->window);
                break;
            case WindowAction::Hide:
                gtk_widget_hide(found->window);
                break;
            case WindowAction::Close:
                // Acts like the title bar's close button: the window gets its delete event first
                // and a handler may still keep it open.
                gtk_window_close(window);
                break;
            case WindowAction::Focus:
                // Also shows a hidden window and restores a minimized one, besides asking for the
                // focus.
                gtk_window_present(window);
                break;
            case WindowAction::Reload:
                webkit().webkit_web_view_reload(found->view);
                break;
            case WindowAction::ToggleDevtools: {
                // Views start with developer tools off, and the inspector needs them on, so the
                // setting comes before the toggle. It stays on after the inspector closes.
                WebKitSettings* settings = webkit().webkit_web_view_get_settings(found->view);
                webkit().webkit_settings_set_enable_developer_extras(settings, TRUE);
                WebKitWebInspector* inspector = webkit().webkit_web_view_get_inspector(found->view);
                // The inspector has no web view until it has been shown, so null counts as closed;
                // one that exists but is not visible is shown again.
                webkit().webkit_web_inspector_get_web_view(inspector) !=
                        nullptr&& gtk_widget_get_visible(
                            GTK_WIDGET(webkit().webkit_web_inspector_get_web_view(inspector)))
                    ? webkit().webkit_web_inspector_close(inspector)
                    : webkit().webkit_web_inspector_show(inspector);
                break;
            }
        }
        return {};
    }

    std::expected<void, std::string> set_title(std::string_view label,
                                               const std::string& title) override {
        return with_window(label, [&](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override {
        return with_window(label, [&](GtkWindow* w) {
            gtk_window_resize(w, whole(size.width), whole(size.height));
        });
    }
    std::expected<void, std::string> set_min_size(std::string_view label,
                                                  LogicalSize size) override {
        return with_window(label, [&](GtkWindow* w) {
            // Only the minimum size is flagged as set, so GTK ignores the other zeroed fields.
            GdkGeometry hints{};
            hints.min_width = whole(size.width);
            hints.min_height = whole(size.height);
            gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
        });
    }
    std::expected<void, std::string> set_position(std::string_view label, double x,
                                                  double y) override {
        return with_window(label, [&](GtkWindow* w) {
            // Rounded without the lower bound of whole(), since positions may be negative, as on a
            // monitor to the left of the first one.
            gtk_window_move(w, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        });
    }
    std::expected<void, std::string> set_resizable(std::string_view label, bool on) override {
        return with_window(label, [&](GtkWindow* w) { gtk_window_set_resizable(w, on); });
    }
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        return with_window(label, [&](GtkWindow* w) {
            on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w);
        });
    }
    // Looks the window up itself because with_window passes on only the GtkWindow, and the zoom
    // belongs to the view; navigate does the same.
    std::expected<void, std::string> set_zoom(std::string_view label, double zoom) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        webkit().webkit_web_view_set_zoom_level(found->view, zoom);
        return {};
    }
    std::expected<void, std::string> navigate(std::string_view label,
                                              const url::Url& target) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        const std::string address(target.href());
        webkit().webkit_web_view_load_uri(found->view, address.c_str());
        return {};
    }

    void show_app() override {
        // Goes by the backend's list of windows not yet destroyed, not by the label map.
        for (GtkWidget* window : backend_.windows) {
            gtk_widget_show(window);
        }
    }
    void hide_app() override {
        for (GtkWidget* window : backend_.windows) {
            gtk_widget_hide(window);
        }
    }
    // Ends the loop the way closing the last window does, so the exit event still comes.
    void exit_app(int) override { backend_.quit_loop(); }

    // An unknown label is dropped without an error, as the window may have closed between the
    // event and its delivery.
    void deliver_event(std::string_view label, std::uint64_t frame_id,
                       const json& message) override {
        auto found = find(label);
        if (!found) {
            return;
        }
        // The replace handler puts a substitute character in place of invalid UTF-8, on which
        // dump() would otherwise throw.
        const std::string text =
            json{{"shell:event", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
        // The frame id travels along so that the receiver can tell which frame of the page the
        // event is for. With no callback given, a failed delivery goes unnoticed here.
        webkit().webkit_web_view_send_message_to_page(
            found->view,
            webkit().webkit_user_message_new(
                web_process::EVENT_MESSAGE, g_variant_new("(ts)", guint64(frame_id), text.c_str())),
            nullptr, nullptr, nullptr);
    }

  private:
    // Returns a copy of the two pointers, so a caller holds no reference into a map whose entry
    // may be erased.
    std::expected<Views, std::string> find(std::string_view label) const {
        auto it = windows.find(label);
        if (it == windows.end()) {
            return std::unexpected("no existe la ventana \"" + std::string(label) + "\"");
        }
        return it->second;
    }

    // Runs f only when the label is known. What f returns is ignored, so the sole error is the
    // missing window.
    template <class F>
    std::expected<void, std::string> with_window(std::string_view label, F&& f) {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        f(GTK_WINDOW(found->window));
        return {};
    }

    // Rounds to the nearest integer and never goes below 1, as GTK wants sizes above zero: 640.5
    // gives 641, and 0.3 or -20 give 1.
    static int whole(double logical) { return std::max(1, static_cast<int>(std::lround(logical))); }

    App& app_;
    Backend& backend_;
};

// Everything the bridge needs, owned by the web context.
struct BridgeState {
    // Declared before bridge because members are built in this order and the bridge's constructor
    // is given the host.
    GtkHost host;
    CommandBridge bridge;
    BridgeState(App& app, Backend& backend) : host(app, backend), bridge(app.config(), host) {}
};

// What a view's message handler needs to know, one per connection. The label is fixed here when
// the window is attached, so a caller is identified by the view its message came through and not
// by anything in the message. The state is borrowed from the context.
struct ViewLink {
    BridgeState* state;
    std::string label;
};

// Returns TRUE for messages it has dealt with and FALSE for those it does not recognize, which
// leaves them to other handlers.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* link = static_cast<ViewLink*>(data);
    const char* name = webkit().webkit_user_message_get_name(message);
    GVariant* params = webkit().webkit_user_message_get_parameters(message);

    // A frame is being forgotten: its listeners are dropped so no more events are aimed at it. No
    // reply is sent, and a payload of the wrong type is swallowed without effect.
    if (g_strcmp0(name, web_process::FORGET_MESSAGE) == 0) {
        if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64)) {
            link->state->bridge.listeners().forget_frame(link->label, g_variant_get_uint64(params));
        }
        return TRUE;
    }
    // The type is checked first because g_variant_get requires a value that matches its format
    // string.
    if (g_strcmp0(name, web_process::INVOKE_MESSAGE) != 0 || params == nullptr ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(tss)"))) {
        return FALSE;
    }
    guint64 frame_id = 0;
    const char* page_url = nullptr;
    const char* text = nullptr;
    // The & makes both strings point into params instead of copying them, so they need no freeing
    // but last only as long as the message.
    g_variant_get(params, "(t&s&s)", &frame_id, &page_url, &text);
    const CallerFrame caller{link->label, page_url, frame_id};
    // The call runs to its end here, on the thread that delivers the signal, so a slow command
    // holds up the windows.
    const json reply = link->state->bridge.handle_call(caller, text);
    const std::string answer =
        json{{"shell:reply", reply}}.dump(-1, ' ', false, json::error_handler_t::replace);
    webkit().webkit_user_message_send_reply(
        message, webkit().webkit_user_message_new(web_process::REPLY_MESSAGE,
                                                  g_variant_new_string(answer.c_str())));
    return TRUE;
}

// GObject calls this when the signal connection goes, at the latest with the view, so each
// ViewLink is deleted once.
void free_link(gpointer data, GClosure*) {
    delete static_cast<ViewLink*>(data);
}

}  // namespace

// Safe to call for every window: the state stored under BRIDGE_KEY marks a context as done, and a
// second call returns at once. The app and the backend are kept by reference and must outlive the
// context.
void prepare_context(WebKitWebContext* context, App& app, Backend& backend) {
    if (g_object_get_data(G_OBJECT(context), BRIDGE_KEY) != nullptr) {
        return;
    }
    register_app_origin(context, app.config());
    const std::string folder = extension_folder();
    webkit().webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // Started before the initialization data is built, since its path and token are part of that
    // data.
    const GateEndpoint gate = start_navigation_gate(context, backend);
    const std::string origin = std::string(APP_SCHEME) + "://" + std::string(APP_HOST);
    // Web processes receive this as they start, so it has to be set before the context's first
    // view launches one. The order of the three strings is what the extension must unpack.
    webkit().webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(sss)", gate.path.c_str(), gate.token.c_str(), origin.c_str()));
    g_object_set_data_full(G_OBJECT(context), BRIDGE_KEY, new BridgeState(app, backend),
                           [](gpointer state) { delete static_cast<BridgeState*>(state); });
}

void attach_command_bridge(WebKitWebContext* context, GtkWidget* window, WebKitWebView* view,
                           const std::string& label) {
    // Without a prior prepare_context there is no state, and the window simply gets no bridge.
    auto* state = static_cast<BridgeState*>(g_object_get_data(G_OBJECT(context), BRIDGE_KEY));
    if (state == nullptr) {
        return;
    }
    state->host.windows[label] = {window, view};
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                          new ViewLink{state, label}, free_link, GConnectFlags{});
    // The window's entry goes when the window does; a later window may reuse the label.
    struct Gone {
        BridgeState* state;
        std::string label;
        GtkWidget* window;
    };
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
            auto* gone = static_cast<Gone*>(data);
            auto it = gone->state->host.windows.find(gone->label);
            // The pointer is compared because the label may already belong to another window: if a
            // second "main" was attached before the first was destroyed, the first one's handler
            // must leave the newer entry alone.
            if (it != gone->state->host.windows.end() && it->second.window == w) {
                gone->state->host.windows.erase(it);
            }
        }),
        new Gone{state, label, window},
        [](gpointer data, GClosure*) { delete static_cast<Gone*>(data); }, GConnectFlags{});
}

}  // namespace shell::gtk
