// The web view's making on the stand-in runtime: its data folder, the environment made ahead of
// the window or by the window itself, the settings put before the first navigation, and the
// subscriptions a window cannot go without against those it logs and goes on without.

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "backend.hpp"
#include "loader.hpp"
#include "stand_in_fixture.hpp"

namespace {

using hook_client::Event;
using stand_in::expect_showing_start_address;
using stand_in::parse;
using stand_in::setup_outcome;
using stand_in::wide;
using stand_in::Win32Shell;
using stand_in::window_titled;

// The expected folder is worked out from the machine's own known-folder answer, so the test holds
// for whichever account runs it. The window title is also the key by which window_titled finds the
// window again.
TEST_F(Win32Shell, TheWebViewKeepsItsDataUnderLocalAppDataAndServesTheOriginByFilter) {
    run([&](shell::App& app) { return plain_window(app, "datos"); },
        [&](shell::App& app) {
            ASSERT_EQ(fake.data_folders.size(), 1u);
            wchar_t* local = nullptr;
            ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
            // The shape is base\identifier\WebView2. The string copies the base, so the buffer the
            // system allocated can be freed right after.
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
            // Posted, not sent: this callback returns before the window handles the close and the
            // run winds down.
            PostMessageW(window_titled(L"datos"), WM_CLOSE, 0, 0);
        });
}

// The function takes both look-up results as arguments, so the table can give it failed and
// relative answers that a real machine would hardly produce.
TEST(WebDataFolder, LocalAppDataElseTheDataFoldersRoamingBaseNeverATemporaryFolder) {
    using Lookup = std::expected<std::filesystem::path, std::string>;
    // One failure shared by several rows; its text is looked for again in the error that
    // web_data_folder builds from it.
    const Lookup failed =
        std::unexpected(std::string("SHGetKnownFolderPath(LocalAppData): 0x80070002"));
    struct Case {
        Lookup local;
        std::optional<std::filesystem::path> roaming;
        std::optional<std::wstring> folder;  // none: the look-up fails with a text
    };
    // The first row has both bases and expects the local one, so a usable roaming folder must not
    // win over it. The last three rows leave no absolute base at all: a missing one, then relative
    // ones.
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
            // Only a failed look-up has a text to carry on. In the row where the local answer is
            // "." the look-up itself succeeded, so there the prefix alone is checked.
            if (!c.local) {
                EXPECT_NE(folder.error().find(c.local.error()), std::string::npos)
                    << folder.error();
            }
        }
    }
}

