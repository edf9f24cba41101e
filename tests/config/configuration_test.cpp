// The configuration record materialised from the generated tables.

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <gtest/gtest.h>

#include <set>

#include <shell/commands.hpp>
#include <shell/icon.hpp>

#include "app-config.hpp"

namespace {

const shell::AppConfiguration& config() {
    static const shell::AppConfiguration c = [] {
#ifndef _WIN32
        // No display: the desktop's resolution is then taken to be 96 dpi.
        ::unsetenv("DISPLAY");
#endif
        return quillora::materialise_configuration(quillora::packed_assets());
    }();
    return c;
}

// The large-icon size at this process's resolution, by the rule Windows and desktops follow:
// 32 pixels at 96 dpi, scaled with the resolution.
std::uint32_t large_icon_at_this_resolution() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(MulDiv(32, static_cast<int>(GetDpiForSystem()), 96));
#else
    return 32;
#endif
}

TEST(Configuration, IdentityAndVersion) {
    const auto& c = config();
    EXPECT_EQ(c.identity.name, "Quillora Local");
    EXPECT_EQ(c.identity.version.major, 1u);
    EXPECT_EQ(c.identity.version.minor, 0u);
    EXPECT_EQ(c.identity.version.patch, 0u);
    EXPECT_TRUE(c.identity.version.pre_release.empty());
    EXPECT_TRUE(c.identity.version.build_metadata.empty());
    EXPECT_EQ(c.identity.authors, "Quillora");
    EXPECT_EQ(c.identity.description,
              "Quillora Local - punto de venta y control de mesas sin Internet");
    EXPECT_EQ(c.identity.package_name, "quillora-local");
    EXPECT_EQ(c.version_text, "1.0.0");
    EXPECT_EQ(c.identifier, "com.quillora.local");
    EXPECT_TRUE(c.assets.find("/index.html").has_value());
}

TEST(Configuration, SecuritySettingsAreAllOff) {
    const auto& s = config().security;
    EXPECT_FALSE(s.content_security_policy.has_value());
    EXPECT_FALSE(s.freeze_prototype);
    EXPECT_TRUE(s.extra_headers.empty());
    EXPECT_EQ(s.messaging, shell::SecuritySettings::Messaging::Direct);
    EXPECT_FALSE(s.global_command_object);
    EXPECT_FALSE(s.local_file_protocol);
}

// Fault caught: a command added to a default set (say window:set_fullscreen) reaches every
// local page. The expected grant is written out here, not derived from the catalogue.
TEST(Configuration, GrantIsEveryDefaultSetForMainAndLocalContentOnly) {
    const std::set<std::string> expected = {
        "app:name",
        "app:version",
        "app:identifier",
        "event:listen",
        "event:unlisten",
        "event:emit",
        "event:emit_to",
        "image:from_bytes",
        "image:size",
        "image:rgba",
        "menu:new",
        "menu:append",
        "menu:remove",
        "menu:popup",
        "menu:set_as_window_menu",
        "path:resolve_directory",
        "path:join",
        "path:dirname",
        "path:basename",
        "path:extname",
        "path:is_absolute",
        "resources:close",
        "tray:new",
        "tray:set_icon",
        "tray:set_tooltip",
        "tray:set_visible",
        "tray:remove",
        "webview:title",
        "webview:url",
        "webview:size",
        "webview:position",
        "webview:toggle_devtools",
        "window:title",
        "window:inner_size",
        "window:outer_size",
        "window:inner_position",
        "window:outer_position",
        "window:scale_factor",
        "window:current_monitor",
        "window:primary_monitor",
        "window:available_monitors",
        "window:is_maximized",
        "window:is_minimized",
        "window:is_fullscreen",
        "window:is_focused",
        "window:is_visible",
        "window:is_decorated",
        "window:is_resizable",
        "window:toggle_maximize",
    };
    std::set<std::string> granted;
    for (const auto& grant : config().command_grants) {
        EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << grant.command;
        EXPECT_TRUE(grant.webviews.empty()) << grant.command;
        EXPECT_TRUE(grant.local) << grant.command;
        EXPECT_TRUE(granted.insert(grant.command).second) << "twice: " << grant.command;
    }
    EXPECT_EQ(granted, expected);
    // What a page must never do to its window or the application on its own: change the
    // window's state, size, place or title, go fullscreen, show, hide, focus or close it,
    // navigate, reload or zoom the web view, or end the application.
    for (const char* left_out :
         {"window:set_title", "window:set_size", "window:set_min_size", "window:set_position",
          "window:set_resizable", "window:set_fullscreen", "window:maximize", "window:unmaximize",
          "window:minimize", "window:show", "window:hide", "window:close", "window:set_focus",
          "webview:set_zoom", "webview:navigate", "webview:reload", "app:show", "app:hide",
          "app:exit"}) {
        EXPECT_FALSE(granted.contains(left_out)) << left_out;
        // Each is a real command of the catalogue, so leaving it out means something.
        EXPECT_TRUE(shell::is_known_command(left_out)) << left_out;
    }
}

// Fault caught: the icon made at some other size than the desktop's large icons.
TEST(Configuration, DefaultWindowIconAtTheLargeIconSize) {
    const auto& icon = config().default_window_icon;
    ASSERT_TRUE(icon.has_value());
    const std::uint32_t size = large_icon_at_this_resolution();
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    EXPECT_EQ(icon->pixels.size(), std::size_t(size) * size * 4);
}

}  // namespace
