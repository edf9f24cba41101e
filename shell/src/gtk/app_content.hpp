#pragma once
// The application origin and the page-to-shell command bridge of the gtk backend.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include <shell/shell.hpp>

namespace shell::gtk {

struct Backend;

// Readies the shared web context once, before its first web view exists: serves the packed
// content under app://localhost as a local scheme (remote pages may neither load nor navigate
// to it) and loads the web process extension that carries page messages to the bridge.
void prepare_context(WebKitWebContext* context, App& app, Backend& backend);

// Serves the packed content under app://localhost (part of prepare_context).
void register_app_origin(WebKitWebContext* context, const AppConfiguration& config);

// Where the web processes reach the navigation gate and what they must show it.
struct GateEndpoint {
    std::string path;  // the socket; empty when there is no gate
    std::string token;
};

// Starts the navigation gate for the web processes of a context (part of prepare_context).
// When it cannot be started, the endpoint is empty and the backend keeps the reason
// (Backend::gate_failure): the windows then decide in the UI process.
GateEndpoint start_navigation_gate(WebKitWebContext* context, Backend& backend);

// Connects a window's web view to the command bridge under the window's label.
void attach_command_bridge(WebKitWebContext* context, GtkWidget* window, WebKitWebView* view,
                           const std::string& label);

}  // namespace shell::gtk
