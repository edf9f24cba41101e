#include <gio/gio.h>

#include <memory>
#include <string>

#include <os/os.hpp>

namespace os {

std::expected<void, std::string> open_in_browser(std::string_view url) {
    const std::string text(url);
    GError* raw_error = nullptr;
    // The browser gets the environment the program was given, without what was set here for
    // the program's own libraries (the web engine's rendering switches among them).
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const std::string& name : own_library_variables()) {
        g_app_launch_context_unsetenv(context, name.c_str());
    }
    const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context, &raw_error);
    g_object_unref(context);
    if (launched) {
        return {};
    }
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, g_error_free);
    return std::unexpected(error ? std::string(error->message)
                                 : std::string("no se pudo abrir el navegador"));
}

}  // namespace os
