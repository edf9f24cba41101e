// The win32 shell on real Win32 windows under Wine, with fake WebView2 objects standing in for
// the runtime. Each test run knows the screen it was given (QUILLORA_TEST_SCREEN, "1920x1080")
// and the DPI Wine was set to (QUILLORA_TEST_DPI), and checks that it really got them.

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/shell.hpp>

#include "../app_impl.hpp"
#include "app-config.hpp"
#include "backend.hpp"
#include "fakes.hpp"
#include "hook_client.hpp"
#include "loader.hpp"
#include "main-window.hpp"
#include "server-process.hpp"
#include "startup.hpp"
#include "system.hpp"

namespace {

// A setup hook's outcome from building its window.
std::expected<void, std::string> setup_outcome(
    const std::expected<shell::Window, std::string>& built) {
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}

using json = nlohmann::json;

constexpr const wchar_t* WINDOW_CLASS = L"ShellWebViewWindow";
constexpr const char* CHILD_FLAG = "--sleeping-child";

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

RECT frame_at(UINT dpi) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    return frame;
}

int physical(double logical, UINT dpi) {
    return static_cast<int>(std::lround(logical * dpi / 96.0));
}

HWND window_titled(const std::wstring& title) {
    return FindWindowW(WINDOW_CLASS, title.c_str());
}

std::wstring wide(std::string_view text) {
    return shell::win32::widen(text);
}

std::vector<std::uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

url::Url parse(std::string_view text) {
    return *url::parse(text);
}

using hook_client::Event;

// Runs an application with the launcher's own configuration under the fake runtime.
class Win32Shell : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = shell::win32::webview2_loader();
        shell::win32::webview2_loader() = fake.loader();
    }
    void TearDown() override {
        shell::win32::webview2_loader() = saved_;
        fakes::Environment::hold_controllers = false;
        fakes::Environment::browser_exit_delay_ms = 0;
        fakes::Environment::refused_while_ending = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }

    struct Outcome {
        int status = -1;
        std::vector<Event> events;
    };

    // `setup` is the setup hook; `ready` runs on the Ready event, inside the running program,
    // and must end it (closing its windows) unless it wants the loop to run on.
    Outcome run(std::function<std::expected<void, std::string>(shell::App&)> setup,
                std::function<void(shell::App&)> ready,
                std::function<void(shell::App&, const shell::RunEvent&)> also = {}) {
        Outcome outcome;
        shell::Builder builder;
        builder.setup(std::move(setup));
        builder.notice([this](const std::string& line) { notices.push_back(line); });
        builder.hold_session_end(hold_reason);
        auto app = builder.build(quillora::materialise_configuration(quillora::packed_assets()));
        EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
        if (!app) {
            return outcome;
        }
        outcome.status = app->run_return([&](shell::App& running, const shell::RunEvent& event) {
            if (const auto* step = std::get_if<shell::SessionEnd>(&event)) {
                if (on_session_end) {
                    on_session_end(*step);
                }
            } else {
                outcome.events.push_back(std::holds_alternative<shell::Ready>(event) ? Event::Ready
                                                                                     : Event::Exit);
            }
            if (also) {
                also(running, event);
            }
            if (std::holds_alternative<shell::Ready>(event) && ready) {
                ready(running);
                // A failed assertion leaves the lambda early; the program must still end.
                if (HasFatalFailure()) {
                    PostQuitMessage(0);
                }
            }
        });
        return outcome;
    }

    // A window that asks the test's hooks: it keeps loopback web addresses and refuses the
    // rest, like the launcher's, and records what it was asked.
    std::expected<void, std::string> plain_window(
        shell::App& app, const std::string& title,
        std::string_view address = "http://127.0.0.1:8788/") {
        return setup_outcome(hook_client::WindowBuilder(app, "main", parse(address))
                                 .title(title)
                                 .inner_size(640, 480)
                                 .on_navigation([this](const url::Url& target) {
                                     navigations.emplace_back(target.href());
                                     const auto host = target.host().value_or("");
                                     return !(target.scheme() == "http" ||
                                              target.scheme() == "https") ||
                                            host == "127.0.0.1" || host == "localhost";
                                 })
                                 .on_new_window([this](const url::Url& target,
                                                       const shell::WindowFeatures& features) {
                                     new_windows.emplace_back(target.href());
                                     new_window_sizes.push_back(features.size);
                                     return shell::NewWindowResponse::Deny;
                                 })
                                 .build());
    }

    // The launcher's order: the web engine first, the window once the wait is over. Notes how
    // many environments were asked for and whether any window existed when preparing ended.
    std::expected<void, std::string> prepare_then_window(shell::App& app,
                                                         const std::string& title) {
        app.prepare_web_engine();
        created_while_preparing = fake.data_folders.size();
        window_while_preparing = FindWindowW(WINDOW_CLASS, nullptr) != nullptr;
        return plain_window(app, title);
    }

    // A window like plain_window whose page hooks record what they hear, then do what the test
    // asks of the page (`on_problem`, `on_failure`).
    std::expected<void, std::string> hooked_window(shell::App& app, const std::string& title) {
        return setup_outcome(
            hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                .title(title)
                .on_navigation([this](const url::Url& target) {
                    navigations.emplace_back(target.href());
                    return target.host().value_or("") == "127.0.0.1";
                })
                .on_page_problem([this](shell::Page& page, const shell::PageProblem& problem) {
                    problems.push_back(problem);
                    if (on_problem) {
                        on_problem(page, problem);
                    }
                })
                .on_load_failed([this](shell::Page& page, const shell::LoadFailure& failure) {
                    failures.push_back(failure);
                    if (on_failure) {
                        on_failure(page, failure);
                    }
                })
                .build());
    }

    fakes::Loader fake;
    std::vector<shell::PageProblem> problems;
    std::vector<shell::LoadFailure> failures;
    std::vector<std::string> notices;  // the shell's lines for the log
    // The reason the application holds a session end with (empty: not held), and where the
    // session-end steps of its run events go.
    std::string hold_reason;
    std::function<void(const shell::SessionEnd&)> on_session_end;
    std::function<void(shell::Page&, const shell::PageProblem&)> on_problem;
    std::function<void(shell::Page&, const shell::LoadFailure&)> on_failure;
    std::vector<std::string> navigations;
    std::size_t created_while_preparing = 0;
    bool window_while_preparing = false;
    std::vector<std::string> new_windows;
    std::vector<std::optional<shell::LogicalSize>> new_window_sizes;

  private:
    shell::win32::WebView2Loader saved_;
};

// --- the window on the screen ----------------------------------------------------------------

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

// --- the web view, driven through the fakes -----------------------------------------------

TEST_F(Win32Shell, TheWebViewKeepsItsDataUnderLocalAppDataAndServesTheOriginByFilter) {
    run([&](shell::App& app) { return plain_window(app, "datos"); },
        [&](shell::App& app) {
            ASSERT_EQ(fake.data_folders.size(), 1u);
            wchar_t* local = nullptr;
            ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
            const std::wstring expected =
                std::wstring(local) + L"\\" + wide(app.config().identifier) + L"\\WebView2";
            CoTaskMemFree(local);
            EXPECT_EQ(fake.data_folders.front(), expected);
            EXPECT_EQ(fake.only_webview().resource_filters,
                      std::vector<std::wstring>{L"http://app.localhost/*"});
            // Requests of every source: the page, its frames, its workers.
            EXPECT_EQ(fake.only_webview().filter_sources,
                      (std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>>{
                          COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL}));
            PostMessageW(window_titled(L"datos"), WM_CLOSE, 0, 0);
        });
}

