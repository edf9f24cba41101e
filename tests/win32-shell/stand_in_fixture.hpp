#pragma once
// The stand-in runtime's fixtures for the win32 shell's tests: a run of the application with the
// launcher's configuration and the fake loader in place of the SDK's, the stand-in's switches put
// back after each test, the loop helpers, and the window fixture most of the tests share
// (`Win32Shell`: a window whose hooks record what they hear).

#include <gtest/gtest.h>

#include <shlobj.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shell/shell.hpp>

#include "app-config.hpp"
#include "com.hpp"
#include "fakes.hpp"
#include "hook_client.hpp"
#include "loader.hpp"

namespace stand_in {

constexpr const wchar_t* WINDOW_CLASS = L"ShellWebViewWindow";
// Started with this argument, the test program sleeps: a process to stand in for the server.
constexpr const char* CHILD_FLAG = "--sleeping-child";

inline url::Url parse(std::string_view text) {
    return *url::parse(text);
}

inline HWND window_titled(const std::wstring& title) {
    return FindWindowW(WINDOW_CLASS, title.c_str());
}

inline std::wstring wide(std::string_view text) {
    return shell::win32::widen(text);
}

// A setup hook's outcome from building its window.
inline std::expected<void, std::string> outcome_of(
    const std::expected<shell::Window, std::string>& built) {
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}
// The same, by the name the window tests know it by.
inline constexpr auto& setup_outcome = outcome_of;

// Runs the messages this thread has waiting, and no more (the work posted from handlers).
inline void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Runs this thread's messages for `ms` milliseconds, timers included.
inline void pump_for(unsigned ms) {
    const ULONGLONG until = GetTickCount64() + ms;
    while (GetTickCount64() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        pump_messages();
    }
}

// Runs messages until `done` holds or a few seconds have passed.
template <class Done>
bool pump_until(Done done) {
    const ULONGLONG until = GetTickCount64() + 5000;
    while (!done() && GetTickCount64() < until) {
        pump_for(20);
    }
    return done();
}

// The user's Downloads folder as the launcher's windows use it, and a name no earlier run used:
// Wine links that folder to the same one for every screen's prefix.
inline std::filesystem::path downloads_folder() {
    wchar_t* known = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known))) {
        CoTaskMemFree(known);
        throw std::runtime_error("no Downloads folder");
    }
    std::filesystem::path folder(known);
    CoTaskMemFree(known);
    std::filesystem::create_directories(folder);
    return folder;
}
inline std::wstring unique_name(std::wstring_view stem) {
    return std::wstring(stem) + L"-" + std::to_wstring(std::random_device{}());
}

// What a window's web view must be once it exists: on its window, filling it, showing the
// server's address and nothing before it.
inline void expect_showing_start_address(const fakes::Controller& controller, HWND hwnd) {
    EXPECT_EQ(controller.parent, hwnd);
    RECT client{};
    GetClientRect(hwnd, &client);
    ASSERT_TRUE(controller.bounds.has_value());
    EXPECT_TRUE(EqualRect(&*controller.bounds, &client));
    EXPECT_TRUE(controller.visible);
    EXPECT_EQ(controller.webview->navigations,
              std::vector<std::wstring>{L"http://127.0.0.1:8788/"});
}

// An application run under the stand-in runtime, with the launcher's own configuration.
class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = shell::win32::webview2_loader();
        shell::win32::webview2_loader() = fake.loader();
    }
    void TearDown() override {
        shell::win32::webview2_loader() = saved_;
        fakes::reset_switches();
    }

    // How a run ended, and its ready and exit events on the way (its session-end steps go to
    // `on_session_end`).
    struct Ran {
        int status = -1;
        std::vector<hook_client::Event> events;
    };

    // `setup` is the setup hook; `ready` runs on the Ready event, inside the running program,
    // and must end it (closing its windows) unless it wants the loop to run on; `also` hears
    // every event before that.
    Ran run_recorded(std::function<std::expected<void, std::string>(shell::App&)> setup,
                     std::function<void(shell::App&)> ready,
                     std::function<void(shell::App&, const shell::RunEvent&)> also = {}) {
        Ran ran;
        shell::Builder builder;
        builder.notice([this](const std::string& line) { notices.push_back(line); });
        builder.hold_session_end(hold_reason);
        builder.setup(std::move(setup));
        auto app = builder.build(quillora::materialise_configuration(quillora::packed_assets()));
        EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
        if (!app) {
            return ran;
        }
        ran.status = app->run_return([&](shell::App& running, const shell::RunEvent& event) {
            if (const auto* step = std::get_if<shell::SessionEnd>(&event)) {
                if (on_session_end) {
                    on_session_end(*step);
                }
            } else {
                ran.events.push_back(std::holds_alternative<shell::Ready>(event)
                                         ? hook_client::Event::Ready
                                         : hook_client::Event::Exit);
            }
            if (also) {
                also(running, event);
            }
            if (std::holds_alternative<shell::Ready>(event) && ready) {
                ready(running);
                // A failed assertion leaves `ready` early; the program must still end.
                if (HasFatalFailure()) {
                    PostQuitMessage(0);
                }
            }
        });
        return ran;
    }
    // The same run; the status it ended with.
    int run(std::function<std::expected<void, std::string>(shell::App&)> setup,
            std::function<void(shell::App&)> ready,
            std::function<void(shell::App&, const shell::RunEvent&)> also = {}) {
        return run_recorded(std::move(setup), std::move(ready), std::move(also)).status;
    }

    fakes::Loader fake;
    std::vector<std::string> notices;  // the shell's lines for the application's log
    // The reason the application holds a session end with (empty: not held), and where the
    // session-end steps of its run events go.
    std::string hold_reason;
    std::function<void(const shell::SessionEnd&)> on_session_end;

  private:
    shell::win32::WebView2Loader saved_;
};

// A run whose window's hooks record what they hear.
class Win32Shell : public Run {
  protected:
    using Outcome = Ran;
    Outcome run(std::function<std::expected<void, std::string>(shell::App&)> setup,
                std::function<void(shell::App&)> ready,
                std::function<void(shell::App&, const shell::RunEvent&)> also = {}) {
        return run_recorded(std::move(setup), std::move(ready), std::move(also));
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

    std::vector<shell::PageProblem> problems;
    std::vector<shell::LoadFailure> failures;
    std::function<void(shell::Page&, const shell::PageProblem&)> on_problem;
    std::function<void(shell::Page&, const shell::LoadFailure&)> on_failure;
    std::vector<std::string> navigations;
    std::size_t created_while_preparing = 0;
    bool window_while_preparing = false;
    std::vector<std::string> new_windows;
    std::vector<std::optional<shell::LogicalSize>> new_window_sizes;
};

}  // namespace stand_in
