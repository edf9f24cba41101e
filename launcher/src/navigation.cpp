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
    std::expected<void, std::string> opened;
    if (!may_hand_over(scheme)) {
        opened = std::unexpected("esquema no permitido: " + std::string(scheme));
    } else if (scheme == "mailto") {
        opened = os::open_in_browser(mail_to_hand_over(url_text));
    } else {
        opened = os::open_in_browser(url_text);
    }
    if (!opened) {
        append_launcher_log("No se pudo abrir " + std::string(url_text) + ": " + opened.error());
    }
}

}  // namespace quillora
