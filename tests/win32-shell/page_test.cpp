// A window keeping its page on the stand-in runtime: each kind of process failure, the browser
// process's end and a new web view, a page that stops answering, failed loads and the error
// page served in their place, the window's timers, and the keyboard focus the page needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "stand_in_fixture.hpp"

namespace {

using stand_in::expect_showing_start_address;
using stand_in::parse;
using stand_in::pump_until;
using stand_in::Win32Shell;
using stand_in::window_titled;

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

shell::win32::WindowRecord& record_of(shell::App& app, const std::string& label) {
    auto* record = app.impl().backend_as<shell::win32::Backend>().find(label);
    if (record == nullptr) {
        throw std::logic_error("no window " + label);
    }
    return *record;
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

}  // namespace
