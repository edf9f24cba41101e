// Permission requests of a web view. The engine would leave a request it hears nothing about
// pending until the page goes (which the page sees as neither yes nor no); here each is answered
// at once, and nothing is remembered: the next request is asked again.

#include "permissions_gtk.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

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
    const auto& hook = *static_cast<PermissionHook*>(data);
    PermissionRequest asked{kind_of(G_OBJECT(request)), {}};
    if (const char* page = webkit().webkit_web_view_get_uri(view)) {
        if (auto address = url::parse(page)) {
            asked.origin = address->origin();
        }
    }
    if (hook && hook(asked)) {
        webkit().webkit_permission_request_allow(request);
    } else {
        webkit().webkit_permission_request_deny(request);
    }
    return TRUE;
}

}  // namespace

void attach_permission_policy(WebKitWebView* view, PermissionHook hook) {
    g_signal_connect_data(
        view, "permission-request", G_CALLBACK(on_permission_request),
        new PermissionHook(std::move(hook)),
        [](gpointer data, GClosure*) { delete static_cast<PermissionHook*>(data); },
        GConnectFlags{});
}

}  // namespace shell::gtk
