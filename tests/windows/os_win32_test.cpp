// The Win32 OS layer against the real system calls (under Wine in CI): data folder, log
// appends, path rendering, error texts, the browser hand-over, child processes and threads.

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include <os/os.hpp>
#include <os/process.hpp>

#include "data-dir.hpp"
#include "server.hpp"
#include "support.hpp"
#include "text.hpp"

namespace {

using win_test::ScopedEnv;
using win_test::TempDir;

// The child the Spawn and Terminate tests start. Its path comes from a build-time macro, and its
// output is one fact per line, each under a prefix such as "arg:" or "env:", which the checks
// below rely on.
const std::filesystem::path CHILD_REPORT = QUILLORA_CHILD_REPORT;

// Compares the native wide text, not an equivalent path, so "Quillora Local" and ".\Quillora
// Local" count as different results although both name the same folder. An APPDATA that is unset
// or not well-formed UTF-16 falls back to the ".\" form, while an empty one joins to the bare
// name.
TEST(DataFolder, FollowsAppdataAsWindowsJoinsIt) {
    const std::wstring roaming = L"C:\\Users\\cajero\\AppData\\Roaming";
    struct Case {
        const char* what;
        // No value means the variable is not set at all, a separate case from one set to an empty
        // text.
        std::optional<std::wstring> appdata;
        std::wstring expected;
    } cases[] = {
        {"plain", roaming, roaming + L"\\Quillora Local"},
        {"trailing backslash", roaming + L"\\", roaming + L"\\Quillora Local"},
        {"empty", L"", L"Quillora Local"},
        {"unset", std::nullopt, L".\\Quillora Local"},
        {"unpaired surrogate", std::wstring(L"C:\\Caj") + wchar_t(0xD800) + L"n",
         L".\\Quillora Local"},
        {"not in the ANSI code page", L"C:\\Users\\收银台\\AppData",
         L"C:\\Users\\收银台\\AppData\\Quillora Local"},
    };
    for (const Case& c : cases) {
        // Lives for one turn of the loop, so each case has its own APPDATA while app_data_dir()
        // reads it.
        ScopedEnv appdata(L"APPDATA", c.appdata);
        EXPECT_EQ(quillora::app_data_dir().native(), c.expected) << c.what;
    }
}

// Nothing here creates "Cajón Principal" or the folder below it, so the first append has to make
// them; otherwise the OPEN_EXISTING call that follows finds no file. The second handle stays open
// across the second append, which therefore only works if the log is opened with write sharing.
TEST(LauncherLog, AppendsAtTheEndWhileAnotherHandleWritesInBetween) {
    TempDir dir;
    ScopedEnv appdata(L"APPDATA", (dir.path() / L"Cajón Principal").native());
    const auto log = dir.path() / L"Cajón Principal" / L"Quillora Local" / L"servidor-local.log";

    quillora::append_launcher_log("uno");
    // Another writer with ordinary write access, positioned at the end.
    HANDLE other = CreateFileW(log.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SetFilePointer(other, 0, nullptr, FILE_END);
    DWORD written = 0;
    // Six bytes: the five letters and the line feed, which makes this a line of its own between
    // the two appended ones.
    ASSERT_TRUE(WriteFile(other, "ajeno\n", 6, &written, nullptr));
    quillora::append_launcher_log("收银台 dos");
    CloseHandle(other);

    const auto lines = win_test::lines(win_test::read_file(log));
    ASSERT_EQ(lines.size(), 3u);
    // Each appended line starts with a number in brackets that has no leading zero. Its value
    // cannot be known beforehand, so only its shape is matched here, and the last line is checked
    // by its ending.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[1-9][0-9]*\] uno)"))) << lines[0];
    EXPECT_EQ(lines[1], "ajeno");
    EXPECT_TRUE(lines[2].ends_with("] 收银台 dos")) << lines[2];
}

// Keeps one append handle open while another handle lengthens the file. "a1;" fills bytes 0 to 2
// and "b1;" bytes 3 to 5, so "a2;" must land at 6, although our own handle last wrote up to 3.
TEST(OpenAppend, EveryWriteGoesToTheCurrentEnd) {
    TempDir dir;
    const auto file = dir.path() / L"收银台.log";
    auto ours = os::open_append(file);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    ASSERT_TRUE(os::write_once(*ours, "a1;"));
    HANDLE other = CreateFileW(file.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SetFilePointer(other, 0, nullptr, FILE_END);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(other, "b1;", 3, &written, nullptr));
    CloseHandle(other);
    ASSERT_TRUE(os::write_once(*ours, "a2;"));
    ours->reset();
    // An ordinary write handle would have put a2 over b1.
    EXPECT_EQ(win_test::read_file(file), "a1;b1;a2;");

    // Opening again never truncates.
    auto again = os::open_append(file);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(os::write_once(*again, "a3;"));
    again->reset();
    EXPECT_EQ(win_test::read_file(file), "a1;b1;a2;a3;");
}

TEST(OpenTruncate, EmptiesTheFileAndTheDuplicateWritesToTheSameFile) {
    TempDir dir;
    const auto file = dir.path() / L"servidor-node.log";
    win_test::write_file(file, "contenido anterior\n");
    auto first = os::open_truncate(file);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Read while the first handle is still open: the old content is gone on opening, before
    // anything is written, and the open handle does not keep readers out.
    EXPECT_EQ(win_test::read_file(file), "");
    // The duplicate has to carry on where the first handle stopped. "salida;" takes bytes 0 to 6
    // and "errores;" starts at 7; two separate opens, each with its own position at 0, would leave
    // only "errores;".
    auto second = os::duplicate(*first);
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_TRUE(os::write_once(*first, "salida;"));
    ASSERT_TRUE(os::write_once(*second, "errores;"));
    first->reset();
    second->reset();
    EXPECT_EQ(win_test::read_file(file), "salida;errores;");
}

TEST(ErrorText, SystemTextThenTheCode) {
    // Never the exact wording: Wine's differs from Windows'.
    const std::regex shape(R"(.*\S \(os error 3\))");
    TempDir dir;
    // The parent folder is what is missing, which Windows reports as code 3 (path not found), not
    // as 2 (file not found).
    auto missing = os::open_truncate(dir.path() / L"no existe" / L"x.log");
    ASSERT_FALSE(missing.has_value());
    // The shape wants a non-space character, one space and then the code, so the line break that
    // ends the system's messages must be trimmed off before the code is added.
    EXPECT_TRUE(std::regex_match(missing.error(), shape)) << missing.error();
    EXPECT_TRUE(std::regex_match(os::error_text(5), std::regex(R"(.*\S \(os error 5\))")))
        << os::error_text(5);
    EXPECT_EQ(os::error_text(2).find('\n'), std::string::npos);
}

TEST(CreateDirectories, MakesEveryMissingParentAndAcceptsAnExistingFolder) {
    TempDir dir;
    const auto deep = dir.path() / L"Cajón Principal" / L"收银台" / L"data";
    ASSERT_TRUE(os::create_directories(deep).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // A second call on the same path must succeed too, so callers need not check first whether the
    // folder exists.
    EXPECT_TRUE(os::create_directories(deep).has_value());
    win_test::write_file(dir.path() / L"archivo", "x");
    // A regular file stands where a parent folder is needed. Only the form of the error is
    // checked, not which code the system picks.
    auto blocked = os::create_directories(dir.path() / L"archivo" / L"sub");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(std::regex_match(blocked.error(), std::regex(R"(.*\(os error [0-9]+\))")))
        << blocked.error();
}

// Someone reading the preferences file (a virus scanner, an editor) holds it without letting
// it be deleted: a replace waits for them to let go, and gives up, keeping the old file and no
// temporary one, when they never do.
TEST(Replacing, WaitsForAReaderThatLetsGoAndGivesUpOnOneThatDoesNot) {
    TempDir dir;
    const auto file = dir.path() / L"preferencias.json";
    win_test::write_file(file, "{\"zoom\": 1.25}");
    // Shares reading and writing but not deletion, so the file cannot be replaced while this
    // handle is open.
    const auto hold = [&] {
        return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    HANDLE reader = hold();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Lets go after 200 ms, while replace_file is already trying; a replace that tried once, or
    // gave up sooner, would fail the first half of the test.
    std::thread lets_go([reader] {
        Sleep(200);
        CloseHandle(reader);
    });
    const auto written = os::replace_file(file, "{\"zoom\": 1.5}");
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    lets_go.join();
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(win_test::read_file(file), "{\"zoom\": 1.5}");

    reader = hold();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The reader is closed on this same thread only after the call returns, so replace_file has to
    // limit its wait; without a limit the test would hang here.
    const auto refused = os::replace_file(file, "{\"zoom\": 2}");
    CloseHandle(reader);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(win_test::read_file(file), "{\"zoom\": 1.5}");
    // The one entry left is preferencias.json itself; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(RegularFile, FoldersAndMissingPathsAreNot) {
    TempDir dir;
    win_test::write_file(dir.path() / L"收银台.js", "x");
    // A folder with a program's name, so neither the name nor mere existence is enough to pass as
    // a regular file.
    std::filesystem::create_directories(dir.path() / L"node.exe");
    EXPECT_TRUE(os::is_regular_file(dir.path() / L"收银台.js"));
    EXPECT_FALSE(os::is_regular_file(dir.path() / L"node.exe"));
    EXPECT_FALSE(os::is_regular_file(dir.path() / L"falta.js"));
}

TEST(DisplayPath, WideStringsWithAnUnpairedSurrogate) {
    // 0xDC00 is the second half of a surrogate pair with no first half before it: Windows accepts
    // it in a file name, but it has no valid UTF-8 form.
    const std::wstring tail = std::wstring(L"C:\\Caj") + wchar_t(0xDC00) + L"n\\收银台";
    const std::wstring rendered = L"C:\\Caj\uFFFDn\\收银台";

    // With the prefix: dropped, and the rendering carries U+FFFD.
    EXPECT_EQ(quillora::display_path(L"\\\\?\\" + tail).native(), rendered);
    // The network form loses more than the prefix: "\\?\UNC\servidor\caja\" becomes
    // "\\servidor\caja\", with the two leading backslashes put back.
    EXPECT_EQ(
        quillora::display_path(L"\\\\?\\UNC\\servidor\\caja\\" + std::wstring(1, wchar_t(0xD800)))
            .native(),
        L"\\\\servidor\\caja\\\uFFFD");
    // Without it: the path itself, unit for unit.
    EXPECT_EQ(quillora::display_path(tail).native(), tail);
    // As text for the log, the unpaired unit is U+FFFD in UTF-8.
    EXPECT_EQ(quillora::path_text(tail),
              "C:\\Caj\xEF\xBF\xBDn\\\xE6\x94\xB6\xE9\x93\xB6\xE5\x8F\xB0");
}

TEST(OpenInBrowser, SchemeWithoutAProgramGivesTheShellExecuteResult) {
    const auto result = os::open_in_browser("quillora-sin-programa:prueba");
    ASSERT_FALSE(result.has_value());
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(result.error(), match, std::regex(R"(ShellExecuteW devolvió (-?[0-9]+))")))
        << result.error();
    // ShellExecuteW signals success with a value above 32, so a reported failure must carry 32 or
    // less.
    EXPECT_LE(std::stoll(match[1]), 32);
}

TEST(RunOnThread, TheGivenStackIsThere) {
    // Six MiB of locals: far past the default 1 MiB stack, within the 8 MiB asked for.
    bool ran = false;
    ASSERT_TRUE(os::run_on_thread(8 * 1024 * 1024, [&] {
        // Volatile, so that the compiler keeps the array and both writes. Touching the first and
        // the last byte reaches across the full 6 MiB, and 1 + 2 == 3 shows that both were stored.
        volatile char big[6 * 1024 * 1024];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        ran = big[0] + big[sizeof big - 1] == 3;
    }));
    // Read with no other synchronisation, so run_on_thread must not return before the function has
    // finished on its thread.
    EXPECT_TRUE(ran);
}

// Shared by the tests whose child runs to its end: run() expects exit code 0, so a request with
// "--wait" does not belong here. Each test gets a fresh fixture and with it its own folder and
// output files.
class Spawn : public ::testing::Test {
  protected:
    // Starts the request with both streams in files, waits for the child and returns the
    // lines of its standard output.
    std::vector<std::string> run(os::SpawnRequest request) {
        auto out = os::open_truncate(dir.path() / L"out.txt");
        auto err = os::open_truncate(dir.path() / L"err.txt");
        EXPECT_TRUE(out && err);
        // The request only points at these local handles, so they must outlive the call to spawn.
        request.output = &*out;
        request.error = &*err;
        auto spawned = os::spawn(request);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        // ASSERT macros cannot be used in a function that returns a value, so a failed start is
        // recorded above and ends here with no lines, which the callers' own checks then reject.
        if (!spawned) {
            return {};
        }
        // The output is read only once the child has ended, or lines could still be missing.
        EXPECT_EQ(win_test::wait_exit_code(spawned->process.handle().get()), 0u);
        out->reset();
        err->reset();
        return win_test::lines(win_test::read_file(dir.path() / L"out.txt"));
    }
    // Keeps the order of the lines and cuts the prefix off: "arg:--stderr" gives "--stderr", and a
    // bare "arg:" gives an empty string, which is how an empty argument shows up.
    static std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                                const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.starts_with(prefix)) {
                out.push_back(line.substr(prefix.size()));
            }
        }
        return out;
    }
    TempDir dir;
};

