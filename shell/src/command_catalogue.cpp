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

constexpr std::array APP_COMMANDS{
    CommandSpec{"name", true},  CommandSpec{"version", true}, CommandSpec{"identifier", true},
    CommandSpec{"show", false}, CommandSpec{"hide", false},   CommandSpec{"exit", false},
};

constexpr std::array EVENT_COMMANDS{
    CommandSpec{"listen", true},
    CommandSpec{"unlisten", true},
    CommandSpec{"emit", true},
    CommandSpec{"emit_to", true},
};

constexpr std::array IMAGE_COMMANDS{
    CommandSpec{"from_bytes", true},
    CommandSpec{"size", true},
    CommandSpec{"rgba", true},
};

constexpr std::array MENU_COMMANDS{
    CommandSpec{"new", true},
    CommandSpec{"append", true},
    CommandSpec{"remove", true},
    CommandSpec{"popup", true},
    CommandSpec{"set_as_window_menu", true},
};

constexpr std::array PATH_COMMANDS{
    CommandSpec{"resolve_directory", true}, CommandSpec{"join", true},
    CommandSpec{"dirname", true},           CommandSpec{"basename", true},
    CommandSpec{"extname", true},           CommandSpec{"is_absolute", true},
};

constexpr std::array RESOURCES_COMMANDS{
    CommandSpec{"close", true},
};

constexpr std::array TRAY_COMMANDS{
    CommandSpec{"new", true},         CommandSpec{"set_icon", true},
    CommandSpec{"set_tooltip", true}, CommandSpec{"set_visible", true},
    CommandSpec{"remove", true},
};

constexpr std::array WEBVIEW_COMMANDS{
    CommandSpec{"title", true},
    CommandSpec{"url", true},
    CommandSpec{"size", true},
    CommandSpec{"position", true},
    CommandSpec{"toggle_devtools", true},
    CommandSpec{"set_zoom", false},
    CommandSpec{"navigate", false},
    CommandSpec{"reload", false},
};

constexpr std::array WINDOW_COMMANDS{
    CommandSpec{"title", true},
    CommandSpec{"inner_size", true},
    CommandSpec{"outer_size", true},
    CommandSpec{"inner_position", true},
    CommandSpec{"outer_position", true},
    CommandSpec{"scale_factor", true},
    CommandSpec{"current_monitor", true},
    CommandSpec{"primary_monitor", true},
    CommandSpec{"available_monitors", true},
    CommandSpec{"is_maximized", true},
    CommandSpec{"is_minimized", true},
    CommandSpec{"is_fullscreen", true},
    CommandSpec{"is_focused", true},
    CommandSpec{"is_visible", true},
    CommandSpec{"is_decorated", true},
    CommandSpec{"is_resizable", true},
    CommandSpec{"toggle_maximize", true},
    CommandSpec{"set_title", false},
    CommandSpec{"set_size", false},
    CommandSpec{"set_min_size", false},
    CommandSpec{"set_position", false},
    CommandSpec{"set_resizable", false},
    CommandSpec{"set_fullscreen", false},
    CommandSpec{"maximize", false},
    CommandSpec{"unmaximize", false},
    CommandSpec{"minimize", false},
    CommandSpec{"show", false},
    CommandSpec{"hide", false},
    CommandSpec{"close", false},
    CommandSpec{"set_focus", false},
};

constexpr std::array GROUPS{
    CommandGroup{"app", APP_COMMANDS},       CommandGroup{"event", EVENT_COMMANDS},
    CommandGroup{"image", IMAGE_COMMANDS},   CommandGroup{"menu", MENU_COMMANDS},
    CommandGroup{"path", PATH_COMMANDS},     CommandGroup{"resources", RESOURCES_COMMANDS},
    CommandGroup{"tray", TRAY_COMMANDS},     CommandGroup{"webview", WEBVIEW_COMMANDS},
    CommandGroup{"window", WINDOW_COMMANDS},
};

const CommandGroup* find_group(std::string_view name) {
    for (const CommandGroup& group : GROUPS) {
        if (group.name == name) {
            return &group;
        }
    }
    return nullptr;
}

std::string qualified(const CommandGroup& group, const CommandSpec& command) {
    return std::string(group.name) + ":" + std::string(command.name);
}

}  // namespace

std::span<const CommandGroup> command_catalogue() {
    return GROUPS;
}

bool is_known_command(std::string_view command) {
    const auto colon = command.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const CommandGroup* group = find_group(command.substr(0, colon));
    if (group == nullptr) {
        return false;
    }
    for (const CommandSpec& spec : group->commands) {
        if (spec.name == command.substr(colon + 1)) {
            return true;
        }
    }
    return false;
}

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
        for (const CommandSpec& spec : group->commands) {
            if (spec.in_default_set) {
                commands.push_back(qualified(*group, spec));
            }
        }
        return commands;
    }
    constexpr std::string_view ALLOW = "allow-";
    if (rest.starts_with(ALLOW)) {
        for (const CommandSpec& spec : group->commands) {
            if (spec.name == rest.substr(ALLOW.size())) {
                commands.push_back(qualified(*group, spec));
                return commands;
            }
        }
    }
    return std::unexpected("permiso desconocido: \"" + std::string(permission) + "\"");
}

}  // namespace shell
