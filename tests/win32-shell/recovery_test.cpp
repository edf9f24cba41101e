// The win32 window getting its page back, on the stand-in runtime under Wine: a web view
// replaced while the runtime is busy, a browser process Windows ended under the page, and a
// page drawn again after sleep, a restore or a lost GPU process.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "../app_impl.hpp"
#include "app-config.hpp"
#include "backend.hpp"
#include "fakes.hpp"
#include "hook_client.hpp"
#include "loader.hpp"
#include "stand_in_fixture.hpp"

namespace {

constexpr const char* START = "http://127.0.0.1:8788/";

using stand_in::parse;
using stand_in::pump_messages;
using stand_in::pump_until;
using stand_in::window_titled;

shell::win32::WindowRecord& record_of(shell::App& app) {
    auto* record = app.impl().backend_as<shell::win32::Backend>().find("main");
    if (record == nullptr) {
        throw std::logic_error("no main window");
    }
    return *record;
}

// One window with page hooks that record what they hear, on the fake runtime.
class Win32Recovery : public stand_in::Run {
  protected:
    // `ready` runs inside the running program and ends it by closing the window. The status
    // the run ended with.
    int run(const std::wstring& title, std::function<void(shell::App&)> ready,
            std::function<void(shell::App&)> before_window = {}) {
        return stand_in::Run::run(
            [&](shell::App& app) -> std::expected<void, std::string> {
                if (before_window) {
                    before_window(app);
                }
                auto built = hook_client::WindowBuilder(app, "main", parse(START))
                                 .title(shell::win32::narrow(title))
                                 .on_navigation([](const url::Url&) { return true; })
                                 .on_page_problem(
                                     [this](shell::Page& page, const shell::PageProblem& problem) {
                                         problems.push_back(problem);
                                         responsive_when_told.push_back(page.responsive());
                                         if (on_problem) {
                                             on_problem(page, problem);
                                         }
                                     })
                                 .build();
                if (!built) {
                    return std::unexpected(built.error());
                }
                return {};
            },
            [&](shell::App& running) {
                ready(running);
                if (IsWindow(window_titled(title))) {
                    PostMessageW(window_titled(title), WM_CLOSE, 0, 0);
                }
            });
    }

    fakes::Controller& newest_controller() {
        return *fake.environments.back()->controllers.back().Get();
    }

