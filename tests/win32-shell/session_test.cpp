// The session's end under a window on the stand-in runtime: the hold with its reason, the web
// view closed first, the server ended only once the engine has gone (or the bound has passed),
// and an end called off.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

#include "loader.hpp"
#include "server-process.hpp"
#include "stand_in_fixture.hpp"
#include "startup.hpp"

namespace {

using hook_client::Event;
using stand_in::CHILD_FLAG;
using stand_in::parse;
using stand_in::setup_outcome;
using stand_in::wide;
using stand_in::Win32Shell;
using stand_in::window_titled;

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

}  // namespace