// The order is read from the web view's journal, in which the settings and the navigation are
// written down in the order they came.
TEST_F(Win32Shell, TheWebViewPolicyIsSetBeforeTheFirstNavigation) {
    run([&](shell::App& app) { return plain_window(app, "ajustes"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            // The whole map is compared, so a setting put without being listed here fails the test
            // just as a missing or differing one does.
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
            // Eight settings and one Navigate make nine entries. With eight distinct names in the
            // map, that leaves no room for a setting put twice, a Reload or a zoom.
            EXPECT_EQ(journal.size(), expected.size() + 1);
            EXPECT_EQ(webview.navigations, std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
            PostMessageW(window_titled(L"ajustes"), WM_CLOSE, 0, 0);
        });
}

// Each row makes one subscription or setting fail and expects the same end: the window appears,
// the web view is closed without having navigated, and the run returns the fatal status.
TEST_F(Win32Shell, AWebViewWhosePolicyCannotBeSubscribedIsNeverUsedAndTheRunFails) {
    struct Case {
        const char* name;
        // Names as WebView::fails compares them; an add_ method whose name is listed returns
        // E_FAIL.
        std::vector<std::string> failing;
        // The highest ICoreWebView2 version the web view answers for. With 17, a query for
        // ICoreWebView2_18, where LaunchingExternalUriScheme lives, gets E_NOINTERFACE.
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
        // These are statics, shared by every web view, so they are set before the run that makes
        // one and put back straight after it; otherwise the next row or test would inherit them.
        fakes::WebView::failing = c.failing;
        fakes::WebView::newest = c.newest;
        // The environments of the previous row would still hold their controllers, and
        // only_controller throws when it finds more than one.
        fake.environments.clear();
        bool window_existed = false;
        const auto outcome = run([&](shell::App& app) { return plain_window(app, "sin-politica"); },
                                 [&](shell::App&) {
                                     const HWND hwnd = window_titled(L"sin-politica");
                                     // Only noted here and checked after the run, when the window
                                     // itself has gone.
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
        // An ordinary close ends with 0, so this status tells the shell's own refusal from the
        // WM_CLOSE posted above.
        EXPECT_EQ(outcome.status, shell::FATAL_EXIT_STATUS);
        EXPECT_EQ(window_titled(L"sin-politica"), nullptr);
        // An environment keeps its controllers in its list after they are closed, which is why
        // this one can still be examined once the run is over.
        auto& controller = fake.only_controller();
        EXPECT_TRUE(controller.webview->navigations.empty());  // no page without its policy
        EXPECT_GE(controller.closed, 1);
    }
}

// What keeps the page working (recovery, error pages, downloads) says so in the log when it
// cannot be subscribed, and the window goes on without it.
TEST_F(Win32Shell, SubscriptionsThatKeepThePageWorkingAreLoggedWhenTheyFailAndTheWindowGoesOn) {
    // Three failing names lead to four notices, because DownloadStarting is subscribed twice: once
    // for the downloads and once for telling failed loads.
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
            // The source changes only at the load's SourceChanged step, so this value shows that
            // the load got through and not merely that Navigate was called.
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");  // the page is on show
            PostMessageW(window_titled(L"a-medias"), WM_CLOSE, 0, 0);
        });
    fakes::WebView::failing.clear();
    EXPECT_EQ(outcome.status, 0);
    // The code in the texts, 0x80004005, is E_FAIL, which the failing add_ methods return. The
    // order of the notices is compared too.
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

// The loader notes a data folder for each environment asked for, so the counts tell whether the
// window reused the early one or asked again.
TEST_F(Win32Shell, PreparingCreatesTheOnlyEnvironmentAndTheWindowTakesIt) {
    run([&](shell::App& app) { return prepare_then_window(app, "previo"); },
        [&](shell::App&) {
            // Without this the posted completions would still be in the queue and the environment
            // would have no controller to look at.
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
    // A held answer stays with the loader until complete_held, which fixes the order: first the
    // window, then the environment.
    fake.answers = {{.held = true}};
    run([&](shell::App& app) { return prepare_then_window(app, "tarde"); },
        [&](shell::App&) {
            EXPECT_EQ(created_while_preparing, 1u);
            const HWND hwnd = window_titled(L"tarde");
            ASSERT_NE(hwnd, nullptr);
            // The window is there but nothing was made in it yet, so the controller found further
            // down can only come from the late completion.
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

// Covers the three moments at which the early attempt can fail: in the call, in a completion
// before the window needs it, and in one that comes when the window is already waiting.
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
        // One answer for the early attempt. The window's own attempt finds the queue empty and
        // gets the default answer.
        fake.answers = {c.early};
        fake.data_folders.clear();
        fake.environments.clear();
        const auto outcome =
            run([&](shell::App& app) { return prepare_then_window(app, "propio"); },
                [&](shell::App&) {
                    EXPECT_EQ(created_while_preparing, 1u);
                    const HWND hwnd = window_titled(L"propio");
                    ASSERT_NE(hwnd, nullptr);
                    // Does something only in the held row; in the other two the loader has nothing
                    // held.
                    fake.complete_held();
                    fakes::settle();  // the controller's completion
                    // A call that fails outright is counted as well, since the loader notes the
                    // folder before it looks at the answer. Both attempts must name the same
                    // folder.
                    ASSERT_EQ(fake.data_folders.size(), 2u);
                    EXPECT_EQ(fake.data_folders[1], fake.data_folders[0]);
                    // Two attempts but one environment: a failed completion adds none to the list.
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
                                 // Sent, not posted, so the window is destroyed before the held
                                 // environment is released on the next lines.
                                 SendMessageW(hwnd, WM_CLOSE, 0, 0);
                                 ASSERT_FALSE(IsWindow(hwnd));
                                 fake.complete_held();
                                 fakes::settle();  // the controller's completion
                             });
    EXPECT_EQ(outcome.events, (std::vector{Event::Ready, Event::Exit}));
    // The environment came, and nothing was made on it or in its place.
    EXPECT_EQ(fake.environments.size(), 1u);
    // Zero controllers rules out a web view made for a window that is gone, and the single data
    // folder rules out a second attempt.
    EXPECT_EQ(fake.controller_count(), 0u);
    EXPECT_EQ(fake.data_folders.size(), 1u);
}

TEST_F(Win32Shell, PreparingWithTheSdkLoaderAndNoRuntimeLeavesTheWindowToMakeItsOwn) {
    // Wine's ntdll exports this function and Windows' does not, which makes its absence the sign
    // of a real Windows, where a runtime may be installed.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
        GTEST_SKIP() << "only Wine is known to have no runtime";
    }
    run(
        [&](shell::App& app) {
            // The loader is swapped just for the preparation and the fake put back before the
            // window is built, so the window's own attempt is the one the fake counts.
            shell::win32::webview2_loader() = shell::win32::sdk_loader();
            app.prepare_web_engine();
            shell::win32::webview2_loader() = fake.loader();
            return plain_window(app, "sdk");
        },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"sdk");
            ASSERT_NE(hwnd, nullptr);
            ASSERT_TRUE(fakes::settle());
            // One folder, not two: the attempt through the SDK's loader did not pass through the
            // fake.
            EXPECT_EQ(fake.data_folders.size(), 1u);
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

}  // namespace
