#pragma once
// The web engine's library, opened when the first web view is about to be made instead of
// with the program.
//
// Linked the usual way, WebKitGTK and what it pulls in cost about a tenth of a second of
// relocations before main() runs, and all of it would come before the local server is
// started. Opened here, while the launcher waits for that server, the same work overlaps the
// server's own start. The program's code calls the engine through the table below, filled
// by name from the opened library; the headers still give every entry its exact type.

#include <webkit2/webkit2.h>

#include <expected>
#include <string>

namespace shell::gtk {

// Every engine function the UI process calls (the web process extension links the engine in
// the usual way: it runs inside the engine's own process).
#define QUILLORA_WEBKIT_FUNCTIONS(X)                                  \
    X(webkit_back_forward_list_get_current_item)                      \
    X(webkit_context_menu_append)                                     \
    X(webkit_context_menu_get_items)                                  \
    X(webkit_context_menu_get_n_items)                                \
    X(webkit_context_menu_item_get_stock_action)                      \
    X(webkit_context_menu_item_is_separator)                          \
    X(webkit_context_menu_item_new_from_gaction)                      \
    X(webkit_context_menu_item_new_separator)                         \
    X(webkit_context_menu_remove)                                     \
    X(webkit_cookie_manager_set_persistent_storage)                   \
    X(webkit_download_cancel)                                         \
    X(webkit_download_get_request)                                    \
    X(webkit_download_get_web_view)                                   \
    X(webkit_download_set_allow_overwrite)                            \
    X(webkit_download_set_destination)                                \
    X(webkit_navigation_action_get_request)                           \
    X(webkit_navigation_action_is_user_gesture)                       \
    X(webkit_navigation_policy_decision_get_navigation_action)        \
    X(webkit_network_error_quark)                                     \
    X(webkit_permission_request_allow)                                \
    X(webkit_permission_request_deny)                                 \
    X(webkit_policy_decision_download)                                \
    X(webkit_policy_decision_ignore)                                  \
    X(webkit_policy_decision_use)                                     \
    X(webkit_policy_error_quark)                                      \
    X(webkit_print_operation_get_page_setup)                          \
    X(webkit_print_operation_get_print_settings)                      \
    X(webkit_print_operation_new)                                     \
    X(webkit_print_operation_print)                                   \
    X(webkit_print_operation_set_page_setup)                          \
    X(webkit_print_operation_set_print_settings)                      \
    X(webkit_response_policy_decision_is_main_frame_main_resource)    \
    X(webkit_response_policy_decision_is_mime_type_supported)         \
    X(webkit_security_manager_register_uri_scheme_as_local)           \
    X(webkit_security_manager_register_uri_scheme_as_secure)          \
    X(webkit_settings_new)                                            \
    X(webkit_settings_set_enable_developer_extras)                    \
    X(webkit_settings_set_hardware_acceleration_policy)               \
    X(webkit_settings_set_javascript_can_open_windows_automatically)  \
    X(webkit_uri_request_get_uri)                                     \
    X(webkit_uri_scheme_request_finish_error)                         \
    X(webkit_uri_scheme_request_finish_with_response)                 \
    X(webkit_uri_scheme_request_get_path)                             \
    X(webkit_uri_scheme_request_get_uri)                              \
    X(webkit_uri_scheme_response_new)                                 \
    X(webkit_uri_scheme_response_set_content_type)                    \
    X(webkit_uri_scheme_response_set_http_headers)                    \
    X(webkit_uri_scheme_response_set_status)                          \
    X(webkit_user_message_get_name)                                   \
    X(webkit_user_message_get_parameters)                             \
    X(webkit_user_message_new)                                        \
    X(webkit_user_message_send_reply)                                 \
    X(webkit_web_context_get_security_manager)                        \
    X(webkit_web_context_new_with_website_data_manager)               \
    X(webkit_web_context_register_uri_scheme)                         \
    X(webkit_web_context_set_web_extensions_directory)                \
    X(webkit_web_context_set_web_extensions_initialization_user_data) \
    X(webkit_web_inspector_close)                                     \
    X(webkit_web_inspector_get_web_view)                              \
    X(webkit_web_inspector_show)                                      \
    X(webkit_web_view_can_go_back)                                    \
    X(webkit_web_view_get_back_forward_list)                          \
    X(webkit_web_view_get_context)                                    \
    X(webkit_web_view_get_estimated_load_progress)                    \
    X(webkit_web_view_get_inspector)                                  \
    X(webkit_web_view_get_is_web_process_responsive)                  \
    X(webkit_web_view_get_page_id)                                    \
    X(webkit_web_view_get_settings)                                   \
    X(webkit_web_view_get_title)                                      \
    X(webkit_web_view_get_type)                                       \
    X(webkit_web_view_get_uri)                                        \
    X(webkit_web_view_get_zoom_level)                                 \
    X(webkit_web_view_go_back)                                        \
    X(webkit_web_view_go_forward)                                     \
    X(webkit_web_view_load_alternate_html)                            \
    X(webkit_web_view_load_html)                                      \
    X(webkit_web_view_load_uri)                                       \
    X(webkit_web_view_new_with_context)                               \
    X(webkit_web_view_new_with_related_view)                          \
    X(webkit_web_view_reload)                                         \
    X(webkit_web_view_send_message_to_page)                           \
    X(webkit_web_view_set_zoom_level)                                 \
    X(webkit_web_view_stop_loading)                                   \
    X(webkit_web_view_terminate_web_process)                          \
    X(webkit_website_data_manager_get_cookie_manager)                 \
    X(webkit_website_data_manager_new)                                \
    X(soup_message_headers_new)                                       \
    X(soup_message_headers_append)

struct WebKitLibrary {
#define QUILLORA_WEBKIT_ENTRY(name) decltype(&::name) name = nullptr;
    QUILLORA_WEBKIT_FUNCTIONS(QUILLORA_WEBKIT_ENTRY)
#undef QUILLORA_WEBKIT_ENTRY
};

// Opens the library and fills the table, once per process; later calls give the first
// outcome again. Main thread only. The error names the library and what went wrong.
std::expected<const WebKitLibrary*, std::string> open_webkit();

// The table; only once open_webkit() has succeeded (every web view exists after that).
const WebKitLibrary& webkit();

// A widget known to be a web view, seen as one (the engine's own cast macro would link it).
inline WebKitWebView* as_web_view(GtkWidget* widget) {
    return reinterpret_cast<WebKitWebView*>(widget);
}

// Whether a widget is a web view; false for anything else.
bool is_web_view(GtkWidget* widget);

}  // namespace shell::gtk
