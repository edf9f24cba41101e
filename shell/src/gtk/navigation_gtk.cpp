// Where a window's page may go on WebKitGTK: main-frame loads, new windows and permission
// requests, each put to the window's navigation handler.
//
// WebKitGTK asks the same navigation-action question ("decide-policy") for the main frame and
// for every frame inside the page, and its API tells neither apart. The navigation handler
// decides whether the window may show an address at all (a refusal hands the address to the
// browser), which is a question about the main frame only: a frame that a page embeds (a map, a
// video) loads inside that page, cannot replace it, and must never make a browser window pop up
// on its own. So frames inside the page are let through without asking the handler.
//
// The main frame's document requests (the first one and each redirect) are held in the web
// process before they leave, and the navigation gate asks the handler here. The web process
// sees the request with its frame's kind but cannot reach the handler, so its extension asks
// over a socket of this process (gate_server.cpp says who may) and blocks until the answer
// comes: the handler runs on this (the UI) thread, as always, before anything is sent. A refused
// request is sent to an address that fails inside the engine: the server never hears of it, the
// load ends in "load-failed", and the page on show stays, without an error page. Whatever
// commits is checked once more, so a refused address can never become the page even if a load
// reached it without its request passing the gate.
//
// Two kinds of navigation are decided in "decide-policy" instead: those to schemes that the
// engine does not load (they make no request), and, when the gate could not be started, every
// one (not held: the question comes before the request exists).
//
// Permission requests: the engine would leave a request it hears nothing about pending until
// the page goes (which the page sees as neither yes nor no); here each is answered at once, and
// nothing is remembered: the next request is asked again.

#include <cctype>
#include <string>
#include <string_view>

#include <os/os.hpp>
#include <shell/commands.hpp>

#include "app_content.hpp"
#include "backend.hpp"
#include "gate_server.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

// Below the per-user base folder, used when the session has no private runtime folder.
constexpr const char* DATA_FOLDER = "Quillora Local";
constexpr const char* GATE_FOLDER = "puerta-navegacion";

struct NavigationState {
    NavigationHandler* handler = nullptr;  // none: every load goes on, every permission is refused
    // The address the handler last let the main frame load, for the check when a page commits.
    std::string allowed;
    // False when the navigation gate could not be started: then every navigation is put to the
    // handler in "decide-policy", before its request is made (and without holding it).
    bool gate = true;
};

// The handler's answer for a main-frame load of `uri`.
bool ask_handler(NavigationState& state, const char* uri) {
    if (state.handler == nullptr || uri == nullptr || *uri == '\0') {
        return true;
    }
    auto target = url::parse(uri);
    // The engine only loads addresses it could parse itself; one that our parser rejects is
    // not let through on trust.
    const bool allowed = target && state.handler->allow(*target);
    if (allowed) {
        state.allowed = uri;
    }
    return allowed;
}

