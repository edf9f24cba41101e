// The window on the screen under Wine: its size and place at the run's DPI, a DPI change, its
// icons, how it closes, and what happens when the program cannot start (a failing setup hook, no
// runtime, no standard error to say why, the SDK's own loader). Each run knows the screen it
// was given (QUILLORA_TEST_SCREEN, "1920x1080") and the DPI Wine was set to
// (QUILLORA_TEST_DPI), and checks that it really got them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <shell/shell.hpp>

#include "loader.hpp"
#include "main-window.hpp"
#include "stand_in_fixture.hpp"
#include "system.hpp"

namespace {

using hook_client::Event;
using stand_in::parse;
using stand_in::Win32Shell;
using stand_in::window_titled;

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : fallback;
}

UINT expected_dpi() {
    return static_cast<UINT>(env_int("QUILLORA_TEST_DPI", 96));
}

SIZE expected_screen() {
    const char* value = std::getenv("QUILLORA_TEST_SCREEN");
    SIZE size{1920, 1080};
    if (value != nullptr) {
        std::sscanf(value, "%ldx%ld", &size.cx, &size.cy);
    }
    return size;
}

bool screen_is(LONG width, LONG height) {
    const SIZE screen = expected_screen();
    return screen.cx == width && screen.cy == height;
}

RECT work_area() {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcWork;
}

int physical(double logical, UINT dpi) {
    return static_cast<int>(std::lround(logical * dpi / 96.0));
}