TEST(WebDataFolder, LocalAppDataElseTheDataFoldersRoamingBaseNeverATemporaryFolder) {
    using Lookup = std::expected<std::filesystem::path, std::string>;
    const Lookup failed =
        std::unexpected(std::string("SHGetKnownFolderPath(LocalAppData): 0x80070002"));
    struct Case {
        Lookup local;
        std::optional<std::filesystem::path> roaming;
        std::optional<std::wstring> folder;  // none: the look-up fails with a text
    };
    const std::vector<Case> cases = {
        {Lookup(L"C:\\Users\\Caja\\AppData\\Local"), L"C:\\Users\\Caja\\AppData\\Roaming",
         L"C:\\Users\\Caja\\AppData\\Local\\com.quillora.local\\WebView2"},
        {failed, L"C:\\Users\\Caja\\AppData\\Roaming",
         L"C:\\Users\\Caja\\AppData\\Roaming\\com.quillora.local\\WebView2"},
        // A relative answer would move with the working folder: the next one is tried.
        {Lookup(L"Local"), L"D:\\Perfiles\\Caja",
         L"D:\\Perfiles\\Caja\\com.quillora.local\\WebView2"},
        {failed, std::nullopt, std::nullopt},
        {failed, L".", std::nullopt},
        {Lookup(L"."), L"Roaming", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto folder = shell::win32::web_data_folder("com.quillora.local", c.local, c.roaming);
        if (c.folder) {
            ASSERT_TRUE(folder.has_value()) << folder.error();
            EXPECT_EQ(*folder, *c.folder);
        } else {
            ASSERT_FALSE(folder.has_value()) << shell::win32::narrow(*folder);
            EXPECT_TRUE(
                folder.error().starts_with("no hay carpeta para los datos de la vista web: "))
                << folder.error();
            if (!c.local) {
                EXPECT_NE(folder.error().find(c.local.error()), std::string::npos)
                    << folder.error();
            }
        }
    }
}

TEST_F(Win32Shell, TheWebViewPolicyIsSetBeforeTheFirstNavigation) {
    run([&](shell::App& app) { return plain_window(app, "ajustes"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            const std::map<std::string, bool> expected = {
                {"AreDevToolsEnabled", false},
                {"IsStatusBarEnabled", false},
                {"AreDefaultContextMenusEnabled", true},
                {"IsZoomControlEnabled", true},
                {"AreBrowserAcceleratorKeysEnabled", true},
                {"IsPasswordAutosaveEnabled", false},
                {"IsGeneralAutofillEnabled", false},
                {"IsSwipeNavigationEnabled", false},
            };
            EXPECT_EQ(webview.settings->values, expected);
            // Every setting went in before the one navigation, the start address. (The focus
            // comes and goes with the window's activation.)
            auto journal = webview.journal;
            std::erase(journal, "MoveFocus");
            ASSERT_FALSE(journal.empty());
            EXPECT_EQ(journal.back(), "Navigate");
            EXPECT_EQ(std::count(journal.begin(), journal.end(), "Navigate"), 1);
            EXPECT_EQ(journal.size(), expected.size() + 1);
            EXPECT_EQ(webview.navigations, std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
            PostMessageW(window_titled(L"ajustes"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, TheContextMenuKeepsEditingSpellingAndReloadOnly) {
    struct Case {
        std::vector<std::wstring> offered, left;
    };
    const std::vector<Case> cases = {
        // Over the page: history, saving, printing and inspecting go.
        {{L"back", L"forward", L"reload", L"-", L"saveAs", L"print", L"createQrCode", L"-",
          L"inspectElement"},
         {L"reload"}},
        // Over a link: opening and saving it go, copying its address stays.
        {{L"openLinkInNewWindow", L"saveLinkAs", L"copyLinkLocation", L"-", L"copy", L"-",
          L"inspectElement"},
         {L"copyLinkLocation", L"-", L"copy"}},
        // In a text field with a misspelt word.
        {{L"spellCheck", L"-", L"emoji", L"-", L"undo", L"redo", L"-", L"cut", L"copy", L"paste",
          L"pasteAndMatchStyle", L"selectAll", L"-", L"inspectElement"},
         {L"spellCheck", L"-", L"emoji", L"-", L"undo", L"redo", L"-", L"cut", L"copy", L"paste",
          L"pasteAndMatchStyle", L"selectAll"}},
        // Over an image, and a name this code has never heard of.
        {{L"openImageInNewWindow", L"saveImageAs", L"copyImage", L"copyImageLocation", L"-",
          L"share", L"webCapture", L"algoNuevo"},
         {L"copyImage", L"copyImageLocation"}},
    };
    run([&](shell::App& app) { return plain_window(app, "menu"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                EXPECT_EQ(webview.context_menu(c.offered), c.left)
                    << shell::win32::narrow(c.offered.front());
            }
            PostMessageW(window_titled(L"menu"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, TheMainWindowsDownloadGoesToANumberedPathInDownloadsAndKeepsTheList) {
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
    const std::filesystem::path downloads(known);
    CoTaskMemFree(known);
    std::filesystem::create_directories(downloads);
    // A name of this run's own, already taken by an earlier export. Wine links Downloads to the
    // same folder of the machine for every screen run's prefix, and process ids repeat across
    // prefixes, so the name is random.
    const std::wstring name = L"ventas-" + std::to_wstring(std::random_device{}());
    const auto earlier = downloads / (name + L".csv");
    std::ofstream(earlier) << "primera";
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const auto answer = webview.start_download(L"http://127.0.0.1:8788/exportar",
                                                   L"C:\\otra\\carpeta\\" + name + L".csv");
        EXPECT_FALSE(answer.cancelled);
        EXPECT_FALSE(answer.handled);  // WebView2's own download list shows it
        EXPECT_EQ(answer.result_path, (downloads / (name + L" (1).csv")).wstring());
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    std::ifstream first(earlier);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "primera");
    first.close();
    std::filesystem::remove(earlier);
    // The name it was given is held from the start, empty until WebView2 writes the file.
    const auto held = downloads / (name + L" (1).csv");
    EXPECT_TRUE(std::filesystem::exists(held));
    std::filesystem::remove(held);
}

TEST_F(Win32Shell, DownloadsAskTheHookForAPathAndReportHowTheyEnded) {
    std::vector<shell::DownloadRequest> asked;
    std::vector<shell::DownloadResult> ended;
    run(
        [&](shell::App& app) {
            auto built = hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                             .title("descargas")
                             .on_download(
                                 [&](const shell::DownloadRequest& request)
                                     -> std::optional<std::filesystem::path> {
                                     asked.push_back(request);
                                     if (request.suggested_name == "no.csv") {
                                         return std::nullopt;
                                     }
                                     return std::filesystem::path(L"D:\\Descargas") /
                                            std::filesystem::path(wide(request.suggested_name));
                                 },
                                 [&](const shell::DownloadResult& result) {
                                     ended.push_back(result);
                                     return std::optional<shell::DownloadNotice>{};
                                 })
                             .build();
            if (!built) {
                return std::expected<void, std::string>(std::unexpected(built.error()));
            }
            return std::expected<void, std::string>{};
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            const auto refused =
                webview.start_download(L"http://127.0.0.1:8788/no", L"C:\\x\\no.csv");
            EXPECT_TRUE(refused.cancelled);

            const auto saved =
                webview.start_download(L"http://127.0.0.1:8788/si", L"C:\\x\\si.csv");
            EXPECT_FALSE(saved.cancelled);
            EXPECT_EQ(saved.result_path, L"D:\\Descargas\\si.csv");
            EXPECT_TRUE(ended.empty());  // nothing until it ends
            saved.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);

            const auto broken =
                webview.start_download(L"blob:http://127.0.0.1:8788/1", L"C:\\x\\roto.csv");
            broken.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                                  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED);
            PostMessageW(window_titled(L"descargas"), WM_CLOSE, 0, 0);
        });
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].source, "http://127.0.0.1:8788/no");
    EXPECT_EQ(asked[0].suggested_name, "no.csv");
    EXPECT_EQ(asked[2].source, "blob:http://127.0.0.1:8788/1");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].path, std::filesystem::path(L"D:\\Descargas\\si.csv"));
    EXPECT_EQ(ended[0].error, std::nullopt);
    EXPECT_EQ(ended[1].path, std::filesystem::path(L"D:\\Descargas\\roto.csv"));
    ASSERT_TRUE(ended[1].error.has_value());
    EXPECT_EQ(*ended[1].error,
              "la descarga se interrumpió (motivo " +
                  std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED) + ")");
}

TEST_F(Win32Shell, MainFrameNavigationsAskTheHookAndRefusalsAreCancelled) {
    struct Case {
        std::wstring address;
        bool cancelled;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {L"http://127.0.0.2/", true, {"http://127.0.0.2/"}},
        {L"http://localhost:8788/x", false, {"http://localhost:8788/x"}},
        {L"http://LOCALHOST:8788/", false, {"http://localhost:8788/"}},
        // The program's own origin is not the server's: it leaves the window too.
        {L"http://app.localhost/", true, {"http://app.localhost/"}},
        // An address our parser rejects is refused without asking.
        {L"http://[::1/", true, {}},
    };
    // One whose address cannot be read is refused without asking.
    run([&](shell::App& app) { return plain_window(app, "navegar"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                navigations.clear();
                EXPECT_EQ(webview.main_frame_navigation_cancelled(c.address), c.cancelled)
                    << shell::win32::narrow(c.address);
                EXPECT_EQ(navigations, c.asked) << shell::win32::narrow(c.address);
            }
            navigations.clear();
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/", true));
            EXPECT_TRUE(navigations.empty());
            // Frames inside the page never ask, whatever their address.
            EXPECT_FALSE(webview.frame_navigation_cancelled(L"http://127.0.0.2/marco"));
            EXPECT_TRUE(navigations.empty());
            PostMessageW(window_titled(L"navegar"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, NewWindowRequestsAreHandledWithoutAWindowAndHandedOverOnce) {
    run([&](shell::App& app) { return plain_window(app, "ventanas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            navigations.clear();  // the start page's own
            const auto answer =
                webview.request_new_window(L"http://127.0.0.1:8788/ticket", SIZE{300, 200});
            EXPECT_TRUE(answer.handled);
            EXPECT_FALSE(answer.new_window_supplied);
            EXPECT_EQ(new_windows, std::vector<std::string>{"http://127.0.0.1:8788/ticket"});
            ASSERT_EQ(new_window_sizes.size(), 1u);
            EXPECT_EQ(new_window_sizes.front(), (shell::LogicalSize{300, 200}));
            EXPECT_TRUE(navigations.empty());
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(window_titled(L"ventanas"), WM_CLOSE, 0, 0);
        });
}

// --- what the runtime does that a kinder stand-in would hide ---------------------------------

// The runtime raises NavigationStarting for our own Navigate and for every reload (F5, the
// page's own): a load that fails at once is followed by our Navigate to its error page at the
// same address, and F5 may come twice in a row. None of these is ever cancelled.
TEST_F(Win32Shell, OurOwnNavigationsAndReloadsAreNeverCancelled) {
    const std::wstring start = L"http://127.0.0.1:8788/";
    on_failure = [](shell::Page& page, const shell::LoadFailure& failure) {
        page.show_error_page("<p>Reintentar</p>", parse(failure.address));
    };
    run([&](shell::App& app) { return hooked_window(app, "recargas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            ASSERT_EQ(webview.loads.size(), 1u);
            EXPECT_EQ(webview.source, start);
            // Nothing listens on the port now: F5 fails, and the error page takes its place.
            webview.network =
                [&](const std::wstring& uri) -> std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> {
                if (uri == start) {
                    return COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
                }
                return std::nullopt;
            };
            webview.page_reload();
            ASSERT_TRUE(fakes::settle());
            ASSERT_EQ(failures.size(), 1u);
            ASSERT_EQ(webview.loads.size(), 3u);
            EXPECT_EQ(webview.loads[1].kind, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
            EXPECT_EQ(webview.loads[1].failed, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            const auto& error_page = webview.loads[2];
            EXPECT_EQ(error_page.uri, start);
            EXPECT_FALSE(error_page.cancelled);
            ASSERT_TRUE(error_page.served.has_value());
            EXPECT_EQ(std::string(error_page.served->body.begin(), error_page.served->body.end()),
                      "<p>Reintentar</p>");
            EXPECT_EQ(webview.source, start);

            // The server is back; F5 twice in a row, and our own Reload.
            webview.network = nullptr;
            webview.page_reload();
            webview.page_reload();
            ASSERT_TRUE(fakes::settle());
            ASSERT_TRUE(webview.Reload() == S_OK);
            ASSERT_TRUE(fakes::settle());
            ASSERT_EQ(webview.loads.size(), 6u);
            for (std::size_t i = 3; i < 6; ++i) {
                EXPECT_FALSE(webview.loads[i].cancelled) << i;
                EXPECT_EQ(webview.loads[i].kind, COREWEBVIEW2_NAVIGATION_KIND_RELOAD) << i;
            }
            // The first F5 gave way to the second, as in the runtime; the rest loaded.
            EXPECT_TRUE(webview.loads[3].overtaken);
            EXPECT_FALSE(webview.loads[4].failed.has_value());
            EXPECT_FALSE(webview.loads[5].failed.has_value());
            EXPECT_EQ(failures.size(), 1u);  // the runtime's own cancellation is no failure
            PostMessageW(window_titled(L"recargas"), WM_CLOSE, 0, 0);
        });
}

// Two exports of one name that start together: each gets a name of its own before WebView2
// writes anything (it writes at completion, over any file of that name), both files end up
// whole, and one that fails gives its name back.
TEST_F(Win32Shell, TwoDownloadsOfOneNameAtOnceKeepBothFiles) {
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
    const std::filesystem::path downloads(known);
    CoTaskMemFree(known);
    std::filesystem::create_directories(downloads);
    const std::wstring name = L"ventas-" + std::to_wstring(std::random_device{}());
    const auto first_path = downloads / (name + L".csv");
    const auto second_path = downloads / (name + L" (1).csv");
    const auto third_path = downloads / (name + L" (2).csv");
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const std::wstring suggested = L"C:\\otra\\" + name + L".csv";
        auto first = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        auto second = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        auto third = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        EXPECT_EQ(first.result_path, first_path.wstring());
        EXPECT_EQ(second.result_path, second_path.wstring());
        EXPECT_EQ(third.result_path, third_path.wstring());
        second.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "segunda");
        first.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "primera");
        third.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(first_path), "primera");
    EXPECT_EQ(read(second_path), "segunda");
    EXPECT_FALSE(std::filesystem::exists(third_path));  // its name was given back
    std::filesystem::remove(first_path);
    std::filesystem::remove(second_path);
}

// Runs the messages waiting for this thread's windows (the work posted from handlers).
void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The runtime raises LaunchingExternalUriScheme for the main frame only after a
// NavigationStarting that was let through, and for frames and scripts by itself.
TEST_F(Win32Shell, LaunchesOfOtherSchemesAreCancelledAndPutToTheHookOncePerNavigation) {
    run([&](shell::App& app) { return plain_window(app, "esquemas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            navigations.clear();  // the start page's own
            // The page's main frame goes to another program's scheme; this window's hook lets
            // it through, so the runtime's launch follows: cancelled, and not asked again.
            webview.page_navigate(L"mailto:caja@localhost?attach=C:/x");
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(navigations, std::vector<std::string>{"mailto:caja@localhost?attach=C:/x"});
            const auto& mail = webview.loads.back();
            EXPECT_EQ(mail.events,
                      (std::vector<std::string>{"NavigationStarting", "LaunchingExternalUriScheme",
                                                "NavigationCompleted"}));
            EXPECT_FALSE(mail.launched);  // no dialog of the runtime and no launch

            // A launch from a frame, or a script, with no NavigationStarting of its own: put to
            // the hook, even for the address just handled.
            navigations.clear();
            EXPECT_TRUE(webview.launch_external_scheme(L"tel:+34900000000", false));
            EXPECT_EQ(navigations, std::vector<std::string>{"tel:+34900000000"});
            EXPECT_TRUE(webview.launch_external_scheme(L"mailto:caja@localhost?attach=C:/x"));
            EXPECT_EQ(navigations.size(), 2u);
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");  // the page stayed
            PostMessageW(window_titled(L"esquemas"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, HandOversRunAfterTheWebViewsHandlerHasReturned) {
    std::vector<std::string> handed;
    bool inside_handler = false;
    std::vector<bool> ran_inside;
    auto hand_over = [&](const url::Url& target) {
        shell::after_current_event([&, text = std::string(target.href())] {
            handed.push_back(text);
            ran_inside.push_back(inside_handler);
        });
    };
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("diferido")
                    .on_navigation([&](const url::Url& target) {
                        hand_over(target);
                        return false;
                    })
                    .on_new_window([&](const url::Url& target, const shell::WindowFeatures&) {
                        hand_over(target);
                        return shell::NewWindowResponse::Deny;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            handed.clear();  // the start page's own, refused like the rest
            ran_inside.clear();
            inside_handler = true;
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.2/a"));
            webview.request_new_window(L"http://127.0.0.2/b");
            EXPECT_TRUE(webview.launch_external_scheme(L"mailto:caja@localhost"));
            inside_handler = false;
            EXPECT_TRUE(handed.empty());  // nothing ran inside the events
            pump_messages();
            EXPECT_EQ(handed, (std::vector<std::string>{"http://127.0.0.2/a", "http://127.0.0.2/b",
                                                        "mailto:caja@localhost"}));
            EXPECT_EQ(ran_inside, (std::vector<bool>{false, false, false}));
            // Outside any event of the web view, the work runs at once.
            shell::after_current_event([&] { handed.push_back("ahora"); });
            EXPECT_EQ(handed.back(), "ahora");
            PostMessageW(window_titled(L"diferido"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, NewWindowsSayWhetherTheUserStartedThem) {
    std::vector<bool> by_user;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("emergentes")
                    .on_new_window([&](const url::Url&, const shell::WindowFeatures& f) {
                        by_user.push_back(f.user_initiated);
                        return shell::NewWindowResponse::Deny;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            EXPECT_TRUE(webview.request_new_window(L"http://127.0.0.2/a", {}, false).handled);
            EXPECT_TRUE(webview.request_new_window(L"http://127.0.0.2/b", {}, true).handled);
            EXPECT_EQ(by_user, (std::vector<bool>{false, true}));
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(window_titled(L"emergentes"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, PermissionRequestsGoToTheHookAndAreNeverSavedInTheProfile) {
    std::vector<std::string> asked;
    bool grant = false;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("permisos")
                    .on_permission([&](const shell::PermissionRequest& request) {
                        asked.push_back(request.kind + " " + request.origin);
                        return grant;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            auto answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION,
                                                     L"http://127.0.0.1:8788/mesas");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            EXPECT_FALSE(answer.saves_in_profile);
            answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ,
                                                L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            grant = true;  // what the hook says is what the page gets, still not saved
            answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
                                                L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_ALLOW);
            EXPECT_FALSE(answer.saves_in_profile);
            EXPECT_EQ(asked, (std::vector<std::string>{"geolocation http://127.0.0.1:8788",
                                                       "clipboard-read http://127.0.0.1:8788",
                                                       "notifications http://127.0.0.1:8788"}));
            PostMessageW(window_titled(L"permisos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WithoutAPermissionHookEveryRequestIsDenied) {
    run([&](shell::App& app) { return plain_window(app, "sin-permisos"); },
        [&](shell::App&) {
            const auto answer = fake.only_webview().request_permission(
                COREWEBVIEW2_PERMISSION_KIND_CAMERA, L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            EXPECT_FALSE(answer.saves_in_profile);
            PostMessageW(window_titled(L"sin-permisos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, AWebViewWhosePolicyCannotBeSubscribedIsNeverUsedAndTheRunFails) {
    struct Case {
        const char* name;
        std::vector<std::string> failing;
        int newest;
    };
    const Case cases[] = {
        {"NavigationStarting", {"NavigationStarting"}, 22},
        {"NewWindowRequested", {"NewWindowRequested"}, 22},
        {"LaunchingExternalUriScheme", {"LaunchingExternalUriScheme"}, 22},
        {"PermissionRequested", {"PermissionRequested"}, 22},
        {"a runtime without the launch event", {}, 17},
        // What keeps a shared till safe: its settings and its cut-down menu.
        {"get_Settings", {"Settings"}, 22},
        {"a refused setting", {"IsPasswordAutosaveEnabled"}, 22},
        {"ContextMenuRequested", {"ContextMenuRequested"}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::WebView::failing = c.failing;
        fakes::WebView::newest = c.newest;
        fake.environments.clear();
        bool window_existed = false;
        const auto outcome = run([&](shell::App& app) { return plain_window(app, "sin-politica"); },
                                 [&](shell::App&) {
                                     const HWND hwnd = window_titled(L"sin-politica");
                                     window_existed = hwnd != nullptr;
                                     // The runtime's answers, and the shell's to them.
                                     fakes::settle();
                                     // Queued behind the shell's own closing; a window left running
                                     // by mistake ends here, with status 0.
                                     PostMessageW(hwnd, WM_CLOSE, 0, 0);
                                 });
        fakes::WebView::failing.clear();
        fakes::WebView::newest = 22;
        EXPECT_TRUE(window_existed);
        EXPECT_EQ(outcome.status, shell::FATAL_EXIT_STATUS);
        EXPECT_EQ(window_titled(L"sin-politica"), nullptr);
        auto& controller = fake.only_controller();
        EXPECT_TRUE(controller.webview->navigations.empty());  // no page without its policy
        EXPECT_GE(controller.closed, 1);
    }
}

// What keeps the page working (recovery, error pages, downloads) says so in the log when it
// cannot be subscribed, and the window goes on without it.
TEST_F(Win32Shell, SubscriptionsThatKeepThePageWorkingAreLoggedWhenTheyFailAndTheWindowGoesOn) {
    fakes::WebView::failing = {"ProcessFailed", "NavigationCompleted", "DownloadStarting"};
    const auto outcome = run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("a-medias")
                    .on_download([](const shell::DownloadRequest&)
                                     -> std::optional<std::filesystem::path> { return {}; },
                                 [](const shell::DownloadResult&) {
                                     return std::optional<shell::DownloadNotice>{};
                                 })
                    .on_page_problem([](shell::Page&, const shell::PageProblem&) {})
                    .on_load_failed([](shell::Page&, const shell::LoadFailure&) {})
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");  // the page is on show
            PostMessageW(window_titled(L"a-medias"), WM_CLOSE, 0, 0);
        });
    fakes::WebView::failing.clear();
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> expected = {
        "No se pudieron vigilar las descargas de la vista web (DownloadStarting: 0x80004005); "
        "las guarda el motor web a su manera.",
        "No se pudo vigilar los procesos del motor web (ProcessFailed: 0x80004005); la ventana "
        "no se recuperará sola si fallan.",
        "No se pudo vigilar las cargas fallidas de la vista web (NavigationCompleted: "
        "0x80004005)",
        "No se pudo vigilar las cargas fallidas de la vista web (DownloadStarting: 0x80004005)",
    };
    EXPECT_EQ(notices, expected);
}

TEST_F(Win32Shell, AnOlderRuntimeServesTheOriginThroughTheDocumentFilter) {
    fakes::WebView::newest = 21;
    run([&](shell::App& app) { return plain_window(app, "filtro"); },
        [&](shell::App&) {
            EXPECT_EQ(fake.only_webview().filter_sources,
                      (std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>>{
                          std::nullopt}));
            PostMessageW(window_titled(L"filtro"), WM_CLOSE, 0, 0);
        });
    fakes::WebView::newest = 22;
}

TEST_F(Win32Shell, TheApplicationOriginAnswersEveryPathWithTheStartPage) {
    const auto page = file_bytes(FRONTEND_INDEX);
    ASSERT_FALSE(page.empty());
    run([&](shell::App& app) { return plain_window(app, "origen"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const wchar_t* address :
                 {L"http://app.localhost/", L"http://app.localhost/index.html",
                  L"http://app.localhost/a/b/c"}) {
                auto resource = webview.request_resource(address);
                ASSERT_TRUE(resource.has_value()) << shell::win32::narrow(address);
                EXPECT_EQ(resource->status, 200);
                EXPECT_EQ(resource->body, page) << shell::win32::narrow(address);
                EXPECT_EQ(resource->headers, L"Content-Type: text/html");
            }
            // The server's own pages are not the origin's to answer.
            EXPECT_FALSE(webview.request_resource(L"http://127.0.0.1:8788/").has_value());
            PostMessageW(window_titled(L"origen"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, PageMessagesAreCheckedByTheirSendersAddressAndAnsweredToThatWebView) {
    struct Case {
        const char* name;
        std::wstring source;
        json message;
        bool ok;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"the server's page",
         L"http://127.0.0.1:8788/",
         {{"id", 1}, {"cmd", "app:name"}},
         false,
         "remoto"},
        // What a message says about itself plays no part.
        {"a claim inside the message",
         L"http://127.0.0.1:8788/",
         {{"id", 2}, {"cmd", "app:name"}, {"source", "http://app.localhost/"}},
         false,
         "remoto"},
        {"the application origin",
         L"http://app.localhost/",
         {{"id", 3}, {"cmd", "app:name"}},
         true,
         ""},
        {"a command outside the grant",
         L"http://app.localhost/",
         {{"id", 4}, {"cmd", "window:set_title"}, {"args", {{"title", "x"}}}},
         false,
         "no permitida"},
    };
    run([&](shell::App& app) { return plain_window(app, "mensajes"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                webview.posted.clear();
                webview.post_message(c.source, wide(c.message.dump()));
                ASSERT_EQ(webview.posted.size(), 1u) << c.name;
                const json reply = json::parse(shell::win32::narrow(webview.posted.front()));
                ASSERT_TRUE(reply.contains("shell:reply")) << c.name;
                const json& body = reply["shell:reply"];
                EXPECT_EQ(body["id"], c.message["id"]) << c.name;
                EXPECT_EQ(body["ok"], c.ok) << c.name;
                if (c.ok) {
                    EXPECT_EQ(body["value"], "Quillora Local") << c.name;
                } else {
                    EXPECT_NE(body["error"].get<std::string>().find(c.error_part),
                              std::string::npos)
                        << c.name << ": " << body["error"];
                }
            }

            // Too long to be read at all: no answer, though the call itself would be allowed.
            webview.posted.clear();
            const json oversized = {
                {"id", 5}, {"cmd", "app:name"}, {"pad", std::string(40000, 'x')}};
            webview.post_message(L"http://app.localhost/", wide(oversized.dump()));
            EXPECT_TRUE(webview.posted.empty());
            PostMessageW(window_titled(L"mensajes"), WM_CLOSE, 0, 0);
        });
}

// --- the web engine started ahead of the window --------------------------------------------

// What a window's web view must be once it exists: on its window, filling it, showing the
// server's address and nothing before it.
void expect_showing_start_address(const fakes::Controller& controller, HWND hwnd) {
    EXPECT_EQ(controller.parent, hwnd);
    RECT client{};
    GetClientRect(hwnd, &client);
    ASSERT_TRUE(controller.bounds.has_value());
    EXPECT_TRUE(EqualRect(&*controller.bounds, &client));
    EXPECT_TRUE(controller.visible);
    EXPECT_EQ(controller.webview->navigations,
              std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
}

// --- printing --------------------------------------------------------------------------------

// A window whose print hook answers `choice` and records what it was asked and how each direct
// print ended.
class Win32Printing : public Win32Shell {
  protected:
    std::expected<void, std::string> printing_window(shell::App& app, const std::string& title,
                                                     bool with_hook = true) {
        hook_client::WindowBuilder builder(app, "main", parse("http://127.0.0.1:8788/"));
        builder.title(title).inner_size(640, 480);
        if (with_hook) {
            builder.on_print(
                [this](const shell::PrintRequest& request) {
                    asked.push_back(request);
                    return choice;
                },
                [this](const shell::PrintResult& result) { done.push_back(result); });
        }
        return setup_outcome(builder.build());
    }
    // The page as the runtime reports it.
    static void on_receipt_page(fakes::WebView& webview) {
        webview.source = L"http://127.0.0.1:8788/mesas/4";
        webview.title = L"Ticket mesa 4";
        webview.document = L"<p>RECIBO mesa 4 - Total 4500</p>";
    }
    // What the window's print script posts when the page calls window.print(): the document
    // and title it has at that moment (the runtime runs no script here).
    static void page_prints(fakes::WebView& webview, const std::wstring& from = {}) {
        const nlohmann::json message = {{"shell:print",
                                         {{"html", shell::win32::narrow(webview.document)},
                                          {"title", shell::win32::narrow(webview.title)}}}};
        webview.post_message(from.empty() ? webview.source : from,
                             shell::win32::widen(message.dump()));
    }
    // Every Print the runtime was given, in order.
    std::vector<fakes::Environment::Printed> printed() const {
        std::vector<fakes::Environment::Printed> all;
        for (const auto& environment : fake.environments) {
            all.insert(all.end(), environment->printed.begin(), environment->printed.end());
        }
        return all;
    }
    std::vector<std::wstring> printers() const {
        std::vector<std::wstring> names;
        for (const auto& print : printed()) {
            names.push_back(print.printer);
        }
        return names;
    }
    // Runs the loop until `done` holds `count` results (a printer's look-up answers from a
    // thread of its own), or 10 s have passed.
    void pump_until_done(std::size_t count) {
        for (int tries = 0; tries < 1000 && done.size() < count; ++tries) {
            fakes::settle(10);
            pump_messages();
            if (done.size() < count) {
                Sleep(10);
            }
        }
        fakes::settle();
        pump_messages();
    }

    // The print dialog the loop has opened (10 s at most), with the web view it is in. A
    // person can press Print only in a dialog on show, so its web view must be visible.
    struct OpenDialog {
        fakes::WebView* webview = nullptr;
        fakes::Controller* controller = nullptr;
    };
    OpenDialog wait_for_dialog() {
        for (int tries = 0; tries < 1000; ++tries) {
            for (const auto& environment : fake.environments) {
                for (const auto& controller : environment->controllers) {
                    if (controller->closed == 0 && controller->webview->print_dialog_open) {
                        return {controller->webview.Get(), controller.Get()};
                    }
                }
            }
            fakes::settle(10);
            pump_messages();
        }
        return {};
    }
    // The person presses Print in the open dialog; the jobs it made, in order.
    std::vector<std::wstring> press_print(const OpenDialog& dialog) {
        EXPECT_TRUE(dialog.controller->visible) << "a dialog nobody can see";
        dialog.webview->close_print_dialog(true);
        fakes::settle();
        pump_messages();
        std::vector<std::wstring> documents;
        for (const auto& job : printed()) {
            if (job.dialog) {
                documents.push_back(job.document);
            }
        }
        return documents;
    }

    shell::PrintChoice choice{true, "Caja"};
    std::vector<shell::PrintRequest> asked;
    std::vector<shell::PrintResult> done;
};

// Holds Ctrl (and nothing else) down for this thread's GetKeyState, until the end of the scope.
class CtrlHeld {
  public:
    CtrlHeld() {
        GetKeyboardState(saved_);
        BYTE state[256] = {};
        state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
        SetKeyboardState(state);
    }
    ~CtrlHeld() { SetKeyboardState(saved_); }

  private:
    BYTE saved_[256] = {};
};

TEST_F(Win32Printing, ThePageOfTheWindowsOriginPrintsThroughTheHostAndNoOtherOriginDoes) {
    run([&](shell::App& app) { return printing_window(app, "recibos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            // One script, for the top document of the window's own origin.
            ASSERT_EQ(webview.document_scripts.size(), 1u);
            const std::string script = shell::win32::narrow(webview.document_scripts.front());
            EXPECT_NE(script.find("window.print ="), std::string::npos) << script;
            EXPECT_NE(script.find("window !== window.top"), std::string::npos) << script;
            EXPECT_NE(script.find("\"http://127.0.0.1:8788\""), std::string::npos) << script;

            // Other origins' messages are dropped: no print, no dialog, no answer of the bridge.
            for (const wchar_t* other : {L"http://127.0.0.2:8788/", L"http://127.0.0.1:8789/",
                                         L"https://127.0.0.1:8788/", L"http://app.localhost/"}) {
                page_prints(webview, other);
            }
            fakes::settle();
            pump_messages();
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(printed().empty());
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_TRUE(webview.posted.empty());

            const HWND hwnd = window_titled(L"recibos");
            SetForegroundWindow(hwnd);
            ASSERT_EQ(GetActiveWindow(), hwnd);
            auto& controller = fake.only_controller();
            const std::size_t moves = controller.focus_moves.size();
            page_prints(webview);
            EXPECT_TRUE(printed().empty());  // nothing inside the runtime's event
            pump_until_done(1);
            // The keys are the page's again once the receipt is printed.
            EXPECT_EQ(controller.focus_moves.size(), moves + 1);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].address, "http://127.0.0.1:8788/mesas/4");
            EXPECT_EQ(asked[0].title, "Ticket mesa 4");
            EXPECT_EQ(printers(), std::vector<std::wstring>{L"Caja"});
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].printer, "Caja");
            EXPECT_EQ(done[0].title, "Ticket mesa 4");
            EXPECT_FALSE(done[0].failure.has_value());
            EXPECT_TRUE(webview.print_dialogs.empty());

            // Without a direct print, the runtime's own dialog, over the page's copy.
            choice = {};
            page_prints(webview);
            const OpenDialog dialog = wait_for_dialog();
            ASSERT_NE(dialog.webview, nullptr);
            EXPECT_NE(dialog.webview, &webview);
            EXPECT_EQ(dialog.webview->print_dialogs,
                      std::vector{COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER});
            EXPECT_EQ(printed().size(), 1u);
            EXPECT_EQ(done.size(), 1u);
            PostMessageW(window_titled(L"recibos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, AnyStatusButSuccessReportsWhyAndOpensThePrintDialog) {
    struct Case {
        const char* name;
        HRESULT error;
        COREWEBVIEW2_PRINT_STATUS status;
        shell::PrintFailure failure;
        std::string detail;
    };
    const Case cases[] = {
        // No printer of that name is installed (Wine has none).
        {"unavailable", S_OK, COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE,
         shell::PrintFailure::NoSuchPrinter, "PRINTER_UNAVAILABLE, 0x00000000"},
        {"other error", S_OK, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR, shell::PrintFailure::Engine,
         "OTHER_ERROR, 0x00000000"},
        {"invalid settings", E_INVALIDARG, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR,
         shell::PrintFailure::Engine, "OTHER_ERROR, 0x80070057"},
    };
    run([&](shell::App& app) { return printing_window(app, "fallos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            auto& environment = *fake.environments.front().Get();
            on_receipt_page(webview);
            std::size_t dialogs = 0;
            for (const Case& c : cases) {
                done.clear();
                environment.print_error = c.error;
                environment.print_status = c.status;
                on_receipt_page(webview);
                page_prints(webview);
                webview.document = L"<p>MESA LIBRE</p>";  // the page goes on at once
                pump_until_done(1);
                ASSERT_EQ(done.size(), 1u) << c.name;
                EXPECT_EQ(done[0].printer, "Caja") << c.name;
                EXPECT_EQ(done[0].failure, std::optional(c.failure)) << c.name;
                EXPECT_EQ(done[0].detail, c.detail) << c.name;
                // The receipt is not lost: the dialog, once, for the document the page printed.
                const OpenDialog dialog = wait_for_dialog();
                ASSERT_NE(dialog.webview, nullptr) << c.name;
                EXPECT_EQ(press_print(dialog).size(), ++dialogs) << c.name;
                EXPECT_EQ(printed().back().document, L"<p>RECIBO mesa 4 - Total 4500</p>")
                    << c.name;
            }
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_EQ(printed().size(), 6u);
            PostMessageW(window_titled(L"fallos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, CtrlPPrintsDirectlyOncePerPressAndOtherwiseStaysTheRuntimes) {
    const std::wstring print_now = L"{\"shell:print-now\":true}";
    run([&](shell::App& app) { return printing_window(app, "teclas"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            {
                CtrlHeld ctrl;
                EXPECT_TRUE(controller.press_key('P'));
                // The page is asked for its document, which its script sends as for print().
                EXPECT_EQ(webview.posted, std::vector<std::wstring>{print_now});
                page_prints(webview);
                pump_until_done(1);
                EXPECT_EQ(printers(), std::vector<std::wstring>{L"Caja"});
                // The key held down repeats: taken, but no second receipt.
                EXPECT_TRUE(controller.press_key('P', true));
                EXPECT_FALSE(controller.press_key('R'));
                pump_messages();
                EXPECT_EQ(webview.posted.size(), 1u);
                // Without a direct print the runtime keeps Ctrl+P (its own dialog).
                choice = {};
                EXPECT_FALSE(controller.press_key('P'));
                pump_messages();
                EXPECT_EQ(webview.posted.size(), 1u);
                EXPECT_EQ(printed().size(), 1u);
                EXPECT_TRUE(webview.print_dialogs.empty());
            }
            choice = {true, "Caja"};
            EXPECT_FALSE(controller.press_key('P'));  // P alone is typing
            EXPECT_EQ(done.size(), 1u);
            PostMessageW(window_titled(L"teclas"), WM_CLOSE, 0, 0);
        });
}

// A till's page goes on as soon as print() returns: it clears the table at once.
TEST_F(Win32Printing, TheReceiptIsTheDocumentAsItWasWhenThePagePrinted) {
    run([&](shell::App& app) { return printing_window(app, "copia"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            webview.document = L"<p>MESA LIBRE</p>";
            webview.title = L"Mesa libre";
            pump_until_done(1);
            const auto jobs = printed();
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs[0].document, L"<p>RECIBO mesa 4 - Total 4500</p>");
            EXPECT_EQ(jobs[0].printer, L"Caja");
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].title, "Ticket mesa 4");
            EXPECT_FALSE(done[0].failure.has_value());
            // Printed from a web view of its own, hidden, with the page's address, no script,
            // and gone once the job is over.
            ASSERT_NE(jobs[0].webview, &webview);
            EXPECT_EQ(jobs[0].webview->source, L"http://127.0.0.1:8788/mesas/4");
            EXPECT_EQ(jobs[0].webview->settings->values.at("IsScriptEnabled"), false);
            ASSERT_EQ(fake.environments.front()->controllers.size(), 2u);
            const auto& copy = *fake.environments.front()->controllers.back().Get();
            EXPECT_FALSE(copy.visible);
            EXPECT_EQ(copy.closed, 1);
            EXPECT_EQ(fake.environments.front()->controllers.front()->closed, 0);
            PostMessageW(window_titled(L"copia"), WM_CLOSE, 0, 0);
        });
}

// Without direct printing the page's script goes on just the same: the dialog's job is the
// document as it was at print(), and a print asked while the dialog is open waits for it.
TEST_F(Win32Printing, ThroughTheDialogTheReceiptIsTheDocumentAsItWasWhenThePagePrinted) {
    choice = {};
    run([&](shell::App& app) { return printing_window(app, "dialogo"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            webview.document = L"<p>CLIENTE 2</p>";
            page_prints(webview);  // the hall's copy, asked at once
            webview.document = L"<p>MESA LIBRE</p>";
            webview.title = L"Mesa libre";

            const OpenDialog first = wait_for_dialog();
            ASSERT_NE(first.webview, nullptr);
            // One dialog at a time: the second print waits, and nothing failed.
            for (int tries = 0; tries < 20; ++tries) {
                fakes::settle(10);
                pump_messages();
            }
            std::size_t open = 0;
            for (const auto& made : fake.environments.front()->controllers) {
                open += made->webview->print_dialog_open ? 1 : 0;
            }
            EXPECT_EQ(open, 1u);
            EXPECT_EQ(press_print(first),
                      std::vector<std::wstring>{L"<p>RECIBO mesa 4 - Total 4500</p>"});
            // Once closed, the copy is hidden and the page on show again; the copy is kept a
            // while for the job the dialog handed over.
            EXPECT_FALSE(first.controller->visible);
            EXPECT_EQ(first.controller->closed, 0);
            EXPECT_TRUE(controller.visible);

            const OpenDialog second = wait_for_dialog();
            ASSERT_NE(second.webview, nullptr);
            EXPECT_EQ(press_print(second),
                      (std::vector<std::wstring>{L"<p>RECIBO mesa 4 - Total 4500</p>",
                                                 L"<p>CLIENTE 2</p>"}));
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_TRUE(done.empty());  // no failure reported, nothing printed directly
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[1].address, "http://127.0.0.1:8788/mesas/4");
            PostMessageW(window_titled(L"dialogo"), WM_CLOSE, 0, 0);
        });
}

// Two copies (print() twice at once) and a Ctrl+P while they print: each is a job of its own,
// handed to the runtime once the one before has completed, which takes the printer's time.
TEST_F(Win32Printing, PrintsInARowAreEachPrintedInOrderWithoutTheDialog) {
    run([&](shell::App& app) { return printing_window(app, "copias"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            fake.environments.front()->print_ms = 150;
            on_receipt_page(webview);
            webview.document = L"<p>CLIENTE</p>";
            page_prints(webview);
            webview.document = L"<p>LOCAL</p>";
            page_prints(webview);
            webview.document = L"<p>MESA LIBRE</p>";
            // The first is printing when the next is asked for.
            for (int tries = 0; tries < 500 && printed().empty(); ++tries) {
                fakes::settle(10);
            }
            ASSERT_EQ(printed().size(), 1u);
            {
                CtrlHeld ctrl;
                EXPECT_TRUE(controller.press_key('P'));
            }
            webview.document = L"<p>TECLA</p>";
            page_prints(webview);  // the script's answer to the key
            pump_until_done(3);
            std::vector<std::wstring> documents;
            for (const auto& job : printed()) {
                documents.push_back(job.document);
            }
            EXPECT_EQ(documents, (std::vector<std::wstring>{L"<p>CLIENTE</p>", L"<p>LOCAL</p>",
                                                            L"<p>TECLA</p>"}));
            EXPECT_EQ(printers(), (std::vector<std::wstring>(3, L"Caja")));
            ASSERT_EQ(done.size(), 3u);
            for (const auto& result : done) {
                EXPECT_FALSE(result.failure.has_value()) << result.detail;
            }
            EXPECT_TRUE(webview.print_dialogs.empty());
            PostMessageW(window_titled(L"copias"), WM_CLOSE, 0, 0);
        });
}

// The system's default printer, as Windows keeps it for the user (the "Device" value that
// GetDefaultPrinterW reads), for the length of a scope; the one before is put back.
class DefaultPrinter {
  public:
    explicit DefaultPrinter(const std::wstring& name) {
        RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr);
        wchar_t before[512] = {};
        DWORD size = sizeof before;
        if (RegQueryValueExW(key_, L"Device", nullptr, nullptr, reinterpret_cast<BYTE*>(before),
                             &size) == ERROR_SUCCESS) {
            before_ = before;
        }
        set(name + L",winspool,Ne00:");
    }
    ~DefaultPrinter() {
        if (before_) {
            set(*before_);
        } else {
            RegDeleteValueW(key_, L"Device");
        }
        RegCloseKey(key_);
    }

  private:
    static constexpr const wchar_t* KEY =
        L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    void set(const std::wstring& value) {
        RegSetValueExW(key_, L"Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
    std::optional<std::wstring> before_;
};

// Without a printer of the preference's, the runtime is given no name: the system's default is
// its own choice (ICoreWebView2PrintSettings2::PrinterName), and the log still names it.
TEST_F(Win32Printing, WithoutAPrinterNamedTheRuntimeGetsAnEmptyNameAndTheLogTheDefaults) {
    const DefaultPrinter printer(L"Tickets \u00d1and\u00fa");
    choice = {true, ""};
    run([&](shell::App& app) { return printing_window(app, "predeterminada"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            pump_until_done(1);
            EXPECT_EQ(printers(), std::vector<std::wstring>{L""});
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].printer, "Tickets \u00d1and\u00fa");
            EXPECT_FALSE(done[0].failure.has_value()) << done[0].detail;
            PostMessageW(window_titled(L"predeterminada"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, TheWindowsCheckItemComesLastShowsItsStateAndHandsOverTheOtherOne) {
    bool on = false;
    std::vector<bool> toggled;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("menu-propio")
                    .menu_check({"Imprimir sin diálogo", [&] { return on; },
                                 [&](bool value) {
                                     toggled.push_back(value);
                                     on = value;
                                 }})
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            const std::wstring label = L"Imprimir sin di\u00e1logo";
            EXPECT_EQ(webview.context_menu({L"copy", L"-", L"print", L"reload"}),
                      (std::vector<std::wstring>{L"copy", L"-", L"reload", L"-", label}));
            EXPECT_EQ(webview.pick_menu_item(label), std::optional(false));
            EXPECT_EQ(webview.context_menu({L"reload"}),
                      (std::vector<std::wstring>{L"reload", L"-", label}));
            EXPECT_EQ(webview.pick_menu_item(label), std::optional(true));
            EXPECT_EQ(toggled, (std::vector<bool>{true, false}));
            // A menu with nothing of the runtime's left has the item alone.
            EXPECT_EQ(webview.context_menu({L"print"}), std::vector<std::wstring>{label});
            PostMessageW(window_titled(L"menu-propio"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, WithoutAPrintHookNothingIsAddedAndThePagePrintsAsTheRuntimeDoes) {
    run([&](shell::App& app) { return printing_window(app, "sin-gancho", false); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            EXPECT_TRUE(webview.document_scripts.empty());
            EXPECT_TRUE(fake.only_controller().accelerator_key_pressed.empty());
            PostMessageW(window_titled(L"sin-gancho"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, PreparingCreatesTheOnlyEnvironmentAndTheWindowTakesIt) {
    run([&](shell::App& app) { return prepare_then_window(app, "previo"); },
        [&](shell::App&) {
            ASSERT_TRUE(fakes::settle());  // the runtime's completions
            EXPECT_EQ(created_while_preparing, 1u);
            EXPECT_FALSE(window_while_preparing);
            const HWND hwnd = window_titled(L"previo");
            ASSERT_NE(hwnd, nullptr);
            // The window made no environment of its own: its controller is on the early one.
            EXPECT_EQ(fake.data_folders.size(), 1u);
            ASSERT_EQ(fake.environments.size(), 1u);
            ASSERT_EQ(fake.environments.front()->controllers.size(), 1u);
            expect_showing_start_address(*fake.environments.front()->controllers.front().Get(),
                                         hwnd);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, AWindowBuiltBeforeTheEnvironmentArrivesGetsItsWebViewWhenItDoes) {
    fake.answers = {{.held = true}};
    run([&](shell::App& app) { return prepare_then_window(app, "tarde"); },
        [&](shell::App&) {
            EXPECT_EQ(created_while_preparing, 1u);
            const HWND hwnd = window_titled(L"tarde");
            ASSERT_NE(hwnd, nullptr);
            EXPECT_EQ(fake.controller_count(), 0u);
            fake.complete_held();
            fakes::settle();  // the controller's completion
            EXPECT_EQ(fake.data_folders.size(), 1u);
            ASSERT_EQ(fake.environments.size(), 1u);
            ASSERT_EQ(fake.environments.front()->controllers.size(), 1u);
            expect_showing_start_address(*fake.environments.front()->controllers.front().Get(),
                                         hwnd);
            // Wired like any other: the navigation hook is asked.
            navigations.clear();  // the start page's own
            EXPECT_TRUE(fake.only_webview().main_frame_navigation_cancelled(L"http://127.0.0.2/"));
            EXPECT_EQ(navigations, std::vector<std::string>{"http://127.0.0.2/"});
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WhenTheEarlyEnvironmentFailsTheWindowMakesItsOwn) {
    struct Case {
        const char* name;
        fakes::Loader::Answer early;
    };
    const Case cases[] = {
        {"the call fails", {.call = E_ACCESSDENIED}},
        {"its completion fails at once", {.completion = E_FAIL}},
        {"its completion fails after the window", {.completion = E_FAIL, .held = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.answers = {c.early};
        fake.data_folders.clear();
        fake.environments.clear();
        const auto outcome =
            run([&](shell::App& app) { return prepare_then_window(app, "propio"); },
                [&](shell::App&) {
                    EXPECT_EQ(created_while_preparing, 1u);
                    const HWND hwnd = window_titled(L"propio");
                    ASSERT_NE(hwnd, nullptr);
                    fake.complete_held();
                    fakes::settle();  // the controller's completion
                    ASSERT_EQ(fake.data_folders.size(), 2u);
                    EXPECT_EQ(fake.data_folders[1], fake.data_folders[0]);
                    ASSERT_EQ(fake.environments.size(), 1u);
                    ASSERT_EQ(fake.environments.front()->controllers.size(), 1u);
                    expect_showing_start_address(
                        *fake.environments.front()->controllers.front().Get(), hwnd);
                    PostMessageW(hwnd, WM_CLOSE, 0, 0);
                });
        EXPECT_EQ(outcome.status, 0);
    }
}

TEST_F(Win32Shell, AWindowClosedBeforeTheEnvironmentArrivesGetsNoWebView) {
    fake.answers = {{.held = true}};
    const auto outcome = run([&](shell::App& app) { return prepare_then_window(app, "cerrada"); },
                             [&](shell::App&) {
                                 EXPECT_EQ(created_while_preparing, 1u);
                                 const HWND hwnd = window_titled(L"cerrada");
                                 ASSERT_NE(hwnd, nullptr);
                                 SendMessageW(hwnd, WM_CLOSE, 0, 0);
                                 ASSERT_FALSE(IsWindow(hwnd));
                                 fake.complete_held();
                                 fakes::settle();  // the controller's completion
                             });
    EXPECT_EQ(outcome.events, (std::vector{Event::Ready, Event::Exit}));
    // The environment came, and nothing was made on it or in its place.
    EXPECT_EQ(fake.environments.size(), 1u);
    EXPECT_EQ(fake.controller_count(), 0u);
    EXPECT_EQ(fake.data_folders.size(), 1u);
}

TEST_F(Win32Shell, PreparingWithTheSdkLoaderAndNoRuntimeLeavesTheWindowToMakeItsOwn) {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "only Wine is known to have no runtime";
    }
    run(
        [&](shell::App& app) {
            shell::win32::webview2_loader() = shell::win32::sdk_loader();
            app.prepare_web_engine();
            shell::win32::webview2_loader() = fake.loader();
            return plain_window(app, "sdk");
        },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"sdk");
            ASSERT_NE(hwnd, nullptr);
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(fake.data_folders.size(), 1u);
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

// --- engine failures and failed loads ----------------------------------------------------------

shell::win32::WindowRecord& record_of(shell::App& app, const std::string& label) {
    auto* record = app.impl().backend_as<shell::win32::Backend>().find(label);
    if (record == nullptr) {
        throw std::logic_error("no window " + label);
    }
    return *record;
}

// Runs this thread's messages until `done` holds or a few seconds have passed.
template <class Done>
bool pump_until(Done done) {
    const ULONGLONG until = GetTickCount64() + 5000;
    while (!done() && GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        pump_messages();
    }
    return done();
}

TEST_F(Win32Shell, EachKindOfProcessFailureLeadsToItsReportOrToNone) {
    using Reason = std::optional<COREWEBVIEW2_PROCESS_FAILED_REASON>;
    struct Case {
        const char* name;
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        Reason reason;
        std::optional<shell::ProcessEnd> reported;  // as ProcessEnded; none: no report
    };
    const Case cases[] = {
        {"crash", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, shell::ProcessEnd::Crashed},
        {"memory", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY, shell::ProcessEnd::OutOfMemory},
        {"task manager", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED, shell::ProcessEnd::Killed},
        {"never started", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED, shell::ProcessEnd::LaunchFailed},
        {"unexpected", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED, shell::ProcessEnd::Unknown},
        {"integrity", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_INTEGRITY_FAILURE, shell::ProcessEnd::Unknown},
        {"older runtime", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, std::nullopt,
         shell::ProcessEnd::Unknown},
        // The runtime brings these back by itself; the page goes on. (The GPU process's end
        // has the page drawn again: recovery_test.cpp.)
        {"frame", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
        {"utility", COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
        {"sandbox", COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, std::nullopt},
        {"unknown", COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED, std::nullopt},
    };
    on_problem = [](shell::Page& page, const shell::PageProblem&) {
        page.load(parse("http://127.0.0.1:8788/recargada"));
    };
    run([&](shell::App& app) { return hooked_window(app, "procesos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                problems.clear();
                const std::size_t loaded = webview.navigations.size();
                webview.fail_process(c.kind, c.reason);
                if (c.reported) {
                    ASSERT_EQ(problems.size(), 1u);
                    EXPECT_EQ(problems[0].trouble, shell::PageTrouble::ProcessEnded);
                    EXPECT_EQ(problems[0].reason, *c.reported);
                    // The hook's load reaches the same web view.
                    EXPECT_EQ(webview.navigations.size(), loaded + 1);
                    EXPECT_EQ(webview.navigations.back(), L"http://127.0.0.1:8788/recargada");
                } else {
                    EXPECT_TRUE(problems.empty());
                    EXPECT_EQ(webview.navigations.size(), loaded);
                }
            }
            // None of these replaced the web view.
            EXPECT_EQ(fake.controller_count(), 1u);
            EXPECT_EQ(fake.only_controller().closed, 0);
            PostMessageW(window_titled(L"procesos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WhenTheBrowserProcessEndsTheWindowGetsANewWebViewThenTheReportThenTheLoad) {
    struct Seen {
        std::size_t environments = 0, controllers = 0;
        std::string address;
        std::map<std::string, bool> settings;
    };
    std::vector<Seen> seen;
    on_problem = [&](shell::Page& page, const shell::PageProblem&) {
        seen.push_back({fake.environments.size(), fake.controller_count(), page.address(),
                        fake.environments.back()->controllers.back()->webview->settings->values});
        page.load(parse("http://127.0.0.1:8788/caja"));
    };
    run(
        [&](shell::App& app) {
            app.prepare_web_engine();
            return hooked_window(app, "navegador");
        },
        [&](shell::App&) {
            auto& first = fake.only_controller();
            auto& old_webview = *first.webview.Get();
            old_webview.Navigate(L"http://127.0.0.1:8788/mesas");  // where the page had got to
            ASSERT_TRUE(fakes::settle());
            fake.environments[0]->crash_browser(fakes::Environment::Order::ProcessFailedFirst);
            ASSERT_TRUE(pump_until([&] { return !problems.empty(); }));
            ASSERT_TRUE(fakes::settle());

            EXPECT_EQ(first.closed, 1);
            // A new environment on the same data folder, and a web view on it.
            ASSERT_EQ(fake.environments.size(), 2u);
            ASSERT_EQ(fake.data_folders.size(), 2u);
            EXPECT_EQ(fake.data_folders[1], fake.data_folders[0]);
            ASSERT_EQ(fake.environments[1]->controllers.size(), 1u);
            auto& second = *fake.environments[1]->controllers[0].Get();
            auto& webview = *second.webview.Get();

            // The report came once the new web view was there, set up like the first.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].trouble, shell::PageTrouble::BrowserEnded);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].environments, 2u);
            EXPECT_EQ(seen[0].controllers, 2u);
            EXPECT_EQ(seen[0].address, "http://127.0.0.1:8788/mesas");
            EXPECT_EQ(seen[0].settings, old_webview.settings->values);
            // Then the hook's load, and nothing else, went to it.
            EXPECT_EQ(webview.navigations,
                      std::vector<std::wstring>{L"http://127.0.0.1:8788/caja"});
            EXPECT_TRUE(second.visible);
            EXPECT_EQ(second.parent, window_titled(L"navegador"));

            // Wired as the first: the navigation hook, the resource filters, failures.
            navigations.clear();
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.2/"));
            EXPECT_EQ(navigations, std::vector<std::string>{"http://127.0.0.2/"});
            EXPECT_EQ(webview.resource_filters, old_webview.resource_filters);
            webview.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                 COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
            EXPECT_EQ(problems.size(), 2u);
            // The old web view's events, should any still come, are not heard.
            old_webview.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                                     COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
            EXPECT_EQ(problems.size(), 2u);
            PostMessageW(window_titled(L"navegador"), WM_CLOSE, 0, 0);
        });
}

// The browser process crashes: ProcessFailed and BrowserProcessExited come in either order, and
// the data folder is free only after the latter. The window waits for it and gets its new web
// view on the first try; the program never ends for it.
TEST_F(Win32Shell, AfterABrowserCrashTheNewWebViewWaitsForTheFolderInEitherOrder) {
    for (const auto order : {fakes::Environment::Order::ProcessFailedFirst,
                             fakes::Environment::Order::BrowserExitedFirst}) {
        SCOPED_TRACE(order == fakes::Environment::Order::ProcessFailedFirst
                         ? "ProcessFailed first"
                         : "BrowserProcessExited first");
        problems.clear();
        fake.environments.clear();
        fake.outcomes.clear();
        const auto outcome =
            run([&](shell::App& app) { return hooked_window(app, "caida"); },
                [&](shell::App&) {
                    fake.only_controller();
                    fake.environments.front()->crash_browser(order);
                    EXPECT_TRUE(pump_until([&] { return fake.controller_count() == 2; }));
                    EXPECT_TRUE(fakes::settle());
                    PostMessageW(window_titled(L"caida"), WM_CLOSE, 0, 0);
                });
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(fake.outcomes, (std::vector<HRESULT>{S_OK, S_OK}));
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].trouble, shell::PageTrouble::BrowserEnded);
    }
}

// The new web view cannot be had: tries with growing waits, then a panel with "Reintentar" in
// place of the page, every step in the log; the window stays. Its button tries again.
TEST_F(Win32Shell, WhenNoNewWebViewCanBeHadTheWindowOffersToRetryAndStays) {
    for (int i = 0; i < 200; ++i) {
        fake.answers.push_back({S_OK, fakes::FOLDER_IN_USE, false});
    }
    fake.answers.push_front({});  // the first web view's
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            auto built = hooked_window(app, "sin-motor");
            if (built) {
                app.impl().backend_as<shell::win32::Backend>().restart_patience_ms = 1500;
            }
            return built;
        },
        [&](shell::App& app) {
            fake.only_controller();
            fake.environments.front()->crash_browser(fakes::Environment::Order::ProcessFailedFirst);
            auto& record = record_of(app, "main");
            ASSERT_TRUE(pump_until([&] { return record.engine_down_panel != nullptr; }));
            EXPECT_NE(window_titled(L"sin-motor"), nullptr);  // never closed for it
            EXPECT_GE(fake.outcomes.size(), 3u);              // tried more than once
            const HWND button = GetDlgItem(record.engine_down_panel, shell::win32::RETRY_BUTTON);
            ASSERT_NE(button, nullptr);
            wchar_t label[32] = {};
            GetWindowTextW(button, label, 32);
            EXPECT_EQ(std::wstring(label), L"Reintentar");
            ASSERT_FALSE(notices.empty());
            EXPECT_TRUE(notices.back().starts_with("No se pudo crear una vista web nueva en 1 s"))
                << notices.back();
            EXPECT_NE(notices.back().find("0x800700AA"), std::string::npos) << notices.back();
            EXPECT_TRUE(problems.empty());

            // The folder is free again; the button brings the web view back.
            fake.answers.clear();
            SendMessageW(button, BM_CLICK, 0, 0);
            ASSERT_TRUE(pump_until([&] { return fake.controller_count() == 2; }));
            EXPECT_TRUE(fakes::settle());
            EXPECT_EQ(record.engine_down_panel, nullptr);
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].trouble, shell::PageTrouble::BrowserEnded);
            PostMessageW(window_titled(L"sin-motor"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, EndingThePagesProcessReplacesTheWebViewAndALoadMeanwhileWaitsForIt) {
    on_problem = [&](shell::Page& page, const shell::PageProblem& problem) {
        if (problem.trouble == shell::PageTrouble::Unresponsive) {
            // The runtime takes the new web view on the old browser process here; a refusal
            // is a restart (recovery_test.cpp).
            fakes::Environment::refused_while_ending = std::nullopt;
            fakes::Environment::hold_controllers = true;
            page.end_process();
            page.load(parse("http://127.0.0.1:8788/de-nuevo"));
            EXPECT_EQ(page.address(), "http://127.0.0.1:8788/de-nuevo");
        }
    };
    run([&](shell::App& app) { return hooked_window(app, "colgada"); },
        [&](shell::App&) {
            auto& first = fake.only_controller();
            first.webview->fail_process(
                COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
            // Closed at once, so its renderer goes with it; the new one is on its way on the
            // same environment, and nothing was loaded anywhere yet.
            EXPECT_EQ(first.closed, 1);
            ASSERT_EQ(fake.environments.size(), 1u);
            EXPECT_EQ(fake.data_folders.size(), 1u);
            EXPECT_EQ(first.webview->navigations,
                      std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
            fake.environments[0]->complete_held_controllers();
            ASSERT_EQ(fake.environments[0]->controllers.size(), 2u);
            auto& webview = *fake.environments[0]->controllers[1]->webview.Get();
            EXPECT_EQ(webview.navigations,
                      std::vector<std::wstring>{L"http://127.0.0.1:8788/de-nuevo"});
            // Only the unresponsiveness was reported: ending the process is not news.
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].trouble, shell::PageTrouble::Unresponsive);
            PostMessageW(window_titled(L"colgada"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, UnresponsivenessIsReportedOnceUntilThePageShowsSignsOfLife) {
    std::vector<bool> responsive_when_told;
    on_problem = [&](shell::Page& page, const shell::PageProblem& problem) {
        EXPECT_EQ(problem.trouble, shell::PageTrouble::Unresponsive);
        responsive_when_told.push_back(page.responsive());
    };
    run([&](shell::App& app) { return hooked_window(app, "lenta"); },
        [&](shell::App& app) {
            auto& webview = fake.only_webview();
            shell::win32::WindowPage page(record_of(app, "main"));
            auto unresponsive = [&] {
                webview.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                                     COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
            };
            // The runtime repeats the event while it lasts: one report.
            unresponsive();
            unresponsive();
            unresponsive();
            EXPECT_EQ(problems.size(), 1u);
            EXPECT_FALSE(page.responsive());
            EXPECT_FALSE(webview.scripts.empty());
            // A probe that fails is no sign of life.
            webview.run_scripts(E_FAIL);
            EXPECT_FALSE(page.responsive());
            unresponsive();
            EXPECT_EQ(problems.size(), 1u);
            // The page ran the probe: it is back, and the next time is a new report.
            webview.run_scripts();
            EXPECT_TRUE(page.responsive());
            unresponsive();
            EXPECT_EQ(problems.size(), 2u);
            // A navigation that completes is a sign of life as well.
            webview.complete_navigation(0, true);
            EXPECT_TRUE(page.responsive());
            unresponsive();
            EXPECT_EQ(problems.size(), 3u);
            // The probe of the time before, answered late, does not end this one; its own does.
            webview.run_scripts(S_OK, 1);
            EXPECT_FALSE(page.responsive());
            webview.run_scripts();
            EXPECT_TRUE(page.responsive());
            EXPECT_EQ(responsive_when_told, std::vector<bool>(3, false));
            PostMessageW(window_titled(L"lenta"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, TimersRunOnTheLoopAndAreDroppedWithTheirWindow) {
    std::vector<std::string> ran;
    run([&](shell::App& app) { return hooked_window(app, "reloj"); },
        [&](shell::App& app) {
            shell::win32::WindowPage page(record_of(app, "main"));
            page.after(std::chrono::milliseconds(30),
                       [&](shell::Page& later) { ran.push_back("main " + later.address()); });
            page.after(std::chrono::milliseconds(0), [&](shell::Page&) { ran.push_back("0"); });
            EXPECT_TRUE(ran.empty());  // never inside the call
            EXPECT_TRUE(pump_until([&] { return ran.size() == 2; }));
            EXPECT_EQ(ran, (std::vector<std::string>{"0", "main http://127.0.0.1:8788/"}));

            // A second window's timer, the window closed before it is due.
            auto other = hook_client::WindowBuilder(app, "otra", parse("http://127.0.0.1:8788/"))
                             .title("otra")
                             .build();
            ASSERT_TRUE(other.has_value());
            shell::win32::WindowPage other_page(record_of(app, "otra"));
            other_page.after(std::chrono::milliseconds(30),
                             [&](shell::Page&) { ran.push_back("otra"); });
            SendMessageW(window_titled(L"otra"), WM_CLOSE, 0, 0);
            page.after(std::chrono::milliseconds(200), [&](shell::Page&) { ran.push_back("fin"); });
            EXPECT_TRUE(pump_until([&] { return ran.size() == 3; }));
            EXPECT_EQ(ran.back(), "fin");
            PostMessageW(window_titled(L"reloj"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, FailedMainFrameLoadsGoToTheHookMappedAndCancelledOnesDoNot) {
    struct Case {
        COREWEBVIEW2_WEB_ERROR_STATUS status;
        int http_status;
        std::optional<shell::LoadError> error;  // none: the hook is not called
        std::string detail;
    };
    const std::vector<Case> cases = {
        {COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, 0, shell::LoadError::Unreachable,
         "CANNOT_CONNECT"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE, 0, shell::LoadError::Unreachable,
         "SERVER_UNREACHABLE"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED, 0, shell::LoadError::Unreachable,
         "HOST_NAME_NOT_RESOLVED"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED, 0, shell::LoadError::Unreachable,
         "DISCONNECTED"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT, 0, shell::LoadError::TimedOut, "TIMEOUT"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID, 0, shell::LoadError::Refused,
         "CERTIFICATE_IS_INVALID"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET, 0, shell::LoadError::Other,
         "CONNECTION_RESET"},
        {COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 0, shell::LoadError::Other, "UNKNOWN"},
        // A newer navigation, the navigation hook's refusal, a download.
        {COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0, std::nullopt, ""},
        // The server answered (404 with a page of its own): that page is on show.
        {COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 404, std::nullopt, ""},
    };
    run([&](shell::App& app) { return hooked_window(app, "fallos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                SCOPED_TRACE(c.detail + " " + std::to_string(c.http_status));
                failures.clear();
                EXPECT_FALSE(webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/x"));
                // A server redirect: the same navigation, the address it ended at.
                EXPECT_FALSE(
                    webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/ventas"));
                webview.complete_navigation(webview.last_navigation_id, false, c.status,
                                            c.http_status);
                if (!c.error) {
                    EXPECT_TRUE(failures.empty());
                    continue;
                }
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_EQ(failures[0].address, "http://127.0.0.1:8788/ventas");
                EXPECT_EQ(failures[0].error, *c.error);
                EXPECT_EQ(failures[0].detail, c.detail);
            }
            // A success is no failure; a refused navigation completes cancelled, unheard.
            failures.clear();
            webview.complete_navigation(webview.last_navigation_id, true);
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.2/"));
            webview.complete_navigation(webview.last_navigation_id, false,
                                        COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
            EXPECT_TRUE(failures.empty());
            // One the shell did not see start (the first Navigate) is named by the source.
            webview.complete_navigation(999, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].address, "http://127.0.0.1:8788/");
            PostMessageW(window_titled(L"fallos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, AnErrorPageIsServedOnceInPlaceOfExactlyItsAddress) {
    const std::string html = "<!doctype html><p>Sin conexión. <button>Reintentar</button></p>";
    on_failure = [&](shell::Page& page, const shell::LoadFailure& failure) {
        page.show_error_page(html, parse(failure.address));
    };
    run([&](shell::App& app) { return hooked_window(app, "error"); },
        [&](shell::App& app) {
            auto& webview = fake.only_webview();
            const auto filters_before = webview.resource_filters;
            EXPECT_FALSE(
                webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/ventas?dia=1"));
            webview.complete_navigation(webview.last_navigation_id, false,
                                        COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            ASSERT_EQ(failures.size(), 1u);
            // The window navigates to the address itself, with a filter for it alone.
            EXPECT_EQ(webview.navigations.back(), L"http://127.0.0.1:8788/ventas?dia=1");
            auto expected_filters = filters_before;
            expected_filters.push_back(L"http://127.0.0.1:8788/ventas?dia=1");
            EXPECT_EQ(webview.resource_filters, expected_filters);
            EXPECT_EQ(webview.filter_sources.back(),
                      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);

            const auto served = webview.request_resource(L"http://127.0.0.1:8788/ventas?dia=1");
            ASSERT_TRUE(served.has_value());
            EXPECT_EQ(served->status, 200);
            EXPECT_EQ(served->headers, L"Content-Type: text/html; charset=utf-8");
            EXPECT_EQ(std::string(served->body.begin(), served->body.end()), html);
            // Once: the page's retry and a reload reach the server.
            EXPECT_EQ(webview.resource_filters, filters_before);
            EXPECT_FALSE(webview.request_resource(L"http://127.0.0.1:8788/ventas?dia=1"));

            // Shown and then replaced by a load before it was requested: the load gets the
            // server's page.
            shell::win32::WindowPage page(record_of(app, "main"));
            // Its history is the web view's own.
            EXPECT_FALSE(page.can_go_back());
            webview.can_go_back = true;
            EXPECT_TRUE(page.can_go_back());
            page.show_error_page(html, parse("http://127.0.0.1:8788/otra"));
            EXPECT_EQ(webview.resource_filters.size(), filters_before.size() + 1);
            page.load(parse("http://127.0.0.1:8788/otra"));
            EXPECT_EQ(webview.resource_filters, filters_before);
            EXPECT_FALSE(webview.request_resource(L"http://127.0.0.1:8788/otra"));
            PostMessageW(window_titled(L"error"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WithALoadFailedHookTheBuiltInErrorPageIsOffBeforeTheFirstNavigation) {
    run([&](shell::App& app) { return hooked_window(app, "sin-pagina"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            ASSERT_TRUE(webview.settings->values.contains("IsBuiltInErrorPageEnabled"));
            EXPECT_FALSE(webview.settings->values.at("IsBuiltInErrorPageEnabled"));
            const auto put = std::find(webview.journal.begin(), webview.journal.end(),
                                       "put IsBuiltInErrorPageEnabled");
            const auto navigate =
                std::find(webview.journal.begin(), webview.journal.end(), "Navigate");
            EXPECT_LT(put, navigate);
            EXPECT_EQ(webview.navigations.size(), 1u);
            PostMessageW(window_titled(L"sin-pagina"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WhenTheEarlyEnvironmentsBrowserEndsBeforeAnyWebViewTheWindowStillGetsOne) {
    struct Case {
        const char* name;
        bool window_first;  // the window's web view is being made on it when the browser ends
    };
    for (const Case c :
         {Case{"before the window", false}, Case{"while its web view is made", true}}) {
        SCOPED_TRACE(c.name);
        fake.data_folders.clear();
        fake.environments.clear();
        const auto outcome = run(
            [&](shell::App& app) -> std::expected<void, std::string> {
                app.prepare_web_engine();
                fakes::settle();  // the early environment's completion
                if (!c.window_first) {
                    fake.environments.front()->end_browser_process(
                        COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
                } else {
                    fakes::Environment::hold_controllers = true;
                }
                return hooked_window(app, "temprano");
            },
            [&](shell::App&) {
                const HWND hwnd = window_titled(L"temprano");
                ASSERT_NE(hwnd, nullptr);
                ASSERT_GE(fake.environments.size(), 1u);
                auto& early = *fake.environments.front().Get();
                if (c.window_first) {
                    fakes::Environment::hold_controllers = false;
                    early.end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
                    // The web view asked of the dead one, should it still come, goes unused.
                    early.complete_held_controllers();
                    ASSERT_EQ(early.controllers.size(), 1u);
                    EXPECT_EQ(early.controllers[0]->closed, 1);
                } else {
                    EXPECT_TRUE(early.controllers.empty());
                }
                ASSERT_TRUE(fakes::settle());
                ASSERT_EQ(fake.environments.size(), 2u);
                EXPECT_EQ(fake.data_folders[1], fake.data_folders[0]);
                ASSERT_EQ(fake.environments[1]->controllers.size(), 1u);
                expect_showing_start_address(*fake.environments[1]->controllers[0].Get(), hwnd);
                EXPECT_TRUE(problems.empty());  // no page was lost
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            });
        EXPECT_EQ(outcome.status, 0);
    }
}

// --- the zoom --------------------------------------------------------------------------------

// Ctrl with or without its key held, for this thread's key state (GetKeyState).
void hold_control(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

TEST_F(Win32Shell, TheZoomIsPutBeforeTheFirstPageHeldInItsBoundsAndPutAgainAfterEachNavigation) {
    std::vector<double> changes;
    run(
        [&](shell::App& app) {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("zoom")
                    .zoom({1.25, 0.5, 3.0, [&](double factor) { changes.push_back(factor); }})
                    .build());
        },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = *controller.webview.Get();
            // The first page already shows at the window's zoom.
            const auto& journal = webview.journal;
            const auto put = std::find(journal.begin(), journal.end(), "put ZoomFactor");
            ASSERT_NE(put, journal.end());
            EXPECT_LT(put, std::find(journal.begin(), journal.end(), "Navigate"));
            EXPECT_EQ(controller.zoom, 1.25);
            EXPECT_TRUE(changes.empty());

            // The user's changes, held within the bounds and put back as the default.
            struct Case {
                double user, kept;
            };
            for (const Case c : {Case{1.5, 1.5}, Case{4.0, 3.0}, Case{0.25, 0.5}, Case{2.0, 2.0}}) {
                SCOPED_TRACE(c.user);
                controller.user_zoom(c.user);
                ASSERT_FALSE(changes.empty());
                EXPECT_EQ(changes.back(), c.kept);
                EXPECT_EQ(controller.zoom, c.kept);
            }
            EXPECT_EQ(changes, (std::vector{1.5, 3.0, 0.5, 2.0}));

            // Every navigation ends with the window's zoom, whatever the runtime made of it.
            for (const wchar_t* address :
                 {L"http://127.0.0.1:8788/mesas", L"http://127.0.0.1:8788/"}) {
                controller.zoom = 1.0;
                EXPECT_FALSE(webview.main_frame_navigation_cancelled(address));
                webview.complete_navigation(webview.last_navigation_id, true);
                EXPECT_EQ(controller.zoom, 2.0);
            }
            EXPECT_EQ(changes.size(), 4u);  // nothing the user did

            // A new web view starts at it too.
            fake.environments.back()->crash_browser(fakes::Environment::Order::ProcessFailedFirst);
            ASSERT_TRUE(pump_until([&] {
                const auto& made = fake.environments.back()->controllers;
                return !made.empty() && made.back().Get() != &controller;
            }));
            ASSERT_TRUE(fakes::settle());
            auto& next = *fake.environments.back()->controllers.back().Get();
            ASSERT_FALSE(next.zoom_puts.empty());
            EXPECT_EQ(next.zoom_puts.front(), 2.0);

            // Ctrl+0 is the window's: back to 100 %, not to the zoom the user chose. A 0
            // without Ctrl is the page's.
            EXPECT_FALSE(next.press_key('0'));
            EXPECT_EQ(next.zoom, 2.0);
            hold_control(true);
            EXPECT_TRUE(next.press_key('0'));
            EXPECT_TRUE(next.press_key(VK_NUMPAD0));
            hold_control(false);
            EXPECT_EQ(next.zoom, 1.0);
            EXPECT_EQ(changes, (std::vector{1.5, 3.0, 0.5, 2.0, 1.0}));
            PostMessageW(window_titled(L"zoom"), WM_CLOSE, 0, 0);
        });
}

// --- the keyboard focus ----------------------------------------------------------------------

// A barcode scanner types into whatever has the keyboard focus: after each of these the page
// must have it (MoveFocus), or the scanner's keys go nowhere.
TEST_F(Win32Shell, ThePageTakesTheFocusOnActivationOnEachNewWebViewAndOnceOurErrorPageLoads) {
    std::optional<std::size_t> moves_at_failure;
    on_failure = [&](shell::Page& page, const shell::LoadFailure& failure) {
        moves_at_failure = fake.environments.back()->controllers.back()->focus_moves.size();
        page.show_error_page("<p>Sin conexión</p>", parse(failure.address));
    };
    on_problem = [&](shell::Page& page, const shell::PageProblem& problem) {
        if (problem.trouble == shell::PageTrouble::Unresponsive) {
            // The runtime takes the new web view on the old browser process here; a refusal
            // is a restart (recovery_test.cpp).
            fakes::Environment::refused_while_ending = std::nullopt;
            fakes::Environment::hold_controllers = true;
            page.end_process();
        }
    };
    run([&](shell::App& app) { return hooked_window(app, "foco"); },
        [&](shell::App&) {
            ASSERT_TRUE(fakes::settle());  // the first web view is there
            const HWND hwnd = window_titled(L"foco");
            const HWND other = CreateWindowExW(0, L"STATIC", L"otra", WS_OVERLAPPEDWINDOW, 0, 0,
                                               200, 200, nullptr, nullptr, nullptr, nullptr);
            ShowWindow(other, SW_SHOWNORMAL);
            auto newest = [&]() -> fakes::Controller& {
                return *fake.environments.back()->controllers.back().Get();
            };
            auto replaced = [&](const fakes::Controller* old) {
                const auto& made = fake.environments.back()->controllers;
                return !made.empty() && made.back().Get() != old;
            };
            auto moves = [&] { return newest().focus_moves.size(); };

            // Activation, and nothing on deactivation.
            SetForegroundWindow(other);
            ASSERT_EQ(GetActiveWindow(), other);
            std::size_t before = moves();
            SetForegroundWindow(hwnd);
            ASSERT_EQ(GetActiveWindow(), hwnd);
            EXPECT_GT(moves(), before);
            // WM_ACTIVATE itself, whatever the system does with the focus afterwards.
            struct Activation {
                WPARAM wparam;
                std::size_t moves;
            };
            for (const Activation a : {Activation{WA_ACTIVE, 1}, Activation{WA_CLICKACTIVE, 1},
                                       Activation{WA_INACTIVE, 0},
                                       Activation{MAKEWPARAM(WA_ACTIVE, 1), 0}}) {  // minimised
                SCOPED_TRACE(a.wparam);
                before = moves();
                SendMessageW(hwnd, WM_ACTIVATE, a.wparam, 0);
                EXPECT_EQ(moves(), before + a.moves);
            }

            // A new web view after the browser process ended.
            fakes::Controller* old = &newest();
            fake.environments.back()->crash_browser(fakes::Environment::Order::ProcessFailedFirst);
            ASSERT_TRUE(pump_until([&] { return replaced(old); }));
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(moves(), 1u);

            // A new web view after the page's process was ended on purpose; it comes later.
            old = &newest();
            newest().webview->fail_process(
                COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
            fake.environments.back()->complete_held_controllers();
            ASSERT_NE(&newest(), old);
            EXPECT_EQ(moves(), 1u);

            // Our error page: once it has loaded, not when the load failed.
            ASSERT_TRUE(fakes::settle());
            auto& webview = *newest().webview.Get();
            webview.network =
                [](const std::wstring& uri) -> std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> {
                if (uri == L"http://127.0.0.1:8788/caja") {
                    return COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
                }
                return std::nullopt;
            };
            before = moves();
            webview.page_navigate(L"http://127.0.0.1:8788/caja");
            ASSERT_TRUE(pump_until([&] { return failures.size() == 1; }));
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(moves_at_failure, before);                   // not for the failed load itself
            ASSERT_TRUE(webview.loads.back().served.has_value());  // our page, in its place
            EXPECT_EQ(moves(), before + 1);
            webview.network = nullptr;
            // The server's own pages keep the focus where the page put it.
            EXPECT_FALSE(webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/mesas"));
            webview.complete_navigation(webview.last_navigation_id, true);
            EXPECT_EQ(moves(), before + 1);

            DestroyWindow(other);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

// --- ending ------------------------------------------------------------------------------------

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

// A process to stand in for the server: the test program itself, asleep.
PROCESS_INFORMATION start_sleeping_child() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + wide(CHILD_FLAG);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    }
    return process;
}

// Whether this system holds a session end for a window at all: Wine's user32 does not, and says
// so; the window must report that instead of a hold.
shell::SessionEndStep hold_step() {
    const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                       nullptr, nullptr, nullptr);
    const bool holds = ShutdownBlockReasonCreate(probe, L"prueba") != FALSE;
    if (holds) {
        ShutdownBlockReasonDestroy(probe);
    }
    DestroyWindow(probe);
    return holds ? shell::SessionEndStep::Held : shell::SessionEndStep::HoldFailed;
}

// The session ends under the window: the window held the end with its reason, the web view's
// controller is closed first, and the server is ended only once the engine's processes are gone
// (BrowserProcessExited), or once the 5 s bound has passed when they never go; all of it before
// WM_ENDSESSION returns, since the system may end the process right after.
TEST_F(Win32Shell, SessionEndWaitsForTheEnginesEndOrFiveSecondsBeforeTheServerEnds) {
    struct Case {
        const char* name;
        std::optional<UINT> engine_ends_after_ms;  // none: it never does
        shell::SessionEndStep last_step;
        std::string detail;  // of the last step; empty: any
    };
    const std::vector<Case> cases = {
        {"el motor termina", 1500, shell::SessionEndStep::EngineEnded, ""},
        {"el motor no termina", std::nullopt, shell::SessionEndStep::EngineTimedOut, "5000"},
    };
    const auto hold = hold_step();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = fakes::Loader{};
        shell::win32::webview2_loader() = fake.loader();
        fakes::Environment::browser_exit_delay_ms = c.engine_ends_after_ms;
        const PROCESS_INFORMATION child = start_sleeping_child();
        ASSERT_NE(child.hProcess, nullptr);
        HANDLE watch = nullptr;
        DuplicateHandle(GetCurrentProcess(), child.hProcess, GetCurrentProcess(), &watch, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        auto server_running = [&] { return WaitForSingleObject(watch, 0) == WAIT_TIMEOUT; };

        std::vector<shell::SessionEnd> steps;
        hold_reason = "Guardando los datos de Quillora Local…";
        on_session_end = [&](const shell::SessionEnd& step) { steps.push_back(step); };
        std::optional<bool> closed_and_server_running_at_engine_end;
        std::optional<bool> server_running_at_3s;
        bool server_gone_when_handled = false;
        const auto outcome = run(
            [&](shell::App& app) {
                app.manage(std::make_unique<quillora::LocalServerState>(quillora::ServerProcess(
                    os::ProcessHandle(os::Handle(child.hProcess)), os::Handle(child.hThread))));
                return setup_outcome(
                    hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                        .title("sesión")
                        .build());
            },
            [&](shell::App&) {
                const HWND hwnd = window_titled(L"sesión");
                ASSERT_NE(hwnd, nullptr);
                auto& controller = fake.only_controller();
                EventRegistrationToken token{};
                fake.environments.front()->add_BrowserProcessExited(
                    shell::win32::make_handler<ICoreWebView2BrowserProcessExitedEventHandler>(
                        [&](ICoreWebView2Environment*,
                            ICoreWebView2BrowserProcessExitedEventArgs*) {
                            closed_and_server_running_at_engine_end =
                                controller.closed == 1 && server_running();
                            return S_OK;
                        })
                        .Get(),
                    &token);
                fakes::later(3000, [&] { server_running_at_3s = server_running(); });

                EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
                EXPECT_TRUE(server_running());
                SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
                server_gone_when_handled = WaitForSingleObject(watch, 5000) == WAIT_OBJECT_0;
                EXPECT_FALSE(IsWindow(hwnd));
            },
            quillora::on_run_event);
        EXPECT_TRUE(server_gone_when_handled);
        DWORD code = 0;
        GetExitCodeProcess(watch, &code);
        EXPECT_EQ(code, 1u);
        CloseHandle(watch);
        EXPECT_EQ(outcome.events, (std::vector{Event::Ready, Event::Exit}));
        EXPECT_EQ(fake.only_controller().closed, 1);
        if (c.engine_ends_after_ms) {
            EXPECT_EQ(closed_and_server_running_at_engine_end, std::optional<bool>(true));
        } else {
            // Still waiting, server untouched, three seconds into the wait.
            EXPECT_EQ(server_running_at_3s, std::optional<bool>(true));
            EXPECT_FALSE(closed_and_server_running_at_engine_end.has_value());
        }
        std::vector<shell::SessionEndStep> kinds;
        for (const auto& step : steps) {
            kinds.push_back(step.step);
        }
        EXPECT_EQ(kinds, (std::vector{hold, shell::SessionEndStep::ClosingEngine, c.last_step}));
        if (!steps.empty() && hold == shell::SessionEndStep::HoldFailed) {
            EXPECT_TRUE(steps[0].detail.starts_with("ShutdownBlockReasonCreate: "))
                << steps[0].detail;
        }
        if (!c.detail.empty() && !steps.empty()) {
            EXPECT_EQ(steps.back().detail, c.detail);
        }
    }
}

TEST_F(Win32Shell, ASessionEndThatIsCalledOffLetsGoOfTheHoldAndTheWindowStays) {
    std::vector<shell::SessionEndStep> steps;
    hold_reason = "Guardando…";
    on_session_end = [&](const shell::SessionEnd& step) { steps.push_back(step.step); };
    const auto outcome = run(
        [&](shell::App& app) {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("sigue")
                    .build());
        },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"sigue");
            EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
            SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
            EXPECT_TRUE(IsWindow(hwnd));
            EXPECT_EQ(fake.only_controller().closed, 0);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
    EXPECT_EQ(steps, (std::vector{hold_step(), shell::SessionEndStep::Cancelled}));
    EXPECT_EQ(outcome.events, (std::vector{Event::Ready, Event::Exit}));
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

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == CHILD_FLAG) {
        Sleep(60000);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
