#include "navigation.hpp"

#include <shell/shell.hpp>

#include <os/os.hpp>

#include "data-dir.hpp"
#include "server-contract.hpp"
#include "server-end.hpp"

namespace quillora {
namespace {

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https";
}

bool is_local_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost";
}

// Schemes the web view handles itself: its blank page, addresses that carry their content, the
// page's own objects, local files, and the page's own script links.
bool is_engine_scheme(std::string_view scheme) {
    return scheme == "about" || scheme == "data" || scheme == "blob" || scheme == "file" ||
           scheme == "javascript";
}

bool may_hand_over(std::string_view scheme) {
    return is_web_scheme(scheme) || scheme == "mailto";
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_mail_field_kept(std::string_view field) {
    const std::string_view name = field.substr(0, field.find('='));
    for (std::string_view kept : {"subject", "body", "cc", "bcc"}) {
        if (equals_ascii_nocase(name, kept)) {
            return true;
        }
    }
    return false;
}

// A mail address keeps the recipient and the subject, body, cc and bcc fields, and nothing
// else: some mail programs honour fields such as attach= or attachment=, which would let a
// page prepare a mail carrying a local file. The fragment means nothing to a mail program.
std::string mail_to_hand_over(std::string_view url_text) {
    url_text = url_text.substr(0, url_text.find('#'));
    const std::size_t question = url_text.find('?');
    std::string out(url_text.substr(0, question));
    if (question == std::string_view::npos) {
        return out;
    }
    std::string_view fields = url_text.substr(question + 1);
    char separator = '?';
    for (;;) {
        const std::size_t amp = fields.find('&');
        if (const std::string_view field = fields.substr(0, amp); is_mail_field_kept(field)) {
            out.push_back(separator);
            out.append(field);
            separator = '&';
        }
        if (amp == std::string_view::npos) {
            return out;
        }
        fields.remove_prefix(amp + 1);
    }
}

}  // namespace

url::Url server_first_address() {
    // A literal of ours: it always parses.
    return *url::parse("http://" + std::string(SERVER_HOST) + ":" + std::to_string(SERVER_PORT) +
                       "/");
}

bool is_local_page(const url::Url& address) {
    const auto host = address.host();
    return is_web_scheme(address.scheme()) && host && is_local_host(*host);
}

bool navigation_filter(const url::Url& target) {
    if (is_engine_scheme(target.scheme())) {
        return true;  // the web view's own
    }
    if (!is_web_scheme(target.scheme())) {
        // Another program's (mail, telephone, custom protocols): never started by the web
        // view itself, only through the hand-over, which knows which are safe to open.
        open_external(target.href());
        return false;
    }
    if (is_local_page(target)) {
        return true;
    }
    open_external(target.href());
    return false;
}

bool LocalNavigation::allow(const url::Url& target) {
    if (app_ != nullptr && take_reopen_request(*app_, target)) {
        return false;
    }
    return navigation_filter(target);
}

shell::NewWindowResponse new_window_handler(const url::Url& target,
                                            const shell::WindowFeatures& features) {
    if (!features.user_initiated) {
        append_launcher_log("Ventana emergente rechazada (sin acción del usuario): " +
                            std::string(target.href()));
        return shell::NewWindowResponse::Deny;
    }
    open_external(target.href());
    return shell::NewWindowResponse::Deny;
}

bool permission_handler(const shell::PermissionRequest& request) {
    append_launcher_log("Permiso denegado: " + request.kind +
                        (request.origin.empty() ? std::string() : " (" + request.origin + ")"));
    return false;
}

void open_external(std::string_view url_text) {
    // The system's "open" may show windows of its own; it runs once the web view's event that
    // led here has returned (at once where the engine allows it).
    shell::after_current_event([text = std::string(url_text)] {
        // Texts reaching here are serializations, whose scheme is lower case and ends at the
        // first colon.
        const std::string_view scheme = std::string_view(text).substr(0, text.find(':'));
        std::expected<void, std::string> opened;
        if (!may_hand_over(scheme)) {
            opened = std::unexpected("esquema no permitido: " + std::string(scheme));
        } else if (scheme == "mailto") {
            opened = os::open_in_browser(mail_to_hand_over(text));
        } else {
            opened = os::open_in_browser(text);
        }
        if (!opened) {
            append_launcher_log("No se pudo abrir " + text + ": " + opened.error());
        }
    });
}

}  // namespace quillora