// On the wrong screen a test fails rather than skip, which the run would report as passed: each
// run leaves out by name the tests made for another screen (tests/win32-shell/CMakeLists.txt).
TEST_F(Win32Shell, OnARoomyScreenTheMainWindowHasItsLogicalClientSizeAtTheDpiCentred) {
    ASSERT_TRUE(screen_is(1920, 1080) || screen_is(2560, 1600))
        << "needs a screen with room for the whole window, not this run's";
    run(quillora::create_main_window, [&](shell::App& app) {
        const HWND hwnd = window_titled(L"Quillora Local");
        ASSERT_NE(hwnd, nullptr);
        const UINT dpi = GetDpiForWindow(hwnd);
        EXPECT_EQ(dpi, expected_dpi());

        auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor.has_value() && monitor->has_value());
        EXPECT_DOUBLE_EQ((*monitor)->scale_factor, expected_dpi() / 96.0);
        EXPECT_EQ((*monitor)->width, static_cast<std::uint32_t>(expected_screen().cx));
        const RECT work = work_area();
        EXPECT_EQ((*monitor)->work_width, static_cast<std::uint32_t>(work.right - work.left));
        EXPECT_EQ((*monitor)->work_height, static_cast<std::uint32_t>(work.bottom - work.top));

        RECT client{};
        GetClientRect(hwnd, &client);
        EXPECT_EQ(client.right, physical(1360, expected_dpi()));
        EXPECT_EQ(client.bottom, physical(860, expected_dpi()));

        RECT outer{};
        GetWindowRect(hwnd, &outer);
        EXPECT_NEAR(outer.left - work.left, work.right - outer.right, 1);
        EXPECT_NEAR(outer.top - work.top, work.bottom - outer.bottom, 1);

        // The web view fills the client area and shows the server's address.
        auto& controller = fake.only_controller();
        EXPECT_EQ(controller.parent, hwnd);
        ASSERT_TRUE(controller.bounds.has_value());
        EXPECT_TRUE(EqualRect(&*controller.bounds, &client));
        EXPECT_TRUE(controller.visible);
        EXPECT_EQ(controller.webview->navigations,
                  std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

RECT frame_at(UINT dpi) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return frame;
}

TEST_F(Win32Shell, TheMinimumSizeHoldsTheClientAreaAtTheWindowsDpi) {
    // The launcher's minimum on a 1024 x 600 work area: 1008 x 584 logical pixels.
    run(
        [](shell::App& app) -> std::expected<void, std::string> {
            auto built = hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                             .title("mínimo")
                             .inner_size(1100, 700)
                             .min_inner_size(1008, 584)
                             .build();
            return built ? std::expected<void, std::string>{} : std::unexpected(built.error());
        },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"mínimo");
            ASSERT_NE(hwnd, nullptr);
            const UINT dpi = GetDpiForWindow(hwnd);
            ASSERT_EQ(dpi, expected_dpi());
            const RECT frame = frame_at(dpi);
            const LONG min_width = static_cast<LONG>(std::ceil(1008.0 * dpi / 96));
            const LONG min_height = static_cast<LONG>(std::ceil(584.0 * dpi / 96));

            MINMAXINFO info{};
            SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
            EXPECT_EQ(info.ptMinTrackSize.x, min_width + frame.right - frame.left);
            EXPECT_EQ(info.ptMinTrackSize.y, min_height + frame.bottom - frame.top);

            // Windows itself holds the window there when something tries to make it smaller.
            SetWindowPos(hwnd, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER);
            RECT client{};
            GetClientRect(hwnd, &client);
            EXPECT_EQ(client.right, min_width);
            EXPECT_EQ(client.bottom, min_height);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, OnASmallScreenTheOverflowMarginShrinksTheWindow) {
    ASSERT_TRUE(screen_is(1280, 720)) << "needs a 1280 x 720 screen, not this run's";
    const RECT work = work_area();
    const UINT dpi = expected_dpi();
    const RECT frame = frame_at(dpi);
    const LONG margin = physical(16, dpi);

    // Without a minimum, the whole window, title bar counted, fits the work area less the
    // margin, and stays centred.
    run(
        [](shell::App& app) -> std::expected<void, std::string> {
            auto built = hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                             .title("margen")
                             .inner_size(1360, 860)
                             .center()
                             .prevent_overflow_margin(16, 16)
                             .build();
            return built ? std::expected<void, std::string>{} : std::unexpected(built.error());
        },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"margen");
            ASSERT_NE(hwnd, nullptr);
            RECT outer{};
            GetWindowRect(hwnd, &outer);
            EXPECT_EQ(outer.right - outer.left, work.right - work.left - margin);
            EXPECT_EQ(outer.bottom - outer.top, work.bottom - work.top - margin);
            EXPECT_NEAR(outer.left - work.left, work.right - outer.right, 1);
            EXPECT_NEAR(outer.top - work.top, work.bottom - outer.bottom, 1);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });

    // The launcher's window: the width gives way to the margin; the height stops at the
    // launcher's minimum, and the title bar stays on the screen.
    run(quillora::create_main_window, [&](shell::App&) {
        const HWND hwnd = window_titled(L"Quillora Local");
        ASSERT_NE(hwnd, nullptr);
        RECT outer{}, client{};
        GetWindowRect(hwnd, &outer);
        GetClientRect(hwnd, &client);
        EXPECT_EQ(outer.right - outer.left, work.right - work.left - margin);
        EXPECT_EQ(client.right, work.right - work.left - margin - (frame.right - frame.left));
        const LONG fitting = work.bottom - work.top - margin - (frame.bottom - frame.top);
        EXPECT_EQ(client.bottom, std::max<LONG>(fitting, physical(700, dpi)));
        EXPECT_GE(outer.top, work.top);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
}

TEST_F(Win32Shell, ADpiChangeTakesTheSuggestedRectangleAndTheWebViewFollows) {
    run([&](shell::App& app) { return plain_window(app, "ppp"); },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"ppp");
            ASSERT_NE(hwnd, nullptr);
            // What Windows sends when the window moves to a monitor of another DPI.
            RECT suggested{100, 80, 1060, 800};
            SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144),
                         reinterpret_cast<LPARAM>(&suggested));
            RECT outer{}, client{};
            GetWindowRect(hwnd, &outer);
            GetClientRect(hwnd, &client);
            EXPECT_TRUE(EqualRect(&outer, &suggested));
            const auto& bounds = fake.only_controller().bounds;
            ASSERT_TRUE(bounds.has_value());
            EXPECT_TRUE(EqualRect(&*bounds, &client));
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

// Fault caught: icons left at their 96-dpi sizes (32 and 16 pixels) on a screen of another DPI.
// The sizes come from the DPI this run was given, as Windows scales them.
TEST_F(Win32Shell, WindowsCarryTheApplicationIconAtTheSystemsSizes) {
    run([&](shell::App& app) { return plain_window(app, "icono"); },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"icono");
            ASSERT_NE(hwnd, nullptr);
            const int dpi = static_cast<int>(expected_dpi());
            const std::pair<int, int> sizes[] = {
                {GCLP_HICON, MulDiv(32, dpi, 96)},
                {GCLP_HICONSM, MulDiv(16, dpi, 96)},
            };
            HICON stock = LoadIconW(nullptr, IDI_APPLICATION);
            for (const auto& [which, size] : sizes) {
                auto* icon = reinterpret_cast<HICON>(GetClassLongPtrW(hwnd, which));
                ASSERT_NE(icon, nullptr) << which;
                EXPECT_NE(icon, stock);
                ICONINFO info{};
                ASSERT_TRUE(GetIconInfo(icon, &info));
                BITMAP bitmap{};
                GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
                EXPECT_EQ(bitmap.bmWidth, size) << which;
                EXPECT_EQ(bitmap.bmHeight, size) << which;
                EXPECT_EQ(bitmap.bmBitsPixel, 32) << which;
                DeleteObject(info.hbmColor);
                DeleteObject(info.hbmMask);
            }
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, ClosingTheOnlyWindowClosesTheWebViewFirstAndEndsTheLoopWithOneExit) {
    const auto outcome = run([&](shell::App& app) { return plain_window(app, "cerrar"); },
                             [&](shell::App&) {
                                 fakes::settle();  // the web view is there
                                 PostMessageW(window_titled(L"cerrar"), WM_CLOSE, 0, 0);
                             });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.events, (std::vector{Event::Ready, Event::Exit}));
    auto& controller = fake.only_controller();
    EXPECT_EQ(controller.closed, 1);
    EXPECT_TRUE(controller.parent_alive_at_close);
    EXPECT_FALSE(IsWindow(controller.parent));
}