TEST_F(Spawn, ArgumentsWorkingFolderAndBothStreams) {
    const auto work = dir.path() / L"Cajón Principal" / L"收银台";
    std::filesystem::create_directories(work);
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    // Each of these needs care on a Windows command line: the path contains a space, an empty
    // argument vanishes unless quoted, and a tab separates arguments. With the program's own name
    // the child must count five; a lost or split one changes that.
    request.arguments = {work / L"local-server" / L"index.js", L"", L"tab\there", L"--stderr"};
    request.working_dir = work;
    const auto lines = run(request);
    const auto args = with_prefix(lines, "arg:");
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], win_test::utf8(CHILD_REPORT.native()));
    EXPECT_EQ(args[1], win_test::utf8((work / L"local-server" / L"index.js").native()));
    EXPECT_EQ(args[2], "");
    EXPECT_EQ(args[3], "tab\there");
    EXPECT_EQ(with_prefix(lines, "cwd:"), std::vector<std::string>{win_test::utf8(work.native())});
    // Shows that "--stderr" arrived as the last argument and that the two streams went to
    // different files.
    EXPECT_EQ(win_test::read_file(dir.path() / L"err.txt"), "on-stderr\n");
}

TEST_F(Spawn, EnvironmentReplacedWithoutRegardToCaseAndSorted) {
    ScopedEnv zeta(L"QUILLORA_ZETA", L"z");
    // The lower-case name makes the order below telling: upper-cased it sorts before
    // QUILLORA_DATA_DIR, but by raw character values it would come after QUILLORA_ZETA.
    ScopedEnv alfa(L"quillora_alfa", L"a");
    ScopedEnv lower(L"node_env", L"development");
    const std::wstring data = L"C:\\Datos\\Cajón Principal\\收银台";
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    // These are laid over the inherited environment, not put in its place: QUILLORA_ZETA must
    // still arrive, while NODE_ENV takes the place of the inherited node_env.
    request.environment = {{"NODE_ENV", L"production"}, {"QUILLORA_DATA_DIR", data}};
    const auto env = with_prefix(run(request), "env:");
    std::vector<std::string> ours;
    std::map<std::string, std::string> values;
    for (const auto& entry : env) {
        // The search starts at 1 because Windows keeps entries whose name begins with an equals
        // sign, such as "=C:=C:\caja"; there the name is "=C:", where a search from 0 would give
        // an empty one.
        const auto eq = entry.find('=', 1);
        const std::string name = entry.substr(0, eq);
        values[name] = entry.substr(eq + 1);
        std::string upper = name;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // Selected by the upper-cased name but stored as spelled. Another QUILLORA_ variable in
        // the environment the tests run in would also be picked up and break the exact list below.
        if (upper.starts_with("QUILLORA_") || upper == "NODE_ENV") {
            ours.push_back(name);
        }
    }
    EXPECT_EQ(values["QUILLORA_ZETA"], "z");
    EXPECT_EQ(values["NODE_ENV"], "production");
    EXPECT_FALSE(values.contains("node_env"));
    EXPECT_EQ(values["QUILLORA_DATA_DIR"], win_test::utf8(data));
    // In the block's order: by name, upper-cased, as the system keeps an environment; the added
    // variables among the inherited ones, not after them.
    EXPECT_EQ(ours, (std::vector<std::string>{"NODE_ENV", "quillora_alfa", "QUILLORA_DATA_DIR",
                                              "QUILLORA_ZETA"}));
}

