// The server start and the whole start-up with the real Windows Node.js, installed under a
// folder whose name the ANSI code page cannot hold, driven through the headless shell.

#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <shell/headless.hpp>

#include "server-process.hpp"
#include "server.hpp"
#include "startup.hpp"
#include "support.hpp"
#include "text.hpp"

namespace {

using win_test::ScopedEnv;
using win_test::TempDir;

// The build supplies these three paths as macros. The scripts are copied into each test's own
// installation by install().
const std::filesystem::path NODE_EXE = QUILLORA_WINDOWS_NODE;
const std::filesystem::path DEMO_SERVER = QUILLORA_DEMO_SERVER;
const std::filesystem::path REPORT_SCRIPT = QUILLORA_REPORT_SCRIPT;

// An installation under R = <tmp>\Cajón Principal\收银台 with the given script as the server.
// The runtime is a hard link to the real node.exe (a copy where links are refused).
std::filesystem::path install(const TempDir& dir, const std::filesystem::path& script) {
    const auto root = dir.path() / L"Cajón Principal" / L"收银台";
    std::filesystem::create_directories(root / L"resources" / L"app" / L"local-server");
    std::filesystem::create_directories(root / L"resources" / L"node");
    // The script becomes index.js whatever its own name, since that is the path the launcher runs.
    // copy_file throws if the target exists, so a test can install only once per TempDir.
    std::filesystem::copy_file(script,
                               root / L"resources" / L"app" / L"local-server" / L"index.js");
    const auto node = root / L"resources" / L"node" / L"node.exe";
    // The new name comes first and the existing file second. A hard link cannot cross volumes, so
    // a scratch folder on another drive takes the copy instead.
    if (!CreateHardLinkW(node.c_str(), NODE_EXE.c_str(), nullptr)) {
        std::filesystem::copy_file(NODE_EXE, node);
    }
    // Callers get the installation root and append resources\app themselves where the app folder
    // is needed.
    return root;
}

// Member order matters: appdata is built from dir, and the variable from appdata. Destruction runs
// backwards, so APPDATA is restored before the scratch folder is removed. The fixture only names
// data_folder and does not create it.
class StartLocalServer : public ::testing::Test {
  protected:
    TempDir dir;
    std::filesystem::path appdata = dir.path() / L"Datos de 收银台";
    ScopedEnv appdata_env{L"APPDATA", appdata.native()};
    std::filesystem::path data_folder = appdata / L"Quillora Local";
};

TEST_F(StartLocalServer, RealNodeGetsItsEnvironmentArgumentAndLog) {
    // Windows treats variable names without regard to case, so this inherited node_env would clash
    // with NODE_ENV. The child must see one name only, with the value production.
    ScopedEnv lower(L"node_env", L"development");
    const auto root = install(dir, REPORT_SCRIPT);
    const auto app = root / L"resources" / L"app";
    // An earlier run's output must not survive the start.
    win_test::write_file(data_folder / L"servidor-node.log", "de la vez anterior\n");

    auto server = quillora::start_local_server(app);
    ASSERT_TRUE(server.has_value()) << server.error();
    // Waiting for the exit comes before reading the log, which could otherwise still lack one of
    // the two lines.
    ASSERT_EQ(win_test::wait_exit_code(server->process_handle.handle().get()), 0u);

    const auto log = win_test::read_file(data_folder / L"servidor-node.log");
    const auto lines = win_test::lines(log);
    ASSERT_EQ(lines.size(), 2u) << log;
    // Both streams, in whichever order node flushed them.
    const std::string out = lines[0].starts_with("salida:") ? lines[0] : lines[1];
    const std::string err = lines[0].starts_with("salida:") ? lines[1] : lines[0];
    EXPECT_EQ(err, "errores:en la salida de errores");
    // The prefix "salida:" is 7 characters long; what follows it is the JSON report.
    const auto fields = nlohmann::json::parse(out.substr(7));
    const std::string script = quillora::path_text(app / L"local-server" / L"index.js");
    EXPECT_EQ(fields["argv"], nlohmann::json::array({script}));
    EXPECT_EQ(fields["cwd"], quillora::path_text(app));
    EXPECT_EQ(fields["NODE_ENV"], "production");
    EXPECT_EQ(fields["node_env_names"], nlohmann::json::array({"NODE_ENV"}));
    // Environment values are text, so the port is compared as a string and not as a number.
    EXPECT_EQ(fields["QUILLORA_PORT"], "8788");
    EXPECT_EQ(fields["QUILLORA_DATA_DIR"], quillora::path_text(data_folder / L"data"));
    EXPECT_TRUE(std::filesystem::is_directory(data_folder / L"data"));

    // Exact vector equality rejects extra messages as well as missing ones. The "Recursos:" line
    // appears only in the whole start-up below, because this test calls start_local_server
    // directly.
    EXPECT_EQ(win_test::log_messages(data_folder / L"servidor-local.log"),
              (std::vector<std::string>{
                  "Node: " + quillora::path_text(root / L"resources" / L"node" / L"node.exe"),
                  "Servidor: " + script,
                  "Datos: " + quillora::path_text(data_folder / L"data"),
              }));
}

// The path exists but is a directory, so a check for mere existence would accept it and this test
// would fail.
TEST_F(StartLocalServer, FolderNamedNodeExeIsNoRuntime) {
    const auto root = dir.path() / L"Cajón Principal";
    std::filesystem::create_directories(root / L"resources" / L"node" / L"node.exe");
    win_test::write_file(root / L"resources" / L"app" / L"local-server" / L"index.js", "//");
    auto server = quillora::start_local_server(root / L"resources" / L"app");
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), "No se encontró Node en " +
                                  quillora::path_text(root / L"resources" / L"node" / L"node.exe"));
    // The refusal must come before the launcher creates its data folder.
    EXPECT_FALSE(std::filesystem::exists(data_folder));
}

