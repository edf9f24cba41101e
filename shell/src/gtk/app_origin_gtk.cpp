// The application origin: packed content served under app://localhost.

#include <cstring>

#include <shell/commands.hpp>

#include "../app_impl.hpp"
#include "../app_origin.hpp"
#include "app_content.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

// Serves the web engine's requests for the application's scheme out of the content held by the
// configuration. register_app_origin ties on_app_request to a web context and hands it the
// configuration's address, which must therefore stay valid while the context can still make
// requests. Each request is first tested against the application origin and then looked up by its
// path; failing either step ends it with a not-found error, and a hit is answered with status 200.
// Every way through finishes the request exactly once.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    const AppConfiguration& config = *static_cast<const AppConfiguration*>(data);
    const char* uri = webkit().webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit().webkit_uri_scheme_request_get_path(request);
    if (!is_app_page(uri != nullptr ? uri : "")) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "%s no pertenece al origen de la aplicación", uri);
        webkit().webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto packed = packed_response(config, path != nullptr ? path : "/");
    if (!packed) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s no existe", path);
        webkit().webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    // g_bytes_new copies the body, so the stream stays readable after packed goes out of scope,
    // even when the engine reads it once this function has returned.
    GBytes* body = g_bytes_new(packed->body.data(), packed->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit().webkit_uri_scheme_response_new(stream, static_cast<gint64>(packed->body.size()));
    webkit().webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit().webkit_uri_scheme_response_set_content_type(response, content_type(packed->key));
    // The header set replaces the response's headers, so it carries the type as well.
    SoupMessageHeaders* headers = webkit().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : packed->headers) {
        webkit().soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit().webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit().webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only our own references: the response keeps the stream and the stream keeps the
    // bytes for as long as the engine reads.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

void register_app_origin(WebKitWebContext* context, const AppConfiguration& config) {
    const std::string scheme(APP_SCHEME);
    // The const_cast only satisfies gpointer, since on_app_request casts back to const. No destroy
    // callback is given, as the configuration belongs to the caller.
    webkit().webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), on_app_request, const_cast<AppConfiguration*>(&config), nullptr);
    WebKitSecurityManager* security = webkit().webkit_web_context_get_security_manager(context);
    // Local, like files: pages from the network can neither embed nor open these addresses.
    webkit().webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    webkit().webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace shell::gtk
