// The win32 shell when the runtime, or the system, says no: print calls that fail before
// anything prints, no default printer, a download path the runtime will not take, and the
// session's end (how long it waits, with and without the runtime's word that its processes are
// gone, and a WM_QUIT met while it waits). Real windows under Wine, the fake runtime of
// fakes.hpp.

#include <gtest/gtest.h>

#include <shlobj.h>
#include <winspool.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <shell/shell.hpp>

#include "app-config.hpp"
#include "backend.hpp"
#include "fakes.hpp"
#include "hook_client.hpp"
#include "loader.hpp"
#include "main-window.hpp"
#include "stand_in_fixture.hpp"
#include "system.hpp"

namespace {

namespace fs = std::filesystem;

using stand_in::outcome_of;
using stand_in::parse;
using stand_in::pump_messages;
using stand_in::window_titled;

// Each fallback test's run; the stand-in's switches are put back after it.
class Fallback : public stand_in::Run {};

// --- printing ------------------------------------------------------------------------------

constexpr const wchar_t* RECEIPT_PAGE = L"http://127.0.0.1:8788/mesas/4";
constexpr const wchar_t* RECEIPT = L"<p>RECIBO mesa 4 - Total 4500</p>";

class PrintFallback : public Fallback {
  protected:
    std::expected<void, std::string> printing_window(shell::App& app, const std::string& title) {
        return outcome_of(
            hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                .title(title)
                .inner_size(640, 480)
                .on_print([this](const shell::PrintRequest&) { return choice; },
                          [this](const shell::PrintResult& result) { done.push_back(result); })
                .build());
    }
    // The page on show calls window.print(): the window's print script posts the document as it
    // stands (the stand-in runs no script), and the page moves on at once.
    static void page_prints(fakes::WebView& webview) {
        webview.source = RECEIPT_PAGE;
        webview.title = L"Ticket mesa 4";
        webview.document = RECEIPT;
        webview.post_message(RECEIPT_PAGE,
                             L"{\"shell:print\":{\"html\":\"<p>RECIBO mesa 4 - "
                             L"Total 4500</p>\",\"title\":\"Ticket mesa 4\"}}");
        webview.document = L"<p>MESA LIBRE</p>";
    }
    // Runs the loop (the copy loads, the printer is looked up on a thread) until the window has
    // reported one print and opened a print dialog, or 10 s have passed. The web view the
    // dialog is in, if one opened.
    fakes::WebView* wait_for_report_and_dialog() {
        for (int tries = 0; tries < 1000; ++tries) {
            if (!done.empty()) {
                for (const auto& environment : fake.environments) {
                    for (const auto& controller : environment->controllers) {
                        if (controller->closed == 0 && controller->visible &&
                            controller->webview->print_dialog_open) {
                            return controller->webview.Get();
                        }
                    }
                }
            }
            fakes::settle(10);
            pump_messages();
            Sleep(10);
        }
        return nullptr;
    }
    // Whether anything reached a printer without the dialog.
    bool printed_directly() const {
        for (const auto& environment : fake.environments) {
            for (const auto& job : environment->printed) {
                if (!job.dialog) {
                    return true;
                }
            }
        }
        return false;
    }

