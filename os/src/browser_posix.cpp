#include <gio/gio.h>

#include <memory>
#include <string>

#include <os/os.hpp>

namespace os {

std::expected<void, std::string> open_in_browser(std::string_view url) {
    const std::string text(url);
    GError* raw_error = nullptr;
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw_error)) {
        return {};
    }
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, g_error_free);
    return std::unexpected(error ? std::string(error->message)
                                 : std::string("no se pudo abrir el navegador"));
}

}  // namespace os
