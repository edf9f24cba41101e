// A hand-over the desktop cannot carry out, on a desktop of the test's own where no program
// handles any scheme: its own process, since GIO keeps the first desktop it reads.

#include <gtest/gtest.h>

#include <os/os.hpp>

#include "navigation.hpp"
#include "stand_in_desktop.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

// No program handles mailto: here, so the desktop refuses it and its own reason is the one
// logged, once. The scheme rule lets mailto through; a refusal of ours would read differently.
TEST(HandOverFailure, WritesOneLogLineWithTheDesktopsReason) {
    testing::TempDir base;
    testing::ScopedEnv appdata{"APPDATA", base.path().string()};
    const auto desktops_reason = os::open_in_browser("mailto:caja@localhost");
    ASSERT_FALSE(desktops_reason.has_value());
    ASSERT_FALSE(desktops_reason.error().empty());

    EXPECT_EQ(new_window_handler(*url::parse("mailto:caja@localhost?attach=/etc/passwd"), {}),
              shell::NewWindowResponse::Deny);

    EXPECT_EQ(
        testing::log_messages(base.path() / "Quillora Local" / "servidor-local.log"),
        std::vector<std::string>{"No se pudo abrir mailto:caja@localhost?attach=/etc/passwd: " +
                                 desktops_reason.error()});
}

}  // namespace
}  // namespace quillora

int main(int argc, char** argv) {
    quillora::testing::TempDir dir;
    quillora::testing::set_up_stand_in_desktop(dir.path(), dir.path() / "abiertos.txt", {});
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
