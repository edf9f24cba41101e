// The shell's command catalogue. Standard library only: the configuration generator builds this
// file into itself to check and resolve grants at build time.
//
// Default sets hold what a page may safely do to itself: read the application's identity and
// the state of its window and web view, use events and paths, images, menus, resources and
// tray icons, and toggle maximise and the developer tools. Everything that changes a window or
// web view, and showing, hiding or ending the application, must be granted one by one.

#include <array>

#include <shell/commands.hpp>

namespace shell {
namespace {

// Holds constant tables of command names, each entry flagged for whether its group's default set
// includes it, and answers lookups against them. A permission such as "app:default" or
// "window:allow-close" is split at its first colon, its group is found in GROUPS, and the matching
// entries come back as "group:command" names. Those are the same names is_known_command accepts,
// so an expanded permission always names known commands. The tables are fixed at compile time and
// calls leave nothing behind.
constexpr std::array APP_COMMANDS{
    CommandEntry{"name", true},  CommandEntry{"version", true}, CommandEntry{"identifier", true},
    CommandEntry{"show", false}, CommandEntry{"hide", false},   CommandEntry{"exit", false},
};

constexpr std::array EVENT_COMMANDS{
    CommandEntry{"listen", true},
    CommandEntry{"unlisten", true},
    CommandEntry{"emit", true},
    CommandEntry{"emit_to", true},
};

constexpr std::array IMAGE_COMMANDS{
    CommandEntry{"from_bytes", true},
    CommandEntry{"size", true},
    CommandEntry{"rgba", true},
};

constexpr std::array MENU_COMMANDS{
    CommandEntry{"new", true},
    CommandEntry{"append", true},
    CommandEntry{"remove", true},
    CommandEntry{"popup", true},
    CommandEntry{"set_as_window_menu", true},
};

constexpr std::array PATH_COMMANDS{
    CommandEntry{"resolve_directory", true}, CommandEntry{"join", true},
    CommandEntry{"dirname", true},           CommandEntry{"basename", true},
    CommandEntry{"extname", true},           CommandEntry{"is_absolute", true},
};

constexpr std::array RESOURCES_COMMANDS{
    CommandEntry{"close", true},
};

constexpr std::array TRAY_COMMANDS{
    CommandEntry{"new", true},         CommandEntry{"set_icon", true},
    CommandEntry{"set_tooltip", true}, CommandEntry{"set_visible", true},
    CommandEntry{"remove", true},
};

constexpr std::array WEBVIEW_COMMANDS{
    CommandEntry{"title", true},
    CommandEntry{"url", true},
    CommandEntry{"size", true},
    CommandEntry{"position", true},
    CommandEntry{"toggle_devtools", true},
    CommandEntry{"set_zoom", false},
    CommandEntry{"navigate", false},
    CommandEntry{"reload", false},
};

// The flag belongs to the single entry, not to its effect: "window:default" includes
// toggle_maximize, while maximize and unmaximize each need a permission of their own.
constexpr std::array WINDOW_COMMANDS{
    CommandEntry{"title", true},
    CommandEntry{"inner_size", true},
    CommandEntry{"outer_size", true},
    CommandEntry{"inner_position", true},
    CommandEntry{"outer_position", true},
    CommandEntry{"scale_factor", true},
    CommandEntry{"current_monitor", true},
    CommandEntry{"primary_monitor", true},
    CommandEntry{"available_monitors", true},
    CommandEntry{"is_maximized", true},
    CommandEntry{"is_minimized", true},
    CommandEntry{"is_fullscreen", true},
    CommandEntry{"is_focused", true},
    CommandEntry{"is_visible", true},
    CommandEntry{"is_decorated", true},
    CommandEntry{"is_resizable", true},
    CommandEntry{"toggle_maximize", true},
    CommandEntry{"set_title", false},
    CommandEntry{"set_size", false},
    CommandEntry{"set_min_size", false},
    CommandEntry{"set_position", false},
    CommandEntry{"set_resizable", false},
    CommandEntry{"set_fullscreen", false},
    CommandEntry{"maximize", false},
    CommandEntry{"unmaximize", false},
    CommandEntry{"minimize", false},
    CommandEntry{"show", false},
    CommandEntry{"hide", false},
    CommandEntry{"close", false},
    CommandEntry{"set_focus", false},
};

// Both lookups below start from this list, so a table that is not entered here stays unknown to
// them. Command names need to be unique only within their group: "app:show" and "window:show" are
// different commands.
constexpr std::array GROUPS{
    CommandGroup{"app", APP_COMMANDS},       CommandGroup{"event", EVENT_COMMANDS},
    CommandGroup{"image", IMAGE_COMMANDS},   CommandGroup{"menu", MENU_COMMANDS},
    CommandGroup{"path", PATH_COMMANDS},     CommandGroup{"resources", RESOURCES_COMMANDS},
    CommandGroup{"tray", TRAY_COMMANDS},     CommandGroup{"webview", WEBVIEW_COMMANDS},
    CommandGroup{"window", WINDOW_COMMANDS},
};

// The match is exact, including case. The pointer refers to an element of the constant GROUPS
// array, so it stays valid for the whole run; null means there is no such group.
const CommandGroup* find_group(std::string_view name) {
    for (const CommandGroup& group : GROUPS) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

std::string qualified(const CommandGroup& group, const CommandEntry& command) {
    return std::string(group.name) + ":" + std::string(command.name);
}

}  // namespace

std::span<const CommandGroup> command_catalogue() {
    return GROUPS;
}

// Takes a full command name, not a permission: "window:close" is known, while "close",
// "window:default" and "window:allow-close" are not.
bool is_known_command(std::string_view command) {
    const auto colon = command.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const CommandGroup* group = find_group(command.substr(0, colon));
    if (group == nullptr) {
        return false;
    }
    for (const CommandEntry& entry : group->commands) {
        // Only the first colon separates, so "app:show:now" is compared as "show:now" and fails.
        // With nothing after the colon substr yields an empty name, which no entry has.
        if (entry.name == command.substr(colon + 1)) {
            return true;
        }
    }
    return false;
}

// Turns one permission into the full names of the commands it grants. An error means the text has
// no colon, names an unknown group, or asks for something the group does not offer.
std::expected<std::vector<std::string>, std::string> expand_permission(
    std::string_view permission) {
    const auto colon = permission.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected("permiso sin grupo: \"" + std::string(permission) + "\"");
    }
    const std::string_view group_name = permission.substr(0, colon);
    const std::string_view rest = permission.substr(colon + 1);
    const CommandGroup* group = find_group(group_name);
    if (group == nullptr) {
        return std::unexpected("grupo de órdenes desconocido en el permiso \"" +
                               std::string(permission) + "\"");
    }

    std::vector<std::string> commands;
    if (rest == "default") {
        for (const CommandEntry& entry : group->commands) {
            // Keeps table order: "app:default" yields "app:name", "app:version" and
            // "app:identifier". Setting this flag on an entry widens what every holder of the
            // group's default permission may call.
            if (entry.in_default_set) {
                commands.push_back(qualified(*group, entry));
            }
        }
        return commands;
    }
    constexpr std::string_view ALLOW = "allow-";
    // Grants exactly one command, whether or not it is in the default set:
    // "window:allow-set_title" gives "window:set_title". A name missing from the group falls
    // through to the error below instead of yielding an empty list.
    if (rest.starts_with(ALLOW)) {
        for (const CommandEntry& entry : group->commands) {
            if (entry.name == rest.substr(ALLOW.size())) {
                commands.push_back(qualified(*group, entry));
                return commands;
            }
        }
    }
    // A bare command name such as "window:close" also ends here, because a single command is
    // granted only through the "allow-" prefix.
    return std::unexpected("permiso desconocido: \"" + std::string(permission) + "\"");
}

}  // namespace shell
