// The application origin: packed content served under app://localhost.

#include <cstring>

#include <shell/commands.hpp>

#include "../app_impl.hpp"
#include "app_content.hpp"

namespace shell::gtk {
namespace {

const char* content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, const char*> TYPES[] = {
        {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},  {".png", "image/png"},       {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},     {".webp", "image/webp"},     {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (const auto& [suffix, type] : TYPES) {
        if (key.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const AppConfiguration& config = *static_cast<const AppConfiguration*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!is_app_page(uri != nullptr ? uri : "")) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "%s no pertenece al origen de la aplicación", uri);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Any path that names no packed file is answered with the start page.
    std::string key = path != nullptr && path[0] == '/' ? path : "/";
    auto bytes = config.assets.find(key);
    if (!bytes) {
        key = "/index.html";
        bytes = config.assets.find(key);
    }
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s no existe", path);
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type(key));
    // The header set replaces the response's headers, so it carries the type as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type(key));
    // Only what the configuration asks for: no content security policy unless one is set.
    if (const auto& csp = config.security.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    }
    for (const auto& [name, value] : config.security.extra_headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_app_origin(WebKitWebContext* context, const AppConfiguration& config) {
    const std::string scheme(APP_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_app_request,
                                           const_cast<AppConfiguration*>(&config), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Local, like files: pages from the network can neither embed nor open these addresses.
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace shell::gtk
