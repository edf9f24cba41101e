// The local server's end as the window sees it at once, through the shell's watch on the real
// child, and the stopped page's button: the new run it starts, the cases where it starts
// nothing. These bind the server's own port, 8788 (startup_tests has a network of its own).

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include <os/process.hpp>

#include "error-pages.hpp"
#include "main_window_fixture.hpp"
#include "server-end.hpp"
#include "server-process.hpp"
#include "startup.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

class ServerEnd : public testing::MainWindowFixture {
  protected:
    // A stand-in for the server: a real child of ours running `script`, registered as the
    // started server and watched as the setup hook watches it.
    void start_server(const std::string& script) {
        os::SpawnRequest request;
        request.program = "/bin/sh";
        request.arguments = {"-c", script};
        request.working_dir = std::filesystem::current_path();
        auto spawned = os::spawn(request);
        ASSERT_TRUE(spawned.has_value());
        pid_ = spawned->process.pid();
        app_->manage(std::make_unique<LocalServerState>(
            ServerProcess(std::move(spawned->process), os::Handle())));
        watch_local_server(*app_);
    }
    bool server_end_seen() { return shell::headless::await_watched_process(*app_, 10s); }

    // The new run's stand-in: a script that writes its arguments and one variable of its
    // environment, given as the program the door starts.
    std::filesystem::path stand_in_program() {
        const auto script = scratch.path() / "quillora-local";
        // Written aside and renamed into place, so the test never reads it half written.
        const std::string record = (scratch.path() / "nueva-apertura").string();
        std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$*\" \"$QUILLORA_PRUEBA\" > '"
                              << record << ".tmp' && mv '" << record << ".tmp' '" << record
                              << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }
    // What the stand-in wrote, once it has ended (empty when it never ran).
    std::string new_run_record() {
        const auto record = scratch.path() / "nueva-apertura";
        for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        return testing::read_file(record);
    }

    testing::TempDir scratch;
    pid_t pid_ = 0;
};

TEST_F(ServerEnd, AnEndedServerIsLoggedAtOnceAndItsPageShowsTheReopenButtonWithTheFocus) {
    struct Case {
        std::string script;
        std::string line;
    };
    const Case cases[] = {
        {"exit 3", "El servidor local terminó con el estado 3."},
        {"kill -9 $$", "El servidor local terminó por la señal 9."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        SetUp();
        page_->address = "http://127.0.0.1:8788/mesas?sala=2";
        const std::size_t before = log().size();  // the earlier cases' lines
        start_server(c.script);
        ASSERT_EQ(shell::headless::watched_processes(), 1u);
        ASSERT_TRUE(server_end_seen());

        const auto lines = log();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                           lines.end()),
                  (std::vector<std::string>{c.line}));
        ASSERT_EQ(page_->error_pages.size(), 1u);
        const auto& shown = page_->error_pages.front();
        EXPECT_EQ(shown.address, "http://127.0.0.1:8788/mesas?sala=2");
        EXPECT_NE(shown.html.find("<title>El servidor de Quillora Local se ha detenido</title>"),
                  std::string::npos);
        // The reopen button is the page's first, and the one with the focus.
        static const std::regex first_button(R"(<button[^>]*>([^<]*)</button>)");
        std::smatch button;
        ASSERT_TRUE(std::regex_search(shown.html, button, first_button));
        EXPECT_EQ(button[1].str(), "Volver a abrir Quillora Local");
        EXPECT_NE(button[0].str().find("autofocus"), std::string::npos);
        EXPECT_EQ(shown.html.find("autofocus", shown.html.find("autofocus") + 1),
                  std::string::npos);
        // It goes to this run's door.
        EXPECT_NE(shown.html.find(reopen_address(*app_)), std::string::npos);

        // Seen once: the exit event sends nothing to the reaped pid and logs nothing more.
        on_run_event(*app_, shell::Exit{});
        EXPECT_EQ(log().size(), before + 1);
        errno = 0;
        EXPECT_EQ(::kill(pid_, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(ServerEnd, WhenSomethingStillAnswersOnThePortThePageStaysAndTheLogSaysSo) {
    testing::Listener heir(8788);
    ASSERT_TRUE(heir.ok());
    start_server("exit 0");
    ASSERT_TRUE(server_end_seen());
    EXPECT_TRUE(page_->error_pages.empty());
    EXPECT_TRUE(page_->loads.empty());
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "El servidor local terminó con el estado 0.",
                         "El servidor local terminó, pero algo sigue respondiendo en "
                         "127.0.0.1:8788: la página sigue como está."}));
}

TEST_F(ServerEnd, TheButtonStartsTheProgramAgainAndEndsThisRunOnlyOnceTheServerHasEnded) {
    testing::ScopedEnv marker("QUILLORA_PRUEBA", "misma-sesión");
    reopen_door(*app_).program = stand_in_program();
    const url::Url button = *url::parse(reopen_address(*app_));

    // While the server runs, the button does nothing but say so.
    start_server("exec sleep 60");
    EXPECT_FALSE(shell::headless::navigate("main", button));
    EXPECT_FALSE(shell::headless::run_ended());
    EXPECT_EQ(log().back(),
              "Se pidió volver a abrir Quillora Local con el servidor local en marcha: no se "
              "hace nada.");
    // An address like the door's with another token is an ordinary page of the server's.
    std::string forged = reopen_address(*app_);
    forged.back() = forged.back() == '0' ? '1' : '0';
    EXPECT_TRUE(shell::headless::navigate("main", *url::parse(forged)));
    EXPECT_FALSE(shell::headless::run_ended());

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(server_end_seen());
    EXPECT_FALSE(shell::headless::navigate("main", button));
    EXPECT_EQ(new_run_record(), "--reapertura|misma-sesión");
    EXPECT_TRUE(shell::headless::run_ended());
    const auto lines = log();
    EXPECT_EQ(lines.back(), "Quillora Local se cierra: reapertura pedida por el usuario.");

    // A second press while the run ends starts nothing more.
    std::filesystem::remove(scratch.path() / "nueva-apertura");
    EXPECT_FALSE(shell::headless::navigate("main", button));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "nueva-apertura"));
    EXPECT_EQ(log(), lines);
}

TEST_F(ServerEnd, ANewRunThatCannotStartLeavesThePageAndTheLogSaysWhy) {
    reopen_door(*app_).program = scratch.path() / "no-existe";
    start_server("exit 0");
    ASSERT_TRUE(server_end_seen());
    ASSERT_EQ(page_->error_pages.size(), 1u);

    EXPECT_FALSE(shell::headless::navigate("main", *url::parse(reopen_address(*app_))));
    EXPECT_FALSE(shell::headless::run_ended());
    EXPECT_EQ(page_->error_pages.size(), 1u);
    EXPECT_TRUE(page_->loads.empty());
    const std::string line = log().back();
    EXPECT_TRUE(line.starts_with("No se pudo volver a abrir Quillora Local: ")) << line;
    EXPECT_TRUE(line.ends_with(". La página sigue.")) << line;
}

}  // namespace
}  // namespace quillora
