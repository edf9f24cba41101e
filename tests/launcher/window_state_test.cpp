// The main window's state kept in the till's preferences (`ventana`): how it is read and
// written, where a stored place still counts as on a screen, and F11, through the window's own
// placement handler on the headless shell.

#include <gtest/gtest.h>

#include <fstream>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "startup.hpp"
#include "test_support.hpp"
#include "window-state.hpp"

namespace quillora {
namespace {

using shell::NormalPlace;
using shell::ScreenArea;
using shell::WindowMode;
using shell::WindowPlacement;
using testing::ScopedEnv;
using testing::TempDir;

// Two monitors side by side: a 1920 x 1080 one with a 40-pixel panel at the bottom, and a
// 1280 x 1024 one to its left.
const std::vector<ScreenArea> TWO_MONITORS{{0, 0, 1920, 1040}, {-1280, 0, 1280, 1024}};

class MainWindowState : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        std::filesystem::create_directories(file.parent_path());
    }
    void TearDown() override { shell::headless::reset(); }

    // The launcher's window on the headless shell, over the file as it is now.
    shell::App open_window() {
        auto app = shell::Builder().build(shell::AppConfiguration{});
        EXPECT_TRUE(app.has_value());
        EXPECT_TRUE(create_main_window(*app).has_value());
        return std::move(*app);
    }
    std::vector<std::string> log() const {
        return testing::log_messages(base.path() / "Quillora Local" / "servidor-local.log");
    }

    TempDir base;
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", base.path().string()};
    const std::filesystem::path file = base.path() / "Quillora Local" / "preferencias.json";
};

TEST_F(MainWindowState, TheStoredStateIsReadOrItsFaultNamed) {
    struct Case {
        const char* name;
        const char* content;
        std::optional<WindowPlacement> expected;
        bool fault;
    };
    const NormalPlace place{-1000, 50, 1200, 800};
    const Case cases[] = {
        {"no key: the first start", "{}", std::nullopt, false},
        {"maximised, no place", R"({"ventana": {"estado": "maximizada"}})",
         WindowPlacement{WindowMode::Maximized, std::nullopt}, false},
        {"normal with its place",
         R"({"ventana": {"estado": "normal", "x": -1000, "y": 50, "ancho": 1200, "alto": 800}})",
         WindowPlacement{WindowMode::Normal, place}, false},
        {"full screen keeps the place it goes back to",
         R"({"ventana": {"alto": 800, "ancho": 1200, "y": 50, "x": -1000,
             "estado": "pantalla_completa"}})",
         WindowPlacement{WindowMode::FullScreen, place}, false},
        {"fractional size", R"({"ventana": {"estado": "normal", "x": 0, "y": 0, "ancho": 1200.5,
             "alto": 800}})",
         WindowPlacement{WindowMode::Normal, NormalPlace{0, 0, 1200.5, 800}}, false},
        {"unknown state", R"({"ventana": {"estado": "minimizada"}})", std::nullopt, true},
        {"no state", R"({"ventana": {"x": 0, "y": 0, "ancho": 1200, "alto": 800}})", std::nullopt,
         true},
        {"half a place", R"({"ventana": {"estado": "normal", "x": 10, "y": 10}})", std::nullopt,
         true},
        {"fractional position", R"({"ventana": {"estado": "normal", "x": 10.5, "y": 10,
             "ancho": 1200, "alto": 800}})",
         std::nullopt, true},
        {"position past 32 bits", R"({"ventana": {"estado": "normal", "x": 4294967296, "y": 0,
             "ancho": 1200, "alto": 800}})",
         std::nullopt, true},
        {"no width", R"({"ventana": {"estado": "normal", "x": 0, "y": 0, "ancho": 0,
             "alto": 800}})",
         std::nullopt, true},
        {"not an object", R"({"ventana": "maximizada"})", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.content;
        const PreferencesReading reading = read_preferences(file);
        EXPECT_EQ(reading.values.ventana, c.expected) << c.name;
        EXPECT_EQ(reading.fault.has_value(), c.fault) << c.name;
        if (c.fault && reading.fault) {
            EXPECT_EQ(reading.fault->rfind("\"ventana\" debe ser un objeto con \"estado\"", 0), 0u)
                << c.name << ": " << *reading.fault;
        }
    }
}