TEST_F(Win32Shell, AFailingSetupHookEndsWithStatus101AndNoExitEvent) {
    const auto outcome = run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            if (auto built = plain_window(app, "fallo"); !built) {
                return built;
            }
            return std::unexpected(std::string("sin ventana"));
        },
        {});
    EXPECT_EQ(outcome.status, shell::FATAL_EXIT_STATUS);
    EXPECT_TRUE(outcome.events.empty());
    // The window made before the failure is gone, and its web view, whose environment comes
    // later from the loop, is never made.
    EXPECT_EQ(window_titled(L"fallo"), nullptr);
    EXPECT_TRUE(fakes::settle());
    EXPECT_EQ(fake.data_folders.size(), 1u);
    EXPECT_EQ(fake.controller_count(), 0u);
}

TEST_F(Win32Shell, AMissingRuntimeFailsTheBuildBeforeAnythingStarts) {
    fake.missing_runtime = "falta el entorno";
    shell::win32::webview2_loader() = fake.loader();
    bool setup_ran = false;
    shell::Builder builder;
    builder.setup([&](shell::App&) -> std::expected<void, std::string> {
        setup_ran = true;
        return {};
    });
    auto app = builder.build(quillora::materialise_configuration(quillora::packed_assets()));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error(), "falta el entorno");
    EXPECT_FALSE(setup_ran);
    EXPECT_TRUE(fake.data_folders.empty());
}

// A GUI program started from the desktop has no standard error: the reason it cannot start
// must reach the user in a message box instead.
TEST(FatalReport, WithoutStandardErrorTheTextIsShownInAMessageBox) {
    const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    if (shell::win32::has_standard_error()) {
        SetStdHandle(STD_ERROR_HANDLE, saved);
        GTEST_SKIP() << "this process could attach to a console";
    }
    // The box is modal: another thread reads it and presses its button.
    std::wstring shown;
    std::thread reader([&] {
        for (int i = 0; i < 200 && shown.empty(); ++i) {
            Sleep(50);
            const HWND box = FindWindowW(L"#32770", L"Programa de prueba");
            if (box == nullptr) {
                continue;
            }
            EnumChildWindows(
                box,
                [](HWND child, LPARAM data) -> BOOL {
                    wchar_t text[512];
                    wchar_t kind[32];
                    GetClassNameW(child, kind, 32);
                    if (std::wstring_view(kind) == L"Static" &&
                        GetWindowTextW(child, text, 512) > 0) {
                        *reinterpret_cast<std::wstring*>(data) = text;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&shown));
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
    });
    shell::win32::report_fatal("Programa de prueba", "No se pudo iniciar: falta WebView2");
    reader.join();
    SetStdHandle(STD_ERROR_HANDLE, saved);
    EXPECT_EQ(shown, L"No se pudo iniciar: falta WebView2");
}

// The SDK's own loader, beside this program as beside the launcher. Wine has no WebView2
// runtime, so the loader must say so, without creating anything.
TEST(SdkLoader, FindsNoRuntimeUnderWine) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "only Wine is known to have no runtime";
    }
    const auto runtime = shell::win32::sdk_loader().installed_runtime();
    ASSERT_FALSE(runtime.has_value());
    EXPECT_NE(runtime.error().find("WebView2 Runtime"), std::string::npos) << runtime.error();
    // The loader itself was found and loaded: the failure is the runtime's, not the DLL's.
    EXPECT_EQ(runtime.error().find("WebView2Loader.dll"), std::string::npos) << runtime.error();
}

}  // namespace
