// The whole start-up sequence, driven through the headless shell with real files, a real
// listener and the real demo server. These need the server's own port, 8788: they run in a
// network namespace of their own where the system allows it (tests/launcher/CMakeLists.txt).

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "preferences.hpp"
#include "readiness.hpp"
#include "server-process.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::log_messages;
using testing::ScopedEnv;
using testing::TempDir;

class Startup : public ::testing::Test {
  protected:
    void SetUp() override { shell::headless::reset(); }
    void TearDown() override { shell::headless::reset(); }

    std::vector<std::string> log() const {
        return log_messages(base.path() / "Quillora Local" / "servidor-local.log");
    }
    // An installed layout under `root`: the demo server and the machine's Node.js.
    static void install(const std::filesystem::path& root) {
        std::filesystem::create_directories(root / "resources/app/local-server");
        std::filesystem::create_directories(root / "resources/node");
        std::filesystem::copy_file(DEMO_SERVER, root / "resources/app/local-server/index.js");
        std::filesystem::create_symlink(NODE_EXECUTABLE, root / "resources/node/node");
    }

    TempDir base;
    ScopedEnv appdata{"APPDATA", base.path().string()};
};

TEST_F(Startup, NoInstallationWithAListenerStillOpensTheWindow) {
    testing::Listener listener(8788);
    ASSERT_TRUE(listener.ok());
    TempDir resources;
    shell::Monitor monitor;
    monitor.work_width = 1280;
    monitor.work_height = 680;
    monitor.scale_factor = 1.0;
    shell::headless::settings().resource_dir = resources.path();
    shell::headless::settings().primary_monitor = std::optional(monitor);
    // A session end is held with the till's reason, and the shell's own lines go to the log.
    std::string hold_reason;
    bool notices = false;
    shell::headless::settings().loop = [&](shell::App& app) {
        hold_reason = shell::headless::session_end_reason(app);
        notices = shell::headless::has_notice_sink(app);
    };

    EXPECT_EQ(entry(), 0);
    EXPECT_EQ(hold_reason, "Guardando los datos de Quillora Local…");
    EXPECT_TRUE(notices);

    const std::string r = resources.path().string();
    EXPECT_EQ(log(), (std::vector<std::string>{"Recursos: " + r,
                                               "ERROR: no se encontró el servidor dentro de " + r,
                                               "Servidor disponible."}));
    const auto& requests = shell::headless::window_requests();
    ASSERT_EQ(requests.size(), 1u);
    const shell::WindowRequest& window = requests[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url.href(), "http://127.0.0.1:8788/");
    EXPECT_EQ(window.title, "Quillora Local");
    EXPECT_EQ(window.inner_size, (shell::LogicalSize{1360, 860}));
    EXPECT_EQ(window.min_inner_size, (shell::LogicalSize{1024, 664}));
    EXPECT_TRUE(window.center);
    EXPECT_EQ(window.overflow_margin, (shell::LogicalSize{16, 16}));
}

TEST_F(Startup, ResourceFolderErrorMeansTheCurrentFolder) {
    testing::Listener listener(8788);
    ASSERT_TRUE(listener.ok());
    shell::headless::settings().resource_dir = std::unexpected(std::string("sin ejecutable"));

    EXPECT_EQ(entry(), 0);

    const auto lines = log();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Recursos: .");
    EXPECT_EQ(lines[1], "ERROR: no se encontró el servidor dentro de .");
}

// The real 45 s wait, once: with nothing listening and nothing installed. The port is held
// without listening, so that every connection to it is refused.
TEST_F(Startup, NothingListeningTimesOutAndTheWindowOpensAnyway) {
    testing::Listener held(8788, "127.0.0.1", testing::Listener::Mode::BoundOnly);
    ASSERT_TRUE(held.ok());
    TempDir resources;
    shell::headless::settings().resource_dir = resources.path();
    const auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(entry(), 0);

    EXPECT_GE(std::chrono::steady_clock::now() - start, 45s);
    const std::string r = resources.path().string();
    EXPECT_EQ(log(), (std::vector<std::string>{"Recursos: " + r,
                                               "ERROR: no se encontró el servidor dentro de " + r,
                                               "El servidor local no respondió a tiempo."}));
    EXPECT_EQ(shell::headless::window_requests().size(), 1u);
}

