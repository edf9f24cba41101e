// The window's state on the stand-in runtime: opened as the placement handler says, given back
// to it once as the window is closed or the session ends (the system's own record of the window,
// not the handler's own numbers), and F11, which the window takes before the runtime and the
// page do.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include <shell/shell.hpp>

#include "stand_in_fixture.hpp"

namespace {

using stand_in::parse;
using stand_in::setup_outcome;
using stand_in::window_titled;

class RecordingPlacement final : public shell::PlacementHandler {
  public:
    explicit RecordingPlacement(shell::WindowPlacement opening) : opening_(opening) {}
    shell::WindowPlacement opening(const std::vector<shell::ScreenArea>& areas) override {
        work_areas = areas;
        return opening_;
    }
    void left(const shell::WindowPlacement& placement) override { reports.push_back(placement); }
    std::optional<bool> full_screen_key(bool full_screen) override { return !full_screen; }

    std::vector<shell::ScreenArea> work_areas;
    std::vector<shell::WindowPlacement> reports;

  private:
    shell::WindowPlacement opening_;
};

class PlacementClient final : public shell::WindowClient {
  public:
    explicit PlacementClient(shell::WindowPlacement opening) : handler(opening) {}
    shell::PlacementHandler* placement() override { return &handler; }
    RecordingPlacement handler;
};

class Placement : public stand_in::Run {
  protected:
    // Builds the window "estado" with this client; `ready` runs once the page shows.
    int open(const std::shared_ptr<PlacementClient>& client, std::function<void(HWND)> ready) {
        return run(
            [&](shell::App& app) {
                return setup_outcome(
                    shell::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                        .title("estado")
                        .inner_size(900, 560)
                        .min_inner_size(640, 480)
                        .center()
                        .client(client)
                        .build());
            },
            [&](shell::App&) {
                ASSERT_TRUE(fakes::settle());
                const HWND hwnd = window_titled(L"estado");
                ASSERT_NE(hwnd, nullptr);
                ready(hwnd);
            });
    }
};

int window_dpi(HWND hwnd) {
    return static_cast<int>(GetDpiForWindow(hwnd));
}

// The client area's size in logical pixels, from the system.
std::pair<double, double> logical_client_size(HWND hwnd) {
    RECT client{};
    GetClientRect(hwnd, &client);
    return {client.right * 96.0 / window_dpi(hwnd), client.bottom * 96.0 / window_dpi(hwnd)};
}

// Maximised where it was left, with the place it goes back to; restored and moved by the user,
// then closed: the handler hears the normal state and the new place, once.
TEST_F(Placement, OpensMaximisedOverItsNormalPlaceAndGivesTheStateBackAtClose) {
    auto client = std::make_shared<PlacementClient>(
        shell::WindowPlacement{shell::WindowMode::Maximized, shell::NormalPlace{40, 30, 900, 650}});
    const int status = open(client, [&](HWND hwnd) {
        // Every monitor's work area, as the system gives the primary one.
        RECT work{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        ASSERT_EQ(client->handler.work_areas.size(), 1u);
        const auto& area = client->handler.work_areas.front();
        EXPECT_EQ(area.x, work.left);
        EXPECT_EQ(area.y, work.top);
        EXPECT_EQ(static_cast<LONG>(area.width), work.right - work.left);
        EXPECT_EQ(static_cast<LONG>(area.height), work.bottom - work.top);

        EXPECT_TRUE(IsZoomed(hwnd));
        ShowWindow(hwnd, SW_RESTORE);
        RECT outer{};
        GetWindowRect(hwnd, &outer);
        EXPECT_EQ(outer.left, 40);
        EXPECT_EQ(outer.top, 30);
        const auto [width, height] = logical_client_size(hwnd);
        EXPECT_EQ(width, 900);
        EXPECT_EQ(height, 650);
        EXPECT_TRUE(client->handler.reports.empty()) << "nothing before the window is left";

        SetWindowPos(hwnd, nullptr, 120, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(client->handler.reports,
              (std::vector{shell::WindowPlacement{shell::WindowMode::Normal,
                                                  shell::NormalPlace{120, 90, 900, 650}}}));
}

// F11 makes the window cover its monitor without a frame and puts it back; a key held down
// switches once; Esc is the page's. A session that ends with the window full screen gives that
// state, and the place it goes back to, before the engine is closed.
TEST_F(Placement, F11SwitchesFullScreenAndTheSessionEndGivesTheStateBack) {
    auto client = std::make_shared<PlacementClient>(shell::WindowPlacement{});
    std::optional<int> reports_when_engine_closes;
    on_session_end = [&](const shell::SessionEnd& step) {
        if (step.step == shell::SessionEndStep::ClosingEngine) {
            reports_when_engine_closes = static_cast<int>(client->handler.reports.size());
        }
    };
    RECT normal{};
    const int status = open(client, [&](HWND hwnd) {
        auto& controller = fake.only_controller();
        GetWindowRect(hwnd, &normal);
        const RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};

        EXPECT_TRUE(controller.press_key(VK_F11));
        RECT outer{};
        GetWindowRect(hwnd, &outer);
        EXPECT_TRUE(EqualRect(&outer, &screen));
        EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, 0);

        EXPECT_TRUE(controller.press_key(VK_F11, /*repeat=*/true));
        EXPECT_FALSE(controller.press_key(VK_ESCAPE));
        GetWindowRect(hwnd, &outer);
        EXPECT_TRUE(EqualRect(&outer, &screen)) << "still full screen";

        EXPECT_TRUE(controller.press_key(VK_F11));
        GetWindowRect(hwnd, &outer);
        EXPECT_TRUE(EqualRect(&outer, &normal));
        EXPECT_EQ(GetWindowLongW(hwnd, GWL_STYLE) & WS_CAPTION, WS_CAPTION);

        EXPECT_TRUE(controller.press_key(VK_F11));
        SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(client->handler.reports.size(), 1u);
    const auto& report = client->handler.reports.front();
    EXPECT_EQ(report.mode, shell::WindowMode::FullScreen);
    ASSERT_TRUE(report.normal.has_value());
    EXPECT_EQ(report.normal->x, normal.left);
    EXPECT_EQ(report.normal->y, normal.top);
    EXPECT_EQ(report.normal->width, 900);
    EXPECT_EQ(report.normal->height, 560);
    EXPECT_EQ(reports_when_engine_closes, std::optional(1));
}

}  // namespace