    std::vector<shell::PageProblem> problems;
    std::vector<bool> responsive_when_told;
    std::function<void(shell::Page&, const shell::PageProblem&)> on_problem;
};

// --- a web view replaced while the runtime is busy -----------------------------------------

// A hung page's process is ended by closing the window's only web view, which takes the
// browser process down with it a little later; the new web view, asked at once, may be refused
// meanwhile. Whatever the runtime answers, the page comes back (or the window offers to try
// again) and the program never ends for it.
TEST_F(Win32Recovery, AHungPagesReplacementThatTheRuntimeRefusesIsTriedAgainNeverTheEnd) {
    struct Case {
        const char* name;
        std::optional<HRESULT> refusal;  // none: the runtime takes it on the old process
        std::optional<UINT> browser_ends_after_ms;
        bool folder_stays_busy;  // every new environment is refused as well
        std::size_t environments;
    };
    const Case cases[] = {
        {"refused as invalid state, the browser ends at once",
         HRESULT_FROM_WIN32(ERROR_INVALID_STATE), 0, false, 2},
        {"refused as busy, the browser ends after 200 ms", fakes::FOLDER_IN_USE, 200, false, 2},
        {"refused, and the browser never says it ended", HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
         std::nullopt, false, 2},
        {"taken on the old browser process", std::nullopt, 0, false, 1},
        {"refused, and no new environment can be had", HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
         std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = {};
        problems.clear();
        notices.clear();
        fakes::Environment::refused_while_ending = c.refusal;
        fakes::Environment::browser_exit_delay_ms = c.browser_ends_after_ms;
        if (c.folder_stays_busy) {
            fake.answers.push_back({});  // the first web view's
            for (int i = 0; i < 100; ++i) {
                fake.answers.push_back({S_OK, fakes::FOLDER_IN_USE, false});
            }
        }
        on_problem = [](shell::Page& page, const shell::PageProblem& problem) {
            if (problem.trouble == shell::PageTrouble::Unresponsive) {
                page.end_process();
                page.load(parse("http://127.0.0.1:8788/de-nuevo"));
            }
        };
        bool panel = false;
        const int status = run(L"colgada", [&](shell::App& app) {
            auto& first = fake.only_controller();
            first.webview->fail_process(
                COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
            EXPECT_EQ(first.closed, 1);
            auto& record = record_of(app);
            if (c.folder_stays_busy) {
                record.backend->restart_patience_ms = 1500;
                ASSERT_TRUE(pump_until([&] { return record.engine_down_panel != nullptr; }));
                panel = true;
                EXPECT_NE(window_titled(L"colgada"), nullptr);
                return;
            }
            ASSERT_TRUE(pump_until([&] { return fake.controller_count() == 2; }));
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(newest_controller().webview->navigations,
                      std::vector<std::wstring>{L"http://127.0.0.1:8788/de-nuevo"});
            EXPECT_TRUE(newest_controller().visible);
            EXPECT_EQ(record.engine_down_panel, nullptr);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(fake.environments.size(), c.environments);
        EXPECT_EQ(panel, c.folder_stays_busy);
        // Ending the page's process is not news to the hook.
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].trouble, shell::PageTrouble::Unresponsive);
    }
}

// The environment started ahead of the window loses its browser process while the window's web
// view is being made on it; the window's own environment then finds the data folder still busy.
// That is tried again, not the end of the program.
TEST_F(Win32Recovery, AWindowWhoseEarlyEnvironmentEndedTriesAgainWhenTheFolderIsBusy) {
    fake.answers = {{}, {S_OK, fakes::FOLDER_IN_USE, false}, {S_OK, fakes::FOLDER_IN_USE, false}};
    const int status = run(
        L"temprano",
        [&](shell::App&) {
            auto& early = *fake.environments.front().Get();
            fakes::Environment::hold_controllers = false;
            early.end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED);
            ASSERT_TRUE(pump_until([&] { return fake.environments.size() == 2; }));
            ASSERT_TRUE(fakes::settle());
            ASSERT_EQ(fake.environments[1]->controllers.size(), 1u);
            EXPECT_EQ(fake.environments[1]->controllers[0]->webview->navigations,
                      std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
        },
        [&](shell::App& app) {
            app.prepare_web_engine();
            fakes::settle();  // the early environment's completion
            fakes::Environment::hold_controllers = true;
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake.outcomes,
              (std::vector<HRESULT>{S_OK, fakes::FOLDER_IN_USE, fakes::FOLDER_IN_USE, S_OK}));
    EXPECT_TRUE(problems.empty());  // no page was lost
}

// --- a browser process ended in order under the page ------------------------------------------

// Windows ends the engine's processes when it asks whether the session may end; when the
// session goes on after all, the page is gone as after a crash and comes back the same way,
// the hook told why. An orderly end once the session really ends (the window closed its web
// view itself) is no loss.
TEST_F(Win32Recovery, AnOrderlyEndUnderAPageNobodyClosedIsRecoveredLikeACrash) {
    on_problem = [](shell::Page& page, const shell::PageProblem& problem) {
        if (problem.trouble == shell::PageTrouble::BrowserEnded) {
            page.load(parse("http://127.0.0.1:8788/caja"));
        }
    };
    int status = run(L"sesion", [&](shell::App&) {
        const HWND hwnd = window_titled(L"sesion");
        auto& first = fake.only_controller();
        EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
        fake.environments.front()->end_browser_under_webviews();
        ASSERT_TRUE(pump_until([&] { return !problems.empty(); }));
        SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
        ASSERT_TRUE(fakes::settle());
        EXPECT_EQ(first.closed, 1);
        ASSERT_EQ(fake.environments.size(), 2u);
        EXPECT_EQ(fake.data_folders[1], fake.data_folders[0]);
        ASSERT_EQ(fake.environments[1]->controllers.size(), 1u);
        EXPECT_EQ(fake.environments[1]->controllers[0]->webview->navigations,
                  std::vector<std::wstring>{L"http://127.0.0.1:8788/caja"});
        EXPECT_TRUE(IsWindow(hwnd));
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].trouble, shell::PageTrouble::BrowserEnded);
    EXPECT_EQ(problems[0].reason, shell::ProcessEnd::Orderly);

    fake = {};
    problems.clear();
    status = run(L"fin", [&](shell::App&) {
        const HWND hwnd = window_titled(L"fin");
        fake.only_controller();
        EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
        SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);  // closes the web view, waits for its end
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake.environments.size(), 1u);
    EXPECT_EQ(fake.environments.front()->orderly_exits, 1);
    EXPECT_TRUE(problems.empty());
}

// --- the page drawn again ------------------------------------------------------------------

const std::vector<std::string> DRAWN_AGAIN = {"IsVisible 0", "IsVisible 1", "Bounds",
                                              "NotifyParentWindowPositionChanged"};

// After a wake from sleep or the GPU process's end the window has the runtime draw the page
// again, sends the check and tells the hook, which hears the page unanswered until it runs the
// check. Other power news draws nothing.
TEST_F(Win32Recovery, AfterAWakeOrALostGpuProcessThePageIsDrawnAgainAndChecked) {
    struct Case {
        const char* name;
        std::function<void(HWND, fakes::WebView&)> happen;
        std::optional<shell::RedrawCause> cause;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"woke from sleep",
         [](HWND hwnd, fakes::WebView&) {
             EXPECT_EQ(SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
         },
         shell::RedrawCause::Resumed, std::nullopt},
        // WebView2Feedback #3817: the GPU process ends with exit code 34 (graphics context lost).
        {"GPU process lost its graphics context",
         [](HWND, fakes::WebView& webview) {
             webview.fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED,
                                  COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, 34);
         },
         shell::RedrawCause::GraphicsProcessEnded, 34},
        {"going to sleep",
         [](HWND hwnd, fakes::WebView&) {
             SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
         },
         std::nullopt, std::nullopt},
        // Sent as well when someone is at the machine, after the automatic one: once is enough.
        {"someone at the machine after the wake",
         [](HWND hwnd, fakes::WebView&) {
             SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
         },
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake = {};
        problems.clear();
        responsive_when_told.clear();
        run(L"dibujo", [&](shell::App& app) {
            const HWND hwnd = window_titled(L"dibujo");
            auto& controller = fake.only_controller();
            auto& webview = *controller.webview.Get();
            controller.drawing.clear();
            const std::size_t scripts = webview.scripts.size();
            c.happen(hwnd, webview);
            shell::win32::WindowPage page(record_of(app));
            if (!c.cause) {
                EXPECT_TRUE(controller.drawing.empty());
                EXPECT_TRUE(problems.empty());
                EXPECT_TRUE(page.responsive());
                return;
            }
            EXPECT_EQ(controller.drawing, DRAWN_AGAIN);
            ASSERT_EQ(webview.scripts.size(), scripts + 1);
            EXPECT_EQ(webview.scripts.back(), L"0");
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].trouble, shell::PageTrouble::Redrawn);
            EXPECT_EQ(problems[0].redraw, *c.cause);
            EXPECT_EQ(problems[0].exit_code, c.exit_code);
            EXPECT_EQ(responsive_when_told, std::vector<bool>{false});
            c.happen(hwnd, webview);  // again, before the page answered
            EXPECT_EQ(problems.size(), 2u);
            webview.run_scripts(S_OK, 1);  // the first check's late answer is not this one's
            EXPECT_FALSE(page.responsive());
            webview.run_scripts(E_FAIL);  // a check that fails is no answer
            EXPECT_FALSE(page.responsive());
            c.happen(hwnd, webview);
            webview.run_scripts();
            EXPECT_TRUE(page.responsive());
        });
    }
}

// Back from minimised the page takes the keys (the activation came while the window was still
// minimised, which gives it none) and is drawn again; a plain resize does neither.
TEST_F(Win32Recovery, BackFromMinimisedThePageTakesTheKeysAndIsDrawnAgain) {
    run(L"minimizada", [&](shell::App&) {
        const HWND hwnd = window_titled(L"minimizada");
        auto& controller = fake.only_controller();
        SetForegroundWindow(hwnd);
        ASSERT_EQ(GetActiveWindow(), hwnd);

        // WM_SIZE itself, whatever the system does with the focus around it.
        RECT client{};
        GetClientRect(hwnd, &client);
        const LPARAM size = MAKELPARAM(client.right, client.bottom);
        std::size_t moves = controller.focus_moves.size();
        SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, size);  // a resize
        EXPECT_EQ(controller.focus_moves.size(), moves);
        EXPECT_TRUE(problems.empty());
        for (const WPARAM back : {WPARAM{SIZE_RESTORED}, WPARAM{SIZE_MAXIMIZED}}) {
            SCOPED_TRACE(back);
            SendMessageW(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
            EXPECT_FALSE(controller.visible);
            moves = controller.focus_moves.size();
            controller.drawing.clear();
            SendMessageW(hwnd, WM_SIZE, back, size);
            EXPECT_EQ(controller.focus_moves.size(), moves + 1);
            EXPECT_TRUE(controller.visible);
            ASSERT_FALSE(problems.empty());
            EXPECT_EQ(problems.back().trouble, shell::PageTrouble::Redrawn);
            EXPECT_EQ(problems.back().redraw, shell::RedrawCause::Restored);
        }

        // The real thing: minimised and restored by the system.
        problems.clear();
        ShowWindow(hwnd, SW_MINIMIZE);
        ASSERT_TRUE(IsIconic(hwnd));
        EXPECT_FALSE(controller.visible);
        controller.drawing.clear();
        ShowWindow(hwnd, SW_RESTORE);
        pump_messages();
        EXPECT_TRUE(controller.visible);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].redraw, shell::RedrawCause::Restored);
        EXPECT_FALSE(std::ranges::search(controller.drawing, DRAWN_AGAIN).empty());
    });
}

// --- what keeps the page working ---------------------------------------------------------

// Without the browser process's end the window cannot see an orderly end under its page: the
// log says so and the window goes on.
TEST_F(Win32Recovery, ABrowserWatchThatCannotBeSubscribedIsLoggedAndTheWindowGoesOn) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "the environment started ahead" : "the window's own environment");
        fake = {};
        notices.clear();
        fakes::WebView::failing = {"BrowserProcessExited"};
        const int status = run(
            L"sin-vigilar",
            [&](shell::App&) {
                EXPECT_EQ(fake.only_webview().navigations,
                          std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
            },
            [&](shell::App& app) {
                if (early) {
                    app.prepare_web_engine();
                }
            });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(notices, std::vector<std::string>{
                               "No se pudo vigilar el proceso principal del motor web "
                               "(BrowserProcessExited: 0x80004005); la ventana no se recuperará "
                               "sola si termina sin fallo."});
    }
}

}  // namespace
