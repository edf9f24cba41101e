#pragma once
// A run of the application under the stand-in runtime, for the tests kept in files of their own
// (downloads_test.cpp, zoom_test.cpp; the loop helpers also for recovery_test.cpp and
// fallback_test.cpp): the launcher's configuration, the fake loader in place of the SDK's, and
// the stand-in's switches put back after each test.

#include <gtest/gtest.h>

#include <shlobj.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shell/shell.hpp>

#include "app-config.hpp"
#include "fakes.hpp"
#include "hook_client.hpp"
#include "loader.hpp"

namespace stand_in {

inline url::Url parse(std::string_view text) {
    return *url::parse(text);
}

inline HWND window_titled(const std::wstring& title) {
    return FindWindowW(L"ShellWebViewWindow", title.c_str());
}

inline std::expected<void, std::string> outcome_of(
    const std::expected<shell::Window, std::string>& built) {
    if (!built) {
        return std::unexpected(built.error());
    }
    return {};
}

// Runs the messages this thread has waiting, and no more.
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

class Run : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = shell::win32::webview2_loader();
        shell::win32::webview2_loader() = fake.loader();
    }
    void TearDown() override {
        shell::win32::webview2_loader() = saved_;
        fakes::Environment::hold_controllers = false;
        fakes::Environment::browser_exit_delay_ms = 0;
        fakes::WebView::failing.clear();
        fakes::WebView::newest = 22;
        fakes::WebView::download_order = fakes::WebView::DownloadOrder::NavigationCompletedFirst;
    }

    // `setup` is the setup hook; `ready` runs inside the running program and must end it.
    int run(std::function<std::expected<void, std::string>(shell::App&)> setup,
            std::function<void(shell::App&)> ready) {
        shell::Builder builder;
        builder.notice([this](const std::string& line) { notices.push_back(line); });
        builder.setup(std::move(setup));
        auto app = builder.build(quillora::materialise_configuration(quillora::packed_assets()));
        EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
        if (!app) {
            return -1;
        }
        return app->run_return([&](shell::App& running, const shell::RunEvent& event) {
            if (std::holds_alternative<shell::Ready>(event) && ready) {
                ready(running);
                if (HasFatalFailure()) {
                    PostQuitMessage(0);  // a failed assertion left early; the program must end
                }
            }
        });
    }

    fakes::Loader fake;
    std::vector<std::string> notices;  // the shell's lines for the application's log

  private:
    shell::win32::WebView2Loader saved_;
};

}  // namespace stand_in
