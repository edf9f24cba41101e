#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "data-dir.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

struct DataDirCase {
    const char* name;
    std::optional<std::string> appdata;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::filesystem::path expected;
};

TEST(AppDataDir, FollowsTheEnvironment) {
    const DataDirCase cases[] = {
        {"appdata", "/home/cajero/roaming", "/xdg", "/home/cajero",
         "/home/cajero/roaming/Quillora Local"},
        {"appdata with trailing separator", "/home/cajero/roaming/", std::nullopt, std::nullopt,
         "/home/cajero/roaming/Quillora Local"},
        {"appdata empty", "", "/xdg", "/home/cajero", "Quillora Local"},
        {"appdata not unicode", "/home/caj\xff", "/xdg", "/home/cajero", "./Quillora Local"},
        {"xdg data home", std::nullopt, "/xdg", "/home/cajero", "/xdg/Quillora Local"},
        {"relative xdg data home is ignored", std::nullopt, "xdg", "/home/cajero",
         "/home/cajero/.local/share/Quillora Local"},
        {"home only", std::nullopt, std::nullopt, "/home/cajero",
         "/home/cajero/.local/share/Quillora Local"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "./Quillora Local"},
    };
    for (const auto& c : cases) {
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(app_data_dir(), c.expected) << c.name;
    }
}

TEST(LogLine, Format) {
    using Clock = std::chrono::system_clock;
    const Clock::time_point t(std::chrono::duration_cast<Clock::duration>(1'700'000'000'999ms));
    EXPECT_EQ(format_log_line(t, "Recursos: /opt/caja"), "[1700000000] Recursos: /opt/caja\n");
    EXPECT_EQ(format_log_line(t, ""), "[1700000000] \n");
    EXPECT_EQ(format_log_line(t, "dos\nlíneas"), "[1700000000] dos\nlíneas\n");
    EXPECT_EQ(format_log_line(Clock::time_point{}, "x"), "[0] x\n");
    // Before 1970 the time is 0, and half a second before it is not rounded to -1 or 1.
    EXPECT_EQ(format_log_line(Clock::time_point{} - 24h, "x"), "[0] x\n");
    EXPECT_EQ(format_log_line(Clock::time_point{} - 500ms, "x"), "[0] x\n");
    EXPECT_EQ(format_log_line(Clock::time_point{} + 1999ms, "x"), "[1] x\n");
}

class LauncherLog : public ::testing::Test {
  protected:
    TempDir base;
    ScopedEnv appdata{"APPDATA", (base.path() / "roaming").string()};
    std::filesystem::path log = base.path() / "roaming" / "Quillora Local" / "servidor-local.log";
};

TEST_F(LauncherLog, FirstCallCreatesFoldersAndOneLine) {
    const auto before = std::chrono::system_clock::now();
    append_launcher_log("no se encontró");
    const auto after = std::chrono::system_clock::now();

    const std::string content = testing::read_file(log);
    const auto secs = [](auto t) {
        return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    const auto close = content.find(']');
    ASSERT_EQ(content.front(), '[');
    ASSERT_NE(close, std::string::npos);
    const long long stamp = std::stoll(content.substr(1, close - 1));
    EXPECT_GE(stamp, secs(before));
    EXPECT_LE(stamp, secs(after));
    // ó is stored as its two UTF-8 bytes, and the line ends in one line feed only.
    EXPECT_EQ(content.substr(close), "] no se encontr\xC3\xB3\n");
}

// An error text in a Latin-1 locale, as strerror gives it there: the log stays UTF-8, with
// U+FFFD where the text was not.
TEST_F(LauncherLog, TextThatIsNotUtf8IsRepairedOnItsWayIn) {
    append_launcher_log("ERROR: Operaci\xF3n no permitida (os error 1)");
    append_launcher_log("cortado \xE2\x82");
    EXPECT_EQ(testing::log_messages(log),
              (std::vector<std::string>{"ERROR: Operaci\uFFFDn no permitida (os error 1)",
                                        "cortado \uFFFD"}));
}

TEST_F(LauncherLog, AppendsInCallOrderAndNeverTruncates) {
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log) << "[1] de una ejecución anterior\n";
    append_launcher_log("primero");
    append_launcher_log("segundo");
    append_launcher_log("");
    EXPECT_EQ(testing::log_messages(log),
              (std::vector<std::string>{"de una ejecución anterior", "primero", "segundo", ""}));
}

// A log that cannot be written: the call still returns and the file keeps its content.
TEST_F(LauncherLog, ReadOnlyLogIsLeftUnchanged) {
    std::filesystem::create_directories(log.parent_path());
    std::ofstream(log) << "[1] antes\n";
    ::chmod(log.c_str(), 0444);
    // Root may write to any file, so the attempt runs as an unprivileged user, or, where that
    // user does not exist (a user namespace of one), without root's file-access overrides.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0) &&
            !testing::drop_file_access_overrides()) {
            ::_exit(2);
        }
        append_launcher_log("no debe escribirse");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::read_file(log), "[1] antes\n");
}

// A file where the data folder should be: nothing can be logged, and nothing breaks.
TEST_F(LauncherLog, UnusableDataFolderIsSilent) {
    std::ofstream(base.path() / "roaming") << "no soy una carpeta";
    append_launcher_log("perdido");
    EXPECT_EQ(testing::read_file(base.path() / "roaming"), "no soy una carpeta");
}

}  // namespace
}  // namespace quillora