    shell::PrintChoice choice{true, "Caja"};
    std::vector<shell::PrintResult> done;
};

// Each call before the print itself can fail; each failure is reported with the runtime's code,
// nothing is printed, and the receipt goes to the print dialog instead, shown to the cashier.
TEST_F(PrintFallback, ACallThatFailsBeforePrintingIsReportedAndOpensTheDialog) {
    struct Case {
        const char* what;
        std::function<void(fakes::Environment&)> refuse;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"CreatePrintSettings",
         [](fakes::Environment& environment) { environment.print_settings_error = fakes::ENDED; },
         "WebView2 0x8007139F"},
        {"put_PrinterName",
         [](fakes::Environment& environment) { environment.printer_name_error = E_INVALIDARG; },
         "WebView2 0x80070057"},
        {"Print",
         [](fakes::Environment& environment) { environment.print_call_error = fakes::ENDED; },
         "WebView2 0x8007139F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake = fakes::Loader{};
        shell::win32::webview2_loader() = fake.loader();
        done.clear();
        run([&](shell::App& app) { return printing_window(app, "antes de imprimir"); },
            [&](shell::App&) {
                auto& webview = fake.only_webview();
                c.refuse(*fake.environments.front().Get());
                page_prints(webview);
                fakes::WebView* dialog = wait_for_report_and_dialog();
                ASSERT_EQ(done.size(), 1u);
                EXPECT_EQ(done[0].printer, "Caja");
                EXPECT_EQ(done[0].title, "Ticket mesa 4");
                EXPECT_EQ(done[0].failure, std::optional(shell::PrintFailure::Engine));
                EXPECT_EQ(done[0].detail, c.detail);
                EXPECT_FALSE(printed_directly());
                ASSERT_NE(dialog, nullptr) << "no print dialog on show";
                EXPECT_EQ(dialog->document, RECEIPT);
                PostMessageW(window_titled(L"antes de imprimir"), WM_CLOSE, 0, 0);
            });
    }
}

// A direct print to no printer in particular, on a system without a default printer (the Wine
// prefix of the test has no printer at all).
TEST_F(PrintFallback, WithoutADefaultPrinterNothingIsPrintedAndTheDialogOpens) {
    DWORD size = 0;
    ASSERT_FALSE(GetDefaultPrinterW(nullptr, &size) && size > 0)
        << "this prefix has a default printer; the case needs a system without one";
    choice = {true, ""};
    run([&](shell::App& app) { return printing_window(app, "sin predeterminada"); },
        [&](shell::App&) {
            page_prints(fake.only_webview());
            fakes::WebView* dialog = wait_for_report_and_dialog();
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].printer, "");
            EXPECT_EQ(done[0].failure, std::optional(shell::PrintFailure::NoDefaultPrinter));
            EXPECT_FALSE(printed_directly());
            ASSERT_NE(dialog, nullptr) << "no print dialog on show";
            EXPECT_EQ(dialog->document, RECEIPT);
            PostMessageW(window_titled(L"sin predeterminada"), WM_CLOSE, 0, 0);
        });
}

// --- downloads -----------------------------------------------------------------------------

std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
}

// The main window's download whose path the runtime will not take: cancelled rather than saved
// where nobody chose, the name held for it in Downloads given back, and the failure in the log.
TEST_F(Fallback, ADownloadWhosePathCannotBeSetIsCancelledItsNameGivenBackAndLogged) {
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
    const fs::path downloads(known);
    CoTaskMemFree(known);
    fs::create_directories(downloads);
    const fs::path appdata =
        fs::temp_directory_path() / ("quillora-descarga-" + std::to_string(std::random_device{}()));
    fs::create_directories(appdata);
    SetEnvironmentVariableW(L"APPDATA", appdata.wstring().c_str());
    // Downloads is shared by the runs of every screen: a name of this run's own.
    const std::wstring name = L"cierre-" + std::to_wstring(std::random_device{}()) + L".csv";

    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        webview.result_path_error = E_INVALIDARG;
        const auto answer =
            webview.start_download(L"http://127.0.0.1:8788/exportar", L"C:\\x\\" + name);
        EXPECT_TRUE(answer.cancelled);
        // Left as the runtime proposed it; never written, since the download is cancelled.
        EXPECT_EQ(answer.result_path, L"C:\\x\\" + name);
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    EXPECT_FALSE(fs::exists(downloads / name)) << "the reserved name was not given back";
    const std::string expected = "No se pudo guardar la descarga " + (downloads / name).string() +
                                 ": no se pudo indicar dónde guardarla (0x80070057)";
    const auto lines = log_lines(appdata / "Quillora Local" / "servidor-local.log");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1)
        << ::testing::PrintToString(lines);
    std::error_code ec;
    fs::remove(downloads / name, ec);
    fs::remove_all(appdata, ec);
}

// --- the session's end ---------------------------------------------------------------------

class SessionEndWait : public Fallback {
  protected:
    // The window's session-end steps, and how long WM_ENDSESSION held the thread, by the clock.
    struct Outcome {
        std::vector<shell::SessionEnd> steps;
        std::chrono::milliseconds held{};
        std::optional<WPARAM> quit_left;  // a WM_QUIT's code in the queue once it returned
    };

