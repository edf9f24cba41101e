#pragma once
// The commands that pages may call on the shell: the catalogue (groups, commands, each group's
// default set), the access check, and the application origin that decides whether a page is
// local.
//
// The catalogue and the permission expansion depend on nothing but the standard library, so the
// build-time configuration generator compiles them in as well.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <shell/config.hpp>

namespace shell {

struct CommandEntry {
    std::string_view name;
    bool in_default_set;
};

struct CommandGroup {
    std::string_view name;
    std::span<const CommandEntry> commands;
};

// Every command group, in a fixed order.
std::span<const CommandGroup> command_catalogue();

// Whether "group:name" names a command of the catalogue.
bool is_known_command(std::string_view command);

// The commands a permission allows, as "group:name", in catalogue order. Permissions are
// "group:default" (the group's default set) and "group:allow-name" (one command).
std::expected<std::vector<std::string>, std::string> expand_permission(std::string_view permission);

// The application origin, under which packed content is served: app://localhost/ where the
// web view lets the shell register a scheme of its own (WebKitGTK), http://app.localhost/ on
// Windows, where WebView2 hands the shell the requests of a host name instead. A name under
// .localhost never reaches a network: the web view resolves it to loopback at most.
#ifdef _WIN32
inline constexpr std::string_view APP_SCHEME = "http";
inline constexpr std::string_view APP_HOST = "app.localhost";
#else
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_HOST = "localhost";
#endif
std::string app_url(std::string_view path = "/");

// Whether a page address lies under the application origin.
bool is_app_page(std::string_view page_url);

// Glob match of a label pattern: '*' matches any run of characters, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);

// Who is calling: the label of the window whose web view sent the message, and the address of
// the frame that sent it (not that of the top page).
struct Caller {
    std::string_view window_label;
    std::string_view page_url;
};

// Allowed only when a grant names the command, one of its window patterns matches the caller's
// window and the calling page is local. The error is a message for the page.
std::expected<void, std::string> check_command_access(std::span<const CommandGrant> grants,
                                                      std::string_view command,
                                                      const Caller& caller);

}  // namespace shell