// Headless shell state outlives a single test, so it is reset on both sides: settings left by an
// earlier test cannot leak in, nor this test's out.
class Startup : public StartLocalServer {
  protected:
    void SetUp() override { shell::headless::reset(); }
    void TearDown() override { shell::headless::reset(); }
};

// entry() runs the start-up, the loop callback below stands in for the event loop, and the
// server's end is checked after entry() returns. The duplicated handle carries the process across
// those stages.
TEST_F(Startup, WholeSequenceThenTheExitEventEndsTheServerWithCodeOne) {
    const auto root = install(dir, DEMO_SERVER);
    shell::headless::settings().resource_dir = root;
    HANDLE server = nullptr;
    // An ASSERT inside this lambda leaves only the lambda, not the test; the null check on server
    // after entry() stops the test in that case.
    shell::headless::settings().loop = [&](shell::App& app) {
        auto* state = app.state<quillora::LocalServerState>();
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(state->server.has_value());
        // A handle of our own, to read the exit code after the launcher closed its own.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(),
                                    state->server->process_handle.handle().get(),
                                    GetCurrentProcess(), &server, 0, FALSE, DUPLICATE_SAME_ACCESS));
        // A zero timeout only polls: WAIT_TIMEOUT means the server is still running while the loop
        // is.
        EXPECT_EQ(WaitForSingleObject(server, 0), WAIT_TIMEOUT);
    };

    EXPECT_EQ(quillora::entry(), 0);

    const std::string r = quillora::path_text(root);
    EXPECT_EQ(win_test::log_messages(data_folder / L"servidor-local.log"),
              (std::vector<std::string>{
                  "Recursos: " + r,
                  "Node: " + r + "\\resources\\node\\node.exe",
                  "Servidor: " + r + "\\resources\\app\\local-server\\index.js",
                  "Datos: " + quillora::path_text(data_folder / L"data"),
                  "Servidor local iniciado.",
                  "Servidor disponible.",
              }));
    ASSERT_NE(server, nullptr);
    // A server still running after the helper's 60 seconds yields STILL_ACTIVE, 259, so this fails
    // in that case too.
    EXPECT_EQ(win_test::wait_exit_code(server), 1u);
    CloseHandle(server);
    EXPECT_EQ(win_test::read_file(data_folder / L"data" / L"arranques.txt"), "1");
    const auto windows = shell::headless::window_requests();
    ASSERT_EQ(windows.size(), 1u);
}

}  // namespace
