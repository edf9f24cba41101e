// The stopped page's button on Windows: the server's end seen through the process handle's wait,
// then a new run started from the program (a probe that claims the instance lock as a start
// does) that takes the lock only once this run lets go of it.

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <os/os.hpp>
#include <os/process.hpp>
#include <shell/headless.hpp>

#include "instance.hpp"
#include "main-window.hpp"
#include "server-end.hpp"
#include "server-process.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using win_test::ScopedEnv;
using win_test::TempDir;

const std::filesystem::path CHILD_REPORT = QUILLORA_CHILD_REPORT;

bool wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return std::filesystem::exists(path);
}

TEST(ReopenWin32, TheProgramStartsAgainAndTakesTheLockOnceThisRunHasLetGo) {
    TempDir dir;
    ScopedEnv appdata(L"APPDATA", dir.path().native());
    const auto report = dir.path() / L"informe.txt";
    ScopedEnv report_env(L"QUILLORA_INFORME_REAPERTURA", report.native());
    shell::headless::reset();

    // This run: the lock, a window, and a server that has ended.
    std::optional<quillora::InstanceClaim> claim =
        quillora::claim_instance(quillora::installation_folder());
    ASSERT_TRUE(claim->lock.has_value());
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(quillora::create_main_window(*app).has_value());
    auto listener = quillora::answer_later_starts(*claim, *app);
    os::SpawnRequest server;
    server.program = CHILD_REPORT;
    server.working_dir = dir.path();
    auto spawned = os::spawn(server);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    app->manage(std::make_unique<quillora::LocalServerState>(
        quillora::ServerProcess(std::move(spawned->process), std::move(spawned->thread))));
    quillora::watch_local_server(*app);
    ASSERT_TRUE(shell::headless::await_watched_process(*app, 30s));
    ASSERT_EQ(shell::headless::page("main")->error_pages.size(), 1u);

    auto& door = quillora::reopen_door(*app);
    door.program = os::executable_path()->parent_path() / L"reopen_probe_win32.exe";
    EXPECT_FALSE(shell::headless::navigate("main", *url::parse(door.address)));
    EXPECT_TRUE(shell::headless::run_ended());
    EXPECT_EQ(win_test::log_messages(dir.path() / L"Quillora Local" / L"servidor-local.log").back(),
              "Quillora Local se cierra: reapertura pedida por el usuario.");

    // The new run is there and waits: it neither takes the lock nor asks this one to show.
    ASSERT_TRUE(wait_for_file(report.native() + L".inicio"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(std::filesystem::exists(report));
    listener.reset();
    claim.reset();  // as this run's end lets go of it
    ASSERT_TRUE(wait_for_file(report));
    EXPECT_EQ(win_test::read_file(report), "cerrojo");
    EXPECT_TRUE(shell::headless::front_requests().empty());
    shell::headless::reset();
}

}  // namespace