    // The session ends under one window; `meanwhile` runs just before.
    Outcome end_session(const std::function<void()>& meanwhile = {}) {
        Outcome outcome;
        hold_reason = "Guardando los datos de Quillora Local…";
        on_session_end = [&](const shell::SessionEnd& step) { outcome.steps.push_back(step); };
        run(
            [&](shell::App& app) {
                return outcome_of(
                    hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                        .title("fin de sesión")
                        .build());
            },
            [&](shell::App&) {
                const HWND hwnd = window_titled(L"fin de sesión");
                ASSERT_NE(hwnd, nullptr);
                // The web view comes from the loop: the end must find one to close.
                const ULONGLONG until = GetTickCount64() + 5000;
                while (fake.controller_count() == 0 && GetTickCount64() < until) {
                    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
                    pump_messages();
                }
                ASSERT_EQ(fake.controller_count(), 1u);
                if (meanwhile) {
                    meanwhile();
                }
                SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
                const auto start = std::chrono::steady_clock::now();
                SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
                outcome.held = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                // Taken here, so that it ends neither this run nor the next test's.
                MSG message;
                if (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
                    outcome.quit_left = message.wParam;
                }
                EXPECT_FALSE(IsWindow(hwnd));
            });
        return outcome;
    }
};

// How long the end is held, measured: no longer than the engine takes, and when it does not say
// it has ended (it hangs, or its runtime predates BrowserProcessExited), the whole bound of 5 s
// and not much more.
TEST_F(SessionEndWait, TheEndWaitsForTheEngineAtMostFiveSecondsByTheClock) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::optional<UINT> engine_ends_after_ms;  // none: it never does
        int newest_environment;
        shell::SessionEndStep last;
        milliseconds at_least, at_most;
    };
    const std::vector<Case> cases = {
        {"the engine ends after 1.5 s", 1500, 9, shell::SessionEndStep::EngineEnded,
         milliseconds(1400), milliseconds(4000)},
        {"the engine never ends", std::nullopt, 9, shell::SessionEndStep::EngineTimedOut,
         milliseconds(4900), milliseconds(9000)},
        // Its processes end at once, but the runtime has no event to say so.
        {"a runtime without ICoreWebView2Environment5", 0, 4, shell::SessionEndStep::EngineTimedOut,
         milliseconds(4900), milliseconds(9000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake = fakes::Loader{};
        shell::win32::webview2_loader() = fake.loader();
        fakes::Environment::browser_exit_delay_ms = c.engine_ends_after_ms;
        fakes::Environment::newest = c.newest_environment;

        const Outcome outcome = end_session();
        std::string said;
        for (const auto& step : outcome.steps) {
            said += std::to_string(static_cast<int>(step.step)) + ":" + step.detail + " ";
        }
        SCOPED_TRACE("steps " + said + "after " + std::to_string(outcome.held.count()) + " ms");
        EXPECT_GE(outcome.held, c.at_least) << outcome.held.count() << " ms";
        EXPECT_LE(outcome.held, c.at_most) << outcome.held.count() << " ms";
        ASSERT_GE(outcome.steps.size(), 2u);
        EXPECT_EQ(outcome.steps[outcome.steps.size() - 2].step,
                  shell::SessionEndStep::ClosingEngine);
        const shell::SessionEnd& last = outcome.steps.back();
        EXPECT_EQ(last.step, c.last);
        if (c.last == shell::SessionEndStep::EngineEnded) {
            // The time it reports is the time it waited.
            const int reported = std::stoi(last.detail);
            EXPECT_GE(reported, 1400) << last.detail;
            EXPECT_LE(reported, outcome.held.count()) << last.detail;
        } else {
            EXPECT_EQ(last.detail, "5000");
        }
        ASSERT_EQ(fake.environments.size(), 1u);
        if (c.engine_ends_after_ms) {
            EXPECT_EQ(fake.environments.front()->orderly_exits, 1);
        }
    }
}

// A WM_QUIT that arrives while the end waits belongs to the loop the wait ran inside: it is
// there again, with its code, once the wait is over.
TEST_F(SessionEndWait, AQuitMetDuringTheWaitIsPostedAgainAfterwards) {
    fakes::Environment::browser_exit_delay_ms = 1000;
    const Outcome outcome = end_session([] { fakes::later(200, [] { PostQuitMessage(7); }); });
    ASSERT_FALSE(outcome.steps.empty());
    EXPECT_EQ(outcome.steps.back().step, shell::SessionEndStep::EngineEnded);
    EXPECT_EQ(outcome.quit_left, std::optional<WPARAM>(7)) << outcome.held.count();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