// The window opens as it was left, and the state it is left in is on disk as soon as the
// handler has it (a close or a session end gives no later chance), other keys untouched.
TEST_F(MainWindowState, OpensAsStoredAndWritesTheStateItIsLeftInAtOnce) {
    std::ofstream(file) << R"({"tema": "oscuro", "ventana": {"estado": "normal", "x": -1200,
        "y": 100, "ancho": 1100, "alto": 750}})";
    shell::App app = open_window();
    EXPECT_EQ(shell::headless::open_placement("main", TWO_MONITORS),
              (WindowPlacement{WindowMode::Normal, NormalPlace{-1200, 100, 1100, 750}}));

    shell::headless::leave_window("main",
                                  {WindowMode::Maximized, NormalPlace{300, 200, 1360.5, 860}});
    EXPECT_EQ(testing::read_file(file), R"({
  "tema": "oscuro",
  "ventana": {
    "estado": "maximizada",
    "x": 300,
    "y": 200,
    "ancho": 1360.5,
    "alto": 860
  }
}
)");
    shell::headless::leave_window("main", {WindowMode::FullScreen, std::nullopt});
    EXPECT_EQ(testing::read_file(file),
              "{\n  \"tema\": \"oscuro\",\n  \"ventana\": {\n    \"estado\": "
              "\"pantalla_completa\"\n  }\n}\n");
    EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(MainWindowState, APlaceCountsWhenItsCornerLiesInAWorkArea) {
    struct Case {
        const char* name;
        std::int32_t x, y;
        bool on_screen;
    };
    const Case cases[] = {
        {"on the first", 280, 110, true},
        {"its top-left pixel", 0, 0, true},
        {"on the one to the left", -1280, 1023, true},
        {"its last pixel", 1919, 1039, true},
        {"on the right edge: outside", 1920, 500, false},
        {"in the panel below the work area", 100, 1040, false},
        {"below the smaller one, beside the larger", -100, 1030, false},
        {"above every screen", 100, -1, false},
        {"where a third monitor was", 2500, 300, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(falls_on_a_work_area({c.x, c.y, 1360, 860}, TWO_MONITORS), c.on_screen) << c.name;
    }
    EXPECT_FALSE(falls_on_a_work_area({0, 0, 1360, 860}, {})) << "no monitor at all";
}

// A monitor unplugged: the window opens centred as on the first start, in the state it had,
// and the log says why.
TEST_F(MainWindowState, APlaceOffEveryScreenGivesTheFirstStartsWindow) {
    std::ofstream(file) << R"({"ventana": {"estado": "maximizada", "x": 2500, "y": 300,
        "ancho": 1100, "alto": 750}})";
    shell::App app = open_window();
    EXPECT_EQ(shell::headless::open_placement("main", TWO_MONITORS),
              (WindowPlacement{WindowMode::Maximized, std::nullopt}));
    EXPECT_EQ(log(), std::vector<std::string>{
                         "La posición guardada de la ventana (2500, 300) no cae en ninguna "
                         "pantalla; la ventana se abre centrada."});
    // The builder's own first-start window is what the shell falls back to.
    const auto& request = shell::headless::window_requests().back();
    EXPECT_EQ(request.inner_size, (shell::LogicalSize{1360, 860}));
    EXPECT_TRUE(request.center);
}

TEST_F(MainWindowState, F11SwitchesFullScreenBothWays) {
    shell::App app = open_window();
    EXPECT_EQ(shell::headless::open_placement("main", TWO_MONITORS), WindowPlacement{});
    EXPECT_EQ(shell::headless::press_full_screen_key("main", false), std::optional(true));
    EXPECT_EQ(shell::headless::press_full_screen_key("main", true), std::optional(false));
}

}  // namespace
}  // namespace quillora
