// The UI process end of the navigation gate: web processes ask here, holding a main frame's
// document request, whether it may leave. The answer is the window's navigation hook.
//
// WebKitGTK's own navigation decisions ("decide-policy") come before the request is made but do
// not say which frame they are for, and the hook must never hear of a frame inside the page; the
// web process sees the request with its frame's kind, but cannot reach the hook. So the web
// process extension asks over a private D-Bus connection to this process, and blocks until the
// answer comes: the hook runs on this (the UI) thread, as always, before anything is sent.

#include <gio/gio.h>

#include <list>

#include "app_content.hpp"
#include "backend.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

namespace protocol = web_process;

constexpr const char* GATE_XML = R"xml(
<node>
  <interface name="shell.Navigation">
    <method name="Decide">
      <arg type="t" name="page" direction="in"/>
      <arg type="s" name="address" direction="in"/>
      <arg type="b" name="allowed" direction="out"/>
    </method>
  </interface>
</node>
)xml";

struct Gate {
    Backend* backend;
    GDBusServer* server = nullptr;
    GDBusNodeInfo* info = nullptr;
    std::list<GDBusConnection*> connections;  // owned, one per web process

    ~Gate() {
        for (GDBusConnection* connection : connections) {
            g_signal_handlers_disconnect_by_data(connection, this);
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (server != nullptr) {
            g_dbus_server_stop(server);
            g_object_unref(server);
        }
        if (info != nullptr) {
            g_dbus_node_info_unref(info);
        }
    }
};

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* gate = static_cast<Gate*>(data);
    if (g_strcmp0(method, protocol::GATE_METHOD) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "shell.Navigation.Unknown", method);
        return;
    }
    guint64 page_id = 0;
    const char* address = nullptr;
    g_variant_get(parameters, "(t&s)", &page_id, &address);
    bool allowed = false;  // a page that belongs to no window of ours loads nothing
    for (GtkWidget* window : gate->backend->windows) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (is_web_view(child) &&
            webkit().webkit_web_view_get_page_id(as_web_view(child)) == page_id) {
            allowed = decide_main_frame_load(as_web_view(child), address);
            break;
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", allowed));
}

void on_closed(GDBusConnection* connection, gboolean, GError*, gpointer data) {
    auto* gate = static_cast<Gate*>(data);
    gate->connections.remove(connection);
    g_object_unref(connection);
}

gboolean on_new_connection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* gate = static_cast<Gate*>(data);
    static const GDBusInterfaceVTable VTABLE{on_method_call, nullptr, nullptr, {}};
    if (g_dbus_connection_register_object(connection, protocol::GATE_PATH,
                                          gate->info->interfaces[0], &VTABLE, gate, nullptr,
                                          nullptr) == 0) {
        return FALSE;
    }
    gate->connections.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    g_signal_connect(connection, "closed", G_CALLBACK(on_closed), gate);
    return TRUE;
}

}  // namespace

std::string start_navigation_gate(WebKitWebContext* context, Backend& backend) {
    auto* gate = new Gate{&backend, nullptr, nullptr, {}};
    g_object_set_data_full(G_OBJECT(context), "shell-navigation-gate", gate,
                           [](gpointer data) { delete static_cast<Gate*>(data); });
    gate->info = g_dbus_node_info_new_for_xml(GATE_XML, nullptr);
    // An abstract socket where the system has them: nothing to clean up. Only processes of the
    // same user get through the handshake.
    const std::string listen = std::string("unix:tmpdir=") + g_get_tmp_dir();
    gchar* guid = g_dbus_generate_guid();
    gate->server =
        g_dbus_server_new_sync(listen.c_str(), G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER,
                               guid, nullptr, nullptr, nullptr);
    g_free(guid);
    if (gate->info == nullptr || gate->server == nullptr) {
        // The web processes cannot ask, so they refuse every load: no page rather than an
        // unchecked one.
        return {};
    }
    g_signal_connect(gate->server, "new-connection", G_CALLBACK(on_new_connection), gate);
    g_dbus_server_start(gate->server);
    return g_dbus_server_get_client_address(gate->server);
}

}  // namespace shell::gtk
