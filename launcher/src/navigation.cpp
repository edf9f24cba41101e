#include "navigation.hpp"

#include <os/os.hpp>

#include "data-dir.hpp"

namespace quillora {
namespace {

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

bool is_local_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost";
}

bool may_hand_over(std::string_view scheme) {
    return is_web_scheme(scheme) || scheme == "mailto";
}

}  // namespace

bool navigation_filter(const url::Url& target) {
    if (!is_web_scheme(target.scheme())) {
        return true;  // not the web: the web view decides
    }
    if (auto host = target.host(); host && is_local_host(*host)) {
        return true;
    }
    open_external(target.href());
    return false;
}

shell::NewWindowResponse new_window_handler(const url::Url& target,
                                            const shell::WindowFeatures& /*features*/) {
    open_external(target.href());
    return shell::NewWindowResponse::Deny;
}

void open_external(std::string_view url_text) {
    // Texts reaching here are serializations, whose scheme is lower case and ends at the first
    // colon.
    const std::string_view scheme = url_text.substr(0, url_text.find(':'));
    auto opened = may_hand_over(scheme) ? os::open_in_browser(url_text)
                                        : std::expected<void, std::string>(std::unexpected(
                                              "esquema no permitido: " + std::string(scheme)));
    if (!opened) {
        append_launcher_log("No se pudo abrir " + std::string(url_text) + ": " + opened.error());
    }
}

}  // namespace quillora
