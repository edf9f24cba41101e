// The UI process end of the navigation gate: web processes ask here, holding a main frame's
// document request, whether it may leave. The answer is the window's navigation hook.
//
// WebKitGTK's own navigation decisions ("decide-policy") come before the request is made but do
// not say which frame they are for, and the hook must never hear of a frame inside the page; the
// web process sees the request with its frame's kind, but cannot reach the hook. So the web
// process extension asks over a socket of this process (gate_server.cpp says who may), and
// blocks until the answer comes: the hook runs on this (the UI) thread, as always, before
// anything is sent.

#include <os/os.hpp>

#include "app_content.hpp"
#include "backend.hpp"
#include "gate_server.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

// Below the per-user base folder, used when the session has no private runtime folder.
constexpr const char* DATA_FOLDER = "Quillora Local";
constexpr const char* GATE_FOLDER = "puerta-navegacion";

std::optional<bool> decide(Backend& backend, std::uint64_t page_id, std::string_view address) {
    const std::string uri(address);
    for (GtkWidget* window : backend.windows) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (is_web_view(child) &&
            webkit().webkit_web_view_get_page_id(as_web_view(child)) == page_id) {
            return decide_main_frame_load(as_web_view(child), uri.c_str());
        }
    }
    return std::nullopt;  // a page that belongs to no window of ours loads nothing
}

}  // namespace

GateEndpoint start_navigation_gate(WebKitWebContext* context, Backend& backend) {
    auto folder = gate::private_folder(os::user_data_base() / DATA_FOLDER / GATE_FOLDER);
    std::expected<std::unique_ptr<gate::GateServer>, std::string> server =
        folder ? gate::start_gate_server(*folder,
                                         [&backend](std::uint64_t page, std::string_view address) {
                                             return decide(backend, page, address);
                                         })
               : std::unexpected(folder.error());
    if (!server) {
        backend.gate_failure = server.error();
        return {};
    }
    GateEndpoint endpoint{(*server)->path(), (*server)->token()};
    g_object_set_data_full(G_OBJECT(context), "shell-navigation-gate", server->release(),
                           [](gpointer data) { delete static_cast<gate::GateServer*>(data); });
    return endpoint;
}

}  // namespace shell::gtk