// Schemes whose addresses the engine loads itself; a navigation to any other (mailto:, tel:,
// custom protocols) is no load at all: the engine fails it, and its request never reaches the
// gate. Those are put to the handler here instead, which may hand them over.
bool engine_loads(std::string_view scheme) {
    for (std::string_view own : {"http", "https", "file", "data", "blob", "about", "resource"}) {
        if (scheme == own) {
            return true;
        }
    }
    const std::string_view refused(web_process::REFUSED_URI);
    return scheme == APP_SCHEME || scheme == refused.substr(0, refused.find(':'));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // A link with a target of its own (target=_blank) first comes here as a new-window action.
    // Letting it go on makes the web view emit "create", which is also the only signal a
    // script's window.open() produces; answering both kinds there gives the handler exactly
    // one new-window call per request, and no navigation call.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit().webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    auto& state = *static_cast<NavigationState*>(data);
    WebKitNavigationAction* action =
        webkit().webkit_navigation_policy_decision_get_navigation_action(
            reinterpret_cast<WebKitNavigationPolicyDecision*>(decision));
    WebKitURIRequest* request =
        action != nullptr ? webkit().webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request != nullptr ? webkit().webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
        return FALSE;
    }
    const auto target = url::parse(uri);
    // With the gate, main-frame loads are checked there; without it, here, frames included,
    // since this question does not say which frame asks.
    if (state.gate && target && engine_loads(target->scheme())) {
        return FALSE;
    }
    if (ask_handler(state, uri)) {
        return FALSE;  // the engine's own course
    }
    webkit().webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto& state = *static_cast<NavigationState*>(data);
    const char* uri = webkit().webkit_web_view_get_uri(view);
    if (uri == nullptr || state.allowed == uri || ask_handler(state, uri)) {
        return;
    }
    // Too late to keep the previous page: show an empty one rather than the refused one. That
    // empty page is ours, so its own commit is not put to the handler.
    webkit().webkit_web_view_stop_loading(view);
    state.allowed = "about:blank";
    webkit().webkit_web_view_load_html(view, "", nullptr);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& state = *static_cast<NavigationState*>(data);
    if (state.handler != nullptr) {
        WebKitURIRequest* request = webkit().webkit_navigation_action_get_request(action);
        const char* uri =
            request != nullptr ? webkit().webkit_uri_request_get_uri(request) : nullptr;
        if (uri != nullptr) {
            if (auto target = url::parse(uri)) {
                // The engine hands over the window's features only on a view that we create,
                // so the handler sees the defaults, and whether a user's action started it.
                WindowFeatures features;
                features.user_initiated =
                    webkit().webkit_navigation_action_is_user_gesture(action) != FALSE;
                state.handler->new_window(*target, features);
            }
        }
    }
    // This shell never opens a second web view: whatever the handler answered, the request
    // ends here.
    return nullptr;
}

// "WebKitGeolocationPermissionRequest" → "geolocation", "WebKitUserMediaPermissionRequest" →
// "user-media": the engine's own name for the kind, without asking for its type functions.
std::string kind_of(GObject* request) {
    std::string_view name = G_OBJECT_TYPE_NAME(request);
    constexpr std::string_view PREFIX = "WebKit";
    constexpr std::string_view SUFFIX = "PermissionRequest";
    if (name.starts_with(PREFIX)) {
        name.remove_prefix(PREFIX.size());
    }
    if (name.ends_with(SUFFIX)) {
        name.remove_suffix(SUFFIX.size());
    }
    std::string kind;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c)) != 0) {
            if (!kind.empty()) {
                kind.push_back('-');
            }
            kind.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else {
            kind.push_back(c);
        }
    }
    return kind.empty() ? std::string("desconocido") : kind;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
    const auto& state = *static_cast<NavigationState*>(data);
    PermissionRequest asked{kind_of(G_OBJECT(request)), {}};
    if (const char* page = webkit().webkit_web_view_get_uri(view)) {
        if (auto address = url::parse(page)) {
            asked.origin = address->origin();
        }
    }
    if (state.handler != nullptr && state.handler->permit(asked)) {
        webkit().webkit_permission_request_allow(request);
    } else {
        webkit().webkit_permission_request_deny(request);
    }
    return TRUE;
}

// The window whose page is `page_id` answers a web process that holds its main frame's request
// for `address`.
std::optional<bool> decide(Backend& backend, std::uint64_t page_id, std::string_view address) {
    const std::string uri(address);
    for (GtkWidget* window : backend.windows) {
        WebKitWebView* view = web_view_of(window);
        if (view != nullptr && webkit().webkit_web_view_get_page_id(view) == page_id) {
            WindowParts* parts = parts_of(view);
            auto* state = parts != nullptr ? parts->slots.find<NavigationState>() : nullptr;
            return state == nullptr || ask_handler(*state, uri.c_str());
        }
    }
    return std::nullopt;  // a page that belongs to no window of ours loads nothing
}

std::expected<void, std::string> attach(WindowParts& window) {
    auto& state = window.slots.slot<NavigationState>();
    state.handler = window.client->navigation();
    state.gate = !window.backend.gate_failure;
    if (window.backend.gate_failure) {
        window.app.tell("No se pudo crear la puerta de navegación (" +
                        *window.backend.gate_failure +
                        "); la ventana decide las navegaciones sin retener las peticiones.");
    }
    GObject* view = G_OBJECT(window.view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &state);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &state);
    return {};
}

}  // namespace

const WindowFeature navigation_feature{"navigation", true, &attach};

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
