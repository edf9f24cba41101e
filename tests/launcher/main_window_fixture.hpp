#pragma once
// The launcher's main window on the headless shell, built as the launcher builds it, with its
// log in a scratch data folder: for the tests of the window's handlers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "test_support.hpp"

namespace quillora::testing {

// A window of the launcher's own, with its log in a scratch data folder.
class MainWindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        ASSERT_TRUE(create_main_window(*app_).has_value());
        page_ = shell::headless::page("main");
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override { shell::headless::reset(); }

    std::vector<std::string> log() const {
        return testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    }
    void fail(const std::string& address, shell::LoadError error, const std::string& detail) {
        shell::headless::report_load_failure("main", {address, error, detail});
    }

    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", appdata.path().string()};
    std::optional<shell::App> app_;
    shell::headless::PageRecord* page_ = nullptr;
};

}  // namespace quillora::testing
