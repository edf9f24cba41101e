// Which of the main window's loads get the progress line, and after how long: asked of the
// window's own loading handler, as a backend asks it when a main-frame load starts.

#include <gtest/gtest.h>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(ProgressLine, TheServersOwnPagesAfterOneSecondAndNothingElse) {
    shell::headless::reset();
    TempDir base;
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", base.path().string()};
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(create_main_window(*app).has_value());

    struct Case {
        const char* address;
        std::optional<std::chrono::milliseconds> after;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8788/", 1000ms},
        {"http://127.0.0.1:8788/mesas?sala=2#billar", 1000ms},
        {"http://localhost:8788/caja", 1000ms},
        // Another port of this machine is not our server, however local.
        {"http://127.0.0.1:8789/", std::nullopt},
        {"http://127.0.0.1/", std::nullopt},
        {"http://localhost/", std::nullopt},
        // Addresses the window may show that the server never serves.
        {"http://127.0.0.2:8788/", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/html,<p>hola</p>", std::nullopt},
        {"file:///tmp/informe.html", std::nullopt},
        {"ftp://127.0.0.1:8788/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto target = url::parse(c.address);
        ASSERT_TRUE(target.has_value()) << c.address;
        EXPECT_EQ(shell::headless::progress_line_after("main", *target), c.after) << c.address;
    }
    shell::headless::reset();
}

}  // namespace
}  // namespace quillora
