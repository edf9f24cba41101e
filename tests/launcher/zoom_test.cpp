// The main window's zoom: where it starts (the till's preferences) and where each change the
// cashier makes goes, through the window's own zoom handler on the headless shell.

#include <gtest/gtest.h>

#include <fstream>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A scratch data folder holding the till's preferences file.
class MainWindowZoomPreference : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        std::filesystem::create_directories(file.parent_path());
    }
    void TearDown() override { shell::headless::reset(); }

    TempDir base;
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", base.path().string()};
    const std::filesystem::path file = base.path() / "Quillora Local" / "preferencias.json";
};

// The zoom starts at the preferences' value, held within 50 %–300 %, and the cashier's change is
// written back (only the zoom: the other keys stay as the file has them).
TEST_F(MainWindowZoomPreference, TheMainWindowsZoomComesFromThePreferencesAndIsSavedThere) {
    std::ofstream(file) << R"({"zoom": 4, "tema": "oscuro"})";
    {
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        ASSERT_TRUE(create_main_window(*app).has_value());
        const auto bounds = shell::headless::zoom_bounds("main");
        ASSERT_TRUE(bounds.has_value());
        EXPECT_EQ(bounds->initial, 3.0);
        EXPECT_EQ(bounds->min, 0.5);
        EXPECT_EQ(bounds->max, 3.0);
        shell::headless::change_zoom("main", 1.25);
        on_run_event(*app, shell::Exit{});
    }

    EXPECT_EQ(testing::read_file(file), "{\n  \"zoom\": 1.25,\n  \"tema\": \"oscuro\"\n}\n");
}

// The exit event writes a zoom that has not settled yet, while the application still lives.
TEST_F(MainWindowZoomPreference, TheExitEventWritesTheZoomStillSettling) {
    std::ofstream(file) << R"({"tema": "oscuro"})";
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());
    // Registered first, so the window's zoom uses it: a quiet period no test outlasts.
    app->manage(std::make_unique<TillPreferences>(file, std::chrono::hours(24)));
    ASSERT_TRUE(create_main_window(*app).has_value());
    shell::headless::change_zoom("main", 1.5);
    EXPECT_EQ(testing::read_file(file), R"({"tema": "oscuro"})");

    on_run_event(*app, shell::Exit{});
    EXPECT_EQ(testing::read_file(file), "{\n  \"tema\": \"oscuro\",\n  \"zoom\": 1.5\n}\n");
}

}  // namespace
}  // namespace quillora
