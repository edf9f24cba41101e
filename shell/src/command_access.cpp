// Who may call which command: the application origin and the access check.

#include <url/url.hpp>

#include <shell/commands.hpp>

namespace shell {

// Builds addresses of the application's own origin, recognises pages that belong to it, and
// decides from a list of grants whether a caller may run a command. The access check gets the
// page's origin from is_app_page and tests the caller's window label against each grant's patterns
// with label_matches. No state is kept between calls, and whatever no grant covers is refused.
std::string app_url(std::string_view path) {
    std::string text = std::string(APP_SCHEME) + "://" + std::string(APP_HOST);
    if (!path.starts_with('/')) {
        text += '/';
    }
    return text + std::string(path);
}

bool is_app_page(std::string_view page_url) {
    auto parsed = url::parse(page_url);
    if (!parsed) {
        return false;
    }
    // A port or credentials would make it a different origin that merely shares the host name.
    return parsed->scheme() == APP_SCHEME && parsed->host() == APP_HOST && !parsed->port() &&
           parsed->username().empty() && parsed->password().empty();
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last '*'.
    std::size_t p = 0, l = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // Lets the last star take one more character and retries the rest of the pattern. With
            // "a*c" against "abcc" the first c matches too early, so resume goes from 2 to 3 and
            // the second c completes the match.
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match empty text, so "main*" also accepts "main".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::expected<void, std::string> check_command_access(std::span<const CommandGrant> grants,
                                                      std::string_view command,
                                                      const Caller& caller) {
    const bool local = is_app_page(caller.page_url);
    bool command_granted = false;
    bool window_granted = false;
    for (const CommandGrant& grant : grants) {
        if (grant.command != command) {
            continue;
        }
        command_granted = true;
        bool window_matches = false;
        for (const std::string& pattern : grant.windows) {
            window_matches = window_matches || label_matches(pattern, caller.window_label);
        }
        window_granted = window_granted || window_matches;
        // The only successful exit: command, window and local must hold in the same grant, so two
        // grants that each meet half do not add up. The two flags only choose the error text
        // below.
        if (window_matches && grant.local && local) {
            return {};
        }
    }
    const std::string name(command);
    if (!command_granted) {
        return std::unexpected("orden no permitida: " + name);
    }
    if (!window_granted) {
        return std::unexpected("orden no permitida en la ventana \"" +
                               std::string(caller.window_label) + "\": " + name);
    }
    return std::unexpected("orden no permitida para contenido remoto: " + name);
}

}  // namespace shell
