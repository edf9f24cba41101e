// The log's last word on a run that a signal ended (a terminal's Ctrl-C, a session's SIGTERM),
// carried by the shell's exit event, with and without a server to stop.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <os/process.hpp>
#include <shell/headless.hpp>

#include "server-process.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Sets the signal that ends a headless run, lets on_run_event handle the exit event, and reads
// what the log then holds. The shell's settings are global, so the fixture resets them around each
// test, and the log goes to a temporary folder. One test has no server registered; the other
// registers a real child and checks that it was killed as well as logged.
class SignalLine : public ::testing::Test {
  protected:
    void SetUp() override { shell::headless::reset(); }
    void TearDown() override { shell::headless::reset(); }
    std::vector<std::string> log() const {
        return testing::log_messages(base.path() / "Quillora Local" / "servidor-local.log");
    }

    // Must stay above the two guards, whose initialisers read its path.
    TempDir base;
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", base.path().string()};
};

TEST_F(SignalLine, ARunEndedByASignalSaysWhichAndAClosedWindowSaysNothing) {
    const struct {
        // Empty stands for a run that no signal ended, which must log nothing.
        std::optional<int> signal;
        std::vector<std::string> lines;
    } cases[] = {
        {SIGINT, {"Señal SIGINT recibida: Quillora Local se cierra."}},
        {SIGTERM, {"Señal SIGTERM recibida: Quillora Local se cierra."}},
        {SIGHUP, {"Señal 1 recibida: Quillora Local se cierra."}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        // The fixture is set up once for the whole loop, so without this the SIGTERM case would
        // still find the SIGINT line.
        std::filesystem::remove_all(base.path() / "Quillora Local");
        shell::headless::settings().termination_signal = c.signal;
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->run_return(on_run_event), 0);
        EXPECT_EQ(log(), c.lines) << c.signal.value_or(0);
    }
}

TEST_F(SignalLine, WithAServerRunningTheLineSaysItIsStoppedAndItIs) {
    os::SpawnRequest request;
    request.program = "/bin/sh";
    // With exec the shell becomes the sleep, so the pid below is the sleeping process itself.
    request.arguments = {"-c", "exec sleep 30"};
    request.working_dir = std::filesystem::current_path();
    auto spawned = os::spawn(request);
    ASSERT_TRUE(spawned.has_value());
    // Taken now because the process is moved into the managed state below.
    const auto pid = spawned->process.pid();
    shell::headless::settings().termination_signal = SIGTERM;
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());
    app->manage(std::make_unique<LocalServerState>(
        ServerProcess(std::move(spawned->process), os::Handle())));

    EXPECT_EQ(app->run_return(on_run_event), 0);

    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Señal SIGTERM recibida: Quillora Local se cierra y detiene el servidor "
                         "local."}));
    siginfo_t info{};
    // Waits for the child and reaps it. Left alone, the sleep would end after 30 seconds as
    // CLD_EXITED, so CLD_KILLED shows that a signal ended it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
}

}  // namespace
}  // namespace quillora