TEST_F(Startup, NormalStartRunsTheServerAndExitEndsIt) {
    TempDir resources;
    install(resources.path());
    shell::headless::settings().resource_dir = resources.path();
    std::int64_t pid = 0;
    // The web engine is asked for once the server runs and before the window, and the wait
    // goes on meanwhile: a preparation that lasts until the server has answered still sees
    // the answer logged.
    std::vector<std::vector<std::string>> log_when_prepared;
    std::vector<std::size_t> windows_when_prepared;
    bool answered_while_preparing = false;
    shell::headless::settings().prepare_web_engine = [&](shell::App&) {
        log_when_prepared.push_back(log());
        windows_when_prepared.push_back(shell::headless::window_requests().size());
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!answered_while_preparing && std::chrono::steady_clock::now() < give_up) {
            const auto lines = log();
            answered_while_preparing = !lines.empty() && lines.back() == "Servidor disponible.";
            std::this_thread::sleep_for(10ms);
        }
    };
    shell::headless::settings().loop = [&](shell::App& app) {
        auto* state = app.state<LocalServerState>();
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(state->server.has_value());
        pid = state->server->process_handle.id();
        // The Ready event before this loop left the server alone.
        EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    };

    EXPECT_EQ(entry(), 0);

    const std::string r = resources.path().string();
    const std::string data = (base.path() / "Quillora Local" / "data").string();
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Recursos: " + r,
                         "Node: " + r + "/resources/node/node",
                         "Servidor: " + r + "/resources/app/local-server/index.js",
                         "Datos: " + data,
                         "Servidor local iniciado.",
                         "Servidor disponible.",
                     }));
    ASSERT_EQ(log_when_prepared.size(), 1u);
    const auto lines = log();
    const std::vector<std::string> started(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(log_when_prepared[0], started);
    EXPECT_EQ(windows_when_prepared, std::vector<std::size_t>{0});
    EXPECT_TRUE(answered_while_preparing);
    ASSERT_GT(pid, 0);
    // Killed by the exit event: the child is now a zombie of ours, dead of SIGKILL.
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(testing::read_file(std::filesystem::path(data) / "arranques.txt"), "1");
}

// A data folder that cannot exist: nothing is logged, the server cannot start, and the window
// opens all the same.
TEST_F(Startup, UnusableDataFolderStillOpensTheWindow) {
    testing::Listener listener(8788);
    ASSERT_TRUE(listener.ok());
    TempDir resources;
    install(resources.path());
    const auto file = base.path() / "un-archivo";
    std::ofstream(file) << "no soy una carpeta";
    ScopedEnv appdata_is_a_file("APPDATA", file.string());
    shell::headless::settings().resource_dir = resources.path();
    bool server_registered = true;
    shell::headless::settings().loop = [&](shell::App& app) {
        server_registered = app.state<LocalServerState>() != nullptr;
    };

    EXPECT_EQ(entry(), 0);

    EXPECT_FALSE(server_registered);
    EXPECT_EQ(shell::headless::window_requests().size(), 1u);
    EXPECT_EQ(testing::read_file(file), "no soy una carpeta");
}

TEST_F(Startup, BuildFailureGoesToStderrOnly) {
    shell::headless::settings().build_error = "no hay pantalla";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(entry(), 101);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "No se pudo iniciar Quillora Local: no hay pantalla\n");
    EXPECT_FALSE(std::filesystem::exists(base.path() / "Quillora Local"));
}

// The server started before the window failed is still running afterwards: no exit event
// reached the handler, which would have killed it.
TEST_F(Startup, WindowFailureIsFatalAndDeliversNoExitEvent) {
    TempDir resources;
    install(resources.path());
    shell::headless::settings().resource_dir = resources.path();
    shell::headless::settings().window_error = "la ventana no se pudo crear";
    bool loop_ran = false;
    shell::headless::settings().loop = [&](shell::App&) { loop_ran = true; };

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(entry(), 101);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("la ventana no se pudo crear"),
              std::string::npos);
    EXPECT_FALSE(loop_ran);

    const auto servers = testing::children_running("resources/app/local-server/index.js");
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers[0];
    EXPECT_EQ(::waitpid(server, nullptr, WNOHANG), 0);  // neither ended nor a zombie
    EXPECT_TRUE(wait_for_server({.timeout = 2s}));
    EXPECT_EQ(log().back(), "Servidor disponible.");
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
}

// Whatever the configuration's source throws on its thread ends the program with the notice
// and status 101, before anything is logged or shown.
TEST_F(Startup, ConfigurationFailureOnItsThreadIsFatal) {
    struct Case {
        std::string said;
        ConfigurationSource source;
    };
    const Case cases[] = {
        {"tabla dañada",
         []() -> shell::AppConfiguration { throw std::runtime_error("tabla dañada"); }},
        {std::bad_alloc().what(), []() -> shell::AppConfiguration { throw std::bad_alloc(); }},
        {"error desconocido", []() -> shell::AppConfiguration { throw 7; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        shell::headless::reset();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(entry(c.source), 101);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "No se pudo preparar la configuración de Quillora Local: " + c.said + "\n");
        EXPECT_TRUE(shell::headless::window_requests().empty());
        EXPECT_FALSE(std::filesystem::exists(base.path() / "Quillora Local"));
    }
}

}  // namespace
}  // namespace quillora
