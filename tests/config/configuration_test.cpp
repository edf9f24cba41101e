// The configuration record materialised from the generated tables.

#include <gtest/gtest.h>

#include <set>

#include <shell/commands.hpp>
#include <shell/icon.hpp>

#include "app-config.hpp"

namespace {

const shell::AppConfiguration& config() {
    static const shell::AppConfiguration c =
        quillora::materialise_configuration(quillora::packed_assets());
    return c;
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

TEST(Configuration, GrantIsEveryDefaultSetForMainAndLocalContentOnly) {
    std::set<std::string> defaults;
    for (const auto& group : shell::command_catalogue()) {
        auto commands = shell::expand_permission(std::string(group.name) + ":default");
        ASSERT_TRUE(commands.has_value());
        defaults.insert(commands->begin(), commands->end());
    }
    std::set<std::string> granted;
    for (const auto& grant : config().command_grants) {
        EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << grant.command;
        EXPECT_TRUE(grant.webviews.empty()) << grant.command;
        EXPECT_TRUE(grant.local) << grant.command;
        EXPECT_TRUE(granted.insert(grant.command).second) << "twice: " << grant.command;
    }
    EXPECT_EQ(granted, defaults);
    for (const char* left_out : {"window:set_title", "window:set_size", "window:close",
                                 "webview:navigate", "app:exit", "app:show", "app:hide"}) {
        EXPECT_FALSE(granted.contains(left_out)) << left_out;
    }
}

TEST(Configuration, DefaultWindowIconAtTheLargeIconSize) {
    const auto& icon = config().default_window_icon;
    ASSERT_TRUE(icon.has_value());
    const std::uint32_t size = shell::large_icon_size();
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    EXPECT_EQ(icon->pixels.size(), std::size_t(size) * size * 4);
}

}  // namespace
