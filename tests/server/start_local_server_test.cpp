/*
 * Runs start_local_server against throwaway installations and checks what it returns, what it
 * leaves on disk and what the started process was given. Installation builds the folder tree and
 * points APPDATA into it; a test adds a runtime and a script, or something wrong in their place,
 * and makes the call. Failures are driven by one table. After a successful start the test reaps
 * the child first and only then reads the server log, because the child writes its report there.
 * Environment variables and the working folder belong to the whole process, so the tests set them
 * around the call and must not overlap.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include <os/os.hpp>

#include "server.hpp"
#include "test-support.hpp"

namespace {

namespace fs = std::filesystem;
using quillora::start_local_server;
using test_support::open_fds;
using test_support::parse_report;
using test_support::read_file;
using test_support::reap;
using test_support::Report;
using test_support::TempDir;
using test_support::write_file;

// Both come from macros that must be defined when this is compiled. NODE runs the script for real;
// CHILD_REPORT takes its place where only the arguments, environment and descriptors matter.
const fs::path NODE = QUILLORA_NODE;
const fs::path CHILD_REPORT = QUILLORA_CHILD_REPORT;

// Reports, in child_report's line format, what the server was given.
const char* const REPORTING_SERVER = R"(
const fs = require('fs');
const args = fs.readFileSync('/proc/self/cmdline').toString('utf8').split('\0').slice(0, -1);
let out = '';
for (const a of args) out += 'arg:' + a + '\n';
out += 'cwd:' + process.cwd() + '\n';
for (const k of ['QUILLORA_PORT', 'QUILLORA_DATA_DIR', 'NODE_ENV', 'QUILLORA_TEST_INHERITED'])
  out += 'env:' + k + '=' + process.env[k] + '\n';
process.stdout.write(out);
process.stderr.write('on-stderr\n');
)";

// One installation under R = <temp>/Cajón Principal, laid out as the first candidate, with
// its own APPDATA.
class Installation {
  public:
    // The members below are initialised before this body runs, so appdata already has its value.
    // The folder itself is not created here; a test that needs it absent or replaced by a file
    // relies on that.
    Installation() { ::setenv("APPDATA", appdata.c_str(), 1); }
    ~Installation() { ::unsetenv("APPDATA"); }

    // A link instead of a copy: the process then reports the link's path as its first argument,
    // which shows that the launcher used the runtime of this installation.
    void add_runtime(const fs::path& target = NODE) {
        fs::create_directories(runtime.parent_path());
        fs::create_symlink(target, runtime);
    }
    void add_script(const std::string& source = REPORTING_SERVER) { write_file(script, source); }
    // What an earlier run left in the server log.
    void add_old_server_log() { write_file(server_log, "from an earlier run\n"); }

    // The launcher log's messages, each checked for its "[secs] " time stamp.
    std::vector<std::string> launcher_messages() const {
        // A log that was never written reads as empty and gives no messages, which is what most
        // failure cases expect.
        std::vector<std::string> messages;
        std::istringstream in(read_file(data / "servidor-local.log"));
        // Seconds are a whole number without leading zeros: "[0] x" and "[17] x" match and yield
        // x, while "[07] x" fails the check and adds an empty message.
        const std::regex line_format(R"(\[(0|[1-9][0-9]*)\] (.*))");
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, line_format)) << line;
            messages.push_back(match[2]);
        }
        return messages;
    }
    std::vector<std::string> path_lines() const {
        return {"Node: " + runtime.string(), "Servidor: " + script.string(),
                "Datos: " + (data / "data").string()};
    }

    // Members are initialised in this order and each path builds on those above it, so the order
    // must stay. dir comes first and is destroyed last, which removes the whole tree.
    TempDir dir;
    const fs::path appdata = dir.path() / "appdata";
    const fs::path data = appdata / "Quillora Local";
    const fs::path server_log = data / "servidor-node.log";
    const fs::path r = dir.path() / "Cajón Principal";
    const fs::path app = r / "resources" / "app";
    // The runtime lies in the folder that holds app, not inside app: for R/resources/app it is
    // R/resources/node/node.
    const fs::path runtime = r / "resources" / "node" / "node";
    const fs::path script = app / "local-server" / "index.js";
};

// Things that exist but are not regular files.
void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The mode has execute bits, so the pipe has to be refused for its kind and not for its
    // permissions. A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0755), 0) << path;
}
void make_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one byte of the zeroed sun_path remains as the terminator.
    ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket's name in the file system, and closing the descriptor does not
    // remove it, so the path still names a socket when the launcher looks.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Absent means that no regular file is there, so a folder under the log's name counts too.
// Untouched needs a log from prepare with some text in it, and Emptied a regular file of zero
// bytes.
enum class ServerLog { Absent, Untouched, Emptied };

// The paths are known only once an Installation exists, so the table holds functions that are
// called with it. data_folder_exists speaks of the inner data folder, and path_lines_logged tells
// whether the launcher log holds exactly the three path lines or nothing.
struct FailureCase {
    const char* name;
    std::function<void(Installation&)> prepare;
    std::function<fs::path(const Installation&)> app_dir;
    std::function<std::string(const Installation&)> message;
    bool data_folder_exists;
    ServerLog server_log;
    bool path_lines_logged;
};

const auto APP = [](const Installation& i) { return i.app; };

// The rows follow the launcher's steps: installation path, runtime, script, data folder, server
// log, start. The expected files show how far it got: the data folder exists only in the last two
// cases, and only the last has an emptied log and path lines. With both runtime and script
// missing, the runtime is the one reported. For std::filesystem the parent of "/" is "/" and that
// of an empty path is empty, so neither gives a folder to search beside.
const FailureCase FAILURE_CASES[] = {
    {"root has no parent", [](Installation& i) { i.add_old_server_log(); },
     [](const Installation&) { return fs::path("/"); },
     [](const Installation&) { return "Ruta de instalación no válida."; }, false,
     ServerLog::Untouched, false},
    {"empty path has no parent", [](Installation& i) { i.add_old_server_log(); },
     [](const Installation&) { return fs::path(); },
     [](const Installation&) { return "Ruta de instalación no válida."; }, false,
     ServerLog::Untouched, false},
    {"runtime missing",
     [](Installation& i) {
         i.add_script();
         i.add_old_server_log();
     },
     APP, [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); },
     false, ServerLog::Untouched, false},
    {"runtime only beside R, not beside A",
     [](Installation& i) {
         i.add_script();
         // R/node/node is one level too high for an application folder at R/resources/app, so a
         // working runtime there must not be picked up.
         fs::create_directories(i.r / "node");
         fs::create_symlink(NODE, i.r / "node" / "node");
     },
     APP, [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); },
     false, ServerLog::Absent, false},
    {"runtime is a folder",
     [](Installation& i) {
         i.add_script();
         fs::create_directories(i.runtime);
     },
     APP, [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); },
     false, ServerLog::Absent, false},
    {"runtime is a named pipe",
     [](Installation& i) {
         i.add_script();
         make_fifo(i.runtime);
     },
     APP, [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); },
     false, ServerLog::Absent, false},
    {"runtime links to a device",
     [](Installation& i) {
         i.add_script();
         // The link is followed to a character device, so it is refused, while the same kind of
         // link to a regular program is accepted in other tests.
         i.add_runtime("/dev/null");
     },
     APP, [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); },
     false, ServerLog::Absent, false},
    {"runtime and script missing", [](Installation&) {}, APP,
     [](const Installation& i) { return "No se encontró Node en " + i.runtime.string(); }, false,
     ServerLog::Absent, false},
    {"script missing, runtime present",
     [](Installation& i) {
         i.add_runtime();
         i.add_old_server_log();
     },
     APP,
     [](const Installation& i) { return "No se encontró el servidor en " + i.script.string(); },
     false, ServerLog::Untouched, false},
    {"script is a folder",
     [](Installation& i) {
         i.add_runtime();
         fs::create_directories(i.script);
     },
     APP,
     [](const Installation& i) { return "No se encontró el servidor en " + i.script.string(); },
     false, ServerLog::Absent, false},
    {"script is a socket",
     [](Installation& i) {
         i.add_runtime();
         make_socket(i.script);
     },
     APP,
     [](const Installation& i) { return "No se encontró el servidor en " + i.script.string(); },
     false, ServerLog::Absent, false},
    {"a file stands where the data folder goes",
     [](Installation& i) {
         i.add_runtime();
         i.add_script();
         // The old log must survive: it shows that the data folder is made before the server log
         // is opened and emptied.
         i.add_old_server_log();
         write_file(i.data / "data", "not a folder\n");
     },
     APP, [](const Installation&) { return os::error_text(ENOTDIR); }, false, ServerLog::Untouched,
     false},
    {"APPDATA names a file",
     [](Installation& i) {
         i.add_runtime();
         i.add_script();
         // With a file in place of the APPDATA folder nothing can be made below it, so neither log
         // can exist either.
         write_file(i.appdata, "not a folder\n");
     },
     APP, [](const Installation&) { return os::error_text(ENOTDIR); }, false, ServerLog::Absent,
     false},
    {"server log cannot be opened",
     [](Installation& i) {
         i.add_runtime();
         i.add_script();
         // A folder under the log's name makes opening it for writing fail with EISDIR. By then
         // the data folder has been made, but no path line has been logged.
         fs::create_directories(i.server_log);
     },
     APP, [](const Installation&) { return os::error_text(EISDIR); }, true, ServerLog::Absent,
     false},
    {"runtime is not executable",
     [](Installation& i) {
         i.add_script();
         // A regular file passes the runtime check, so the failure comes only at the start itself,
         // after the log was emptied and the paths were logged. With no execute bit at all, even
         // root gets EACCES.
         write_file(i.runtime, "#!/bin/sh\n");
         ::chmod(i.runtime.c_str(), 0644);
         i.add_old_server_log();
     },
     APP,
     [](const Installation&) {
         return "No se pudo iniciar el servidor local: " + os::error_text(EACCES);
     },
     true, ServerLog::Emptied, true},
};

TEST(StartLocalServer, EachFailureReturnsItsMessageAndLeavesTheStatedFiles) {
    for (const auto& c : FAILURE_CASES) {
        SCOPED_TRACE(c.name);
        Installation install;
        c.prepare(install);
        const std::string old_log =
            fs::is_regular_file(install.server_log) ? read_file(install.server_log) : "";
        // Taken after prepare and right before the call, so that a difference can only come from
        // the launcher.
        const auto fds_before = open_fds();

        auto started = start_local_server(c.app_dir(install));

        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.message(install));
        // Whatever was opened on the way has been closed again.
        EXPECT_EQ(open_fds(), fds_before);
        EXPECT_EQ(fs::is_directory(install.data / "data"), c.data_folder_exists);
        switch (c.server_log) {
            case ServerLog::Absent:
                EXPECT_FALSE(fs::is_regular_file(install.server_log));
                break;
            case ServerLog::Untouched:
                EXPECT_EQ(read_file(install.server_log), old_log);
                // Guards the comparison above: a missing file also reads as empty, so two empty
                // strings would pass without any old log.
                EXPECT_FALSE(old_log.empty());
                break;
            case ServerLog::Emptied:
                EXPECT_TRUE(fs::is_regular_file(install.server_log));
                EXPECT_EQ(fs::file_size(install.server_log), 0u);
                break;
        }
        EXPECT_EQ(install.launcher_messages(),
                  c.path_lines_logged ? install.path_lines() : std::vector<std::string>{});
    }
}

// Sets the variables for the life of the object, as the launcher would inherit them.
class InheritedEnvironment {
  public:
    // Existing values are overwritten, and the destructor unsets the names without putting earlier
    // values back, so list only variables that nothing later relies on.
    InheritedEnvironment(std::vector<std::pair<std::string, std::string>> values)
        : values_(std::move(values)) {
        for (const auto& [name, value] : values_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~InheritedEnvironment() {
        for (const auto& [name, value] : values_) {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> values_;
};

TEST(StartLocalServer, StartsNodeOnTheScriptWithItsEnvironmentAndLog) {
    Installation install;
    install.add_runtime();
    install.add_script();
    install.add_old_server_log();
    // The first three values are wrong on purpose and must be replaced by the launcher's own. The
    // fourth is unknown to it and must pass through unchanged.
    InheritedEnvironment inherited({{"NODE_ENV", "development"},
                                    {"QUILLORA_PORT", "1"},
                                    {"QUILLORA_DATA_DIR", "/elsewhere"},
                                    {"QUILLORA_TEST_INHERITED", "heredada"}});
    const auto fds_before = open_fds();

    auto started = start_local_server(install.app);
    ASSERT_TRUE(started.has_value()) << started.error();
    // Sizes are compared and not sets, because the new descriptor may take the number the listing
    // used before: {0, 1, 2, 3} becomes {0, 1, 2, 3, 4}.
    EXPECT_EQ(open_fds().size(), fds_before.size() + 1) << "only the process's own pidfd";
    // The script ends by itself, so this returns once its output is complete, and exit code 0
    // shows that Node ran it without an error.
    const int status = reap(started->process_handle.pid());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(install.launcher_messages(), install.path_lines());
    EXPECT_TRUE(fs::is_directory(install.data / "data"));

    // The log was emptied and then filled by the server alone, standard output and error.
    const std::string log = read_file(install.server_log);
    const Report report = parse_report(log);
    std::string expected;
    expected += "arg:" + install.runtime.string() + "\n";
    expected += "arg:" + install.script.string() + "\n";
    // The process reports its working folder with links resolved, so the expected path is resolved
    // too, in case the temporary folder lies behind a link.
    expected += "cwd:" + fs::canonical(install.app).string() + "\n";
    expected += "env:QUILLORA_PORT=8788\n";
    expected += "env:QUILLORA_DATA_DIR=" + (install.data / "data").string() + "\n";
    expected += "env:NODE_ENV=production\n";
    expected += "env:QUILLORA_TEST_INHERITED=heredada\n";
    expected += "on-stderr\n";
    // Comparing the whole text also proves that the old line is gone and that standard error
    // landed after standard output; with separate file offsets one stream would have written over
    // the other.
    EXPECT_EQ(log, expected);
    // The script path has blanks and non-ASCII letters, yet arrives as one argument.
    EXPECT_EQ(report.args.size(), 2u);
}

TEST(StartLocalServer, TheServerGetsNoDescriptorButTheStandardThree) {
    Installation install;
    // Node opens descriptors of its own, which would blur the count, so child_report runs in its
    // place. The script must still exist, since the launcher checks for it before starting
    // anything.
    install.add_runtime(CHILD_REPORT);
    install.add_script("// never read by child_report\n");
    // Left open without close-on-exec, as a careless library might.
    const int leaked = ::open((install.dir.path() / "leak").c_str(), O_WRONLY | O_CREAT, 0644);
    // A number below 3 would hide the leak among the standard descriptors and the test would prove
    // nothing.
    ASSERT_GE(leaked, 3);

    auto started = start_local_server(install.app);
    ::close(leaked);
    ASSERT_TRUE(started.has_value()) << started.error();
    reap(started->process_handle.pid());

    const Report report = parse_report(read_file(install.server_log));
    std::set<int> fds;
    for (const auto& [fd, target] : report.fds) {
        fds.insert(fd);
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    // Checked first because at() throws on a missing key.
    ASSERT_TRUE(report.fds.contains(1) && report.fds.contains(2));
    EXPECT_EQ(report.fds.at(1), install.server_log.string());
    EXPECT_EQ(report.fds.at(2), install.server_log.string());
}

TEST(StartLocalServer, RelativePathsAreUsedAsBuilt) {
    // An empty APPDATA makes the data folder relative, and an empty R the application folder.
    Installation install;
    ::setenv("APPDATA", "", 1);
    // With "app" as the application folder its parent is empty, so the runtime is looked for as
    // node/node from the working folder. That is why node and app both stand directly under root.
    const fs::path root = install.dir.path();
    fs::create_directories(root / "node");
    fs::create_symlink(CHILD_REPORT, root / "node" / "node");
    write_file(root / "app" / "local-server" / "index.js", "// server\n");
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    auto started = start_local_server("app");
    // Put back right after the call and before any ASSERT can leave the test; the later checks use
    // absolute paths below root.
    fs::current_path(previous);
    ASSERT_TRUE(started.has_value()) << started.error();
    reap(started->process_handle.pid());

    const Report report = parse_report(read_file(root / "Quillora Local" / "servidor-node.log"));
    ASSERT_EQ(report.args.size(), 2u);
    // The program is the runtime the launcher tested, from the launcher's working folder.
    EXPECT_EQ(report.args[0], (root / "node" / "node").string());
    EXPECT_EQ(report.args[1], "app/local-server/index.js");
    EXPECT_EQ(report.cwd, (root / "app").string());
    EXPECT_EQ(report.env.at("QUILLORA_DATA_DIR"), "Quillora Local/data");
    EXPECT_TRUE(fs::is_directory(root / "Quillora Local" / "data"));
}

TEST(StartLocalServer, TrailingSeparatorStillFindsTheRuntimeBesideTheFolder) {
    Installation install;
    install.add_runtime(CHILD_REPORT);
    install.add_script("// server\n");
    // std::filesystem takes the parent of "R/resources/app/" to be "R/resources/app", so without
    // care for the trailing separator the runtime would be sought inside app instead of beside it.
    auto started = start_local_server(install.app.string() + "/");
    ASSERT_TRUE(started.has_value()) << started.error();
    reap(started->process_handle.pid());
    const Report report = parse_report(read_file(install.server_log));
    // Without a report args would be empty, and reading args[0] below would be out of range.
    ASSERT_FALSE(report.args.empty());
    EXPECT_EQ(report.args[0], install.runtime.string());
}

}  // namespace