TEST_F(Spawn, NoHandleOfOursButTheStandardOnesReachesTheChild) {
    // An inheritable handle of ours that the child must not get.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE ours = CreateFileW((dir.path() / L"nuestro.txt").c_str(), GENERIC_WRITE, 0, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(ours, INVALID_HANDLE_VALUE);
    // An inherited handle has the same value in the child as here, so the number alone is enough
    // for the child to test it. It is passed in decimal, as the child parses it.
    ScopedEnv probe(L"QUILLORA_PROBE_HANDLE",
                    std::to_wstring(reinterpret_cast<std::uintptr_t>(ours)));
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    const auto lines = run(request);
    // Kept open until the child has ended: the value stays in use here, so neither output file
    // opened in run() can be given the same number.
    CloseHandle(ours);
    EXPECT_EQ(with_prefix(lines, "probe:"), std::vector<std::string>{"closed"});
}

TEST(SpawnFailure, MissingProgramIsAnErrorText) {
    TempDir dir;
    os::SpawnRequest request;
    request.program = dir.path() / L"falta.exe";
    auto spawned = os::spawn(request);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_TRUE(std::regex_match(spawned.error(), std::regex(R"(.*\(os error [0-9]+\))")))
        << spawned.error();
}

TEST(Terminate, EndsTheChildWithTheGivenCode) {
    TempDir dir;
    auto out = os::open_truncate(dir.path() / L"out.txt");
    ASSERT_TRUE(out.has_value());
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    request.arguments = {L"--wait"};
    request.output = &*out;
    request.error = &*out;
    auto spawned = os::spawn(request);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    ASSERT_TRUE(spawned->thread);
    // The child must still be running after 200 ms; otherwise the exit code checked below might
    // not come from terminate.
    EXPECT_EQ(WaitForSingleObject(spawned->process.handle().get(), 200), WAIT_TIMEOUT);
    EXPECT_TRUE(os::terminate(spawned->process, 1));
    EXPECT_EQ(win_test::wait_exit_code(spawned->process.handle().get()), 1u);
    // An empty handle is refused with false.
    EXPECT_FALSE(os::terminate(os::ProcessHandle(), 1));
}

}  // namespace
