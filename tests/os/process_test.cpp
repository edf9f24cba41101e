/*
 * Starts real child processes through os::spawn and checks what reaches them, how failed starts
 * are reported, and what os::terminate and ProcessHandle do to a running child. The fixture's
 * tests run a reporting program with its output in a scratch file, reap it, and parse that file
 * into a Report to hold against the request. Tests that need a child to stay alive start
 * /bin/sleep instead and see to it that it is dead and reaped before they finish. That matters
 * across tests: one of them asks waitpid for any child at all and expects none, so a leftover
 * would fail it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <os/os.hpp>
#include <os/process.hpp>

#include "test-support.hpp"

namespace {

using test_support::parse_report;
using test_support::read_file;
using test_support::reap;
using test_support::Report;
using test_support::TempDir;

// The macro must be defined when this file is compiled. The tests compare the child's argv[0] with
// this exact spelling.
const std::filesystem::path CHILD_REPORT = QUILLORA_CHILD_REPORT;

class SpawnTest : public ::testing::Test {
  protected:
    // Runs the request with standard output and error in two files, waits for the child and
    // returns its report; the error stream's content goes to `stderr_text`.
    Report run(os::SpawnRequest request, std::string* stderr_text = nullptr) {
        auto out = os::open_truncate(dir.path() / "out.txt");
        auto err = os::open_truncate(dir.path() / "err.txt");
        EXPECT_TRUE(out && err);
        // The request is a copy, so these pointers to local files never reach the caller's own
        // request.
        request.output = &*out;
        request.error = &*err;
        auto spawned = os::spawn(request);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        // A fatal ASSERT_ returns nothing and so cannot be used in a function that returns a
        // Report. The failure is recorded above and the caller gets an empty report.
        if (!spawned) {
            return {};
        }
        // Reaping comes before either file is read: only once the child has ended is its output
        // sure to be complete.
        const int status = reap(spawned->process.pid());
        // The child returns 2 when it cannot list its descriptors, so a zero exit also vouches for
        // the fd lines. The number printed is the raw wait status: an exit code of 2 shows as 512.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (stderr_text != nullptr) {
            *stderr_text = read_file(dir.path() / "err.txt");
        }
        return parse_report(read_file(dir.path() / "out.txt"));
    }

    TempDir dir;
};

TEST_F(SpawnTest, ChildGetsArgumentsWorkingFolderAndStreamsAsAsked) {
    const std::filesystem::path work = dir.path() / "Cajón Principal";
    std::filesystem::create_directories(work);
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    // With argv[0] these make the four arguments expected below. The script need not exist, as the
    // child only echoes its path; the blank and the accent in the folder and the empty argument
    // must arrive unsplit and undropped.
    request.arguments = {work / "index.js", "", "--stderr"};
    request.working_dir = work;
    std::string err;
    const Report report = run(request, &err);

    ASSERT_EQ(report.args.size(), 4u);
    EXPECT_EQ(report.args[0], CHILD_REPORT.string());
    EXPECT_EQ(report.args[1], (work / "index.js").string());
    EXPECT_EQ(report.args[2], "");
    EXPECT_EQ(report.cwd, work.string());
    EXPECT_EQ(err, "on-stderr\n");
    // The child reads these targets with readlink, which gives resolved paths, so the comparison
    // needs a scratch folder whose path has no symbolic link in it.
    ASSERT_TRUE(report.fds.contains(1) && report.fds.contains(2));
    EXPECT_EQ(report.fds.at(1), (dir.path() / "out.txt").string());
    EXPECT_EQ(report.fds.at(2), (dir.path() / "err.txt").string());
}

TEST_F(SpawnTest, EnvironmentIsInheritedWithTheListedVariablesReplacedOrAdded) {
    ::setenv("QUILLORA_TEST_INHERITED", "kept as is", 1);
    ::setenv("QUILLORA_TEST_REPLACED", "old value", 1);
    ::setenv("quillora_test_replaced", "other case", 1);
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    request.environment = {{"QUILLORA_TEST_REPLACED", "new value"},
                           {"QUILLORA_TEST_ADDED", "with = sign"}};
    const Report report = run(request);
    ::unsetenv("QUILLORA_TEST_INHERITED");
    ::unsetenv("QUILLORA_TEST_REPLACED");
    ::unsetenv("quillora_test_replaced");

    EXPECT_EQ(report.env.at("QUILLORA_TEST_INHERITED"), "kept as is");
    EXPECT_EQ(report.env.at("QUILLORA_TEST_REPLACED"), "new value");
    EXPECT_EQ(report.env.at("QUILLORA_TEST_ADDED"), "with = sign");
    // Names are case-sensitive on this system: a differently spelled variable is another one.
    EXPECT_EQ(report.env.at("quillora_test_replaced"), "other case");
    EXPECT_EQ(report.env.at("PATH"), std::getenv("PATH"));
}

TEST_F(SpawnTest, VariablesSetForOurOwnLibrariesStayOutOfTheChild) {
    // One the program was given, one set here: the first is passed on as given, the second
    // is this process's alone, unless the request names it.
    ::setenv("QUILLORA_TEST_GIVEN_SWITCH", "given", 1);
    os::set_env_for_own_libraries("QUILLORA_TEST_GIVEN_SWITCH", "ours");
    os::set_env_for_own_libraries("QUILLORA_TEST_OWN_SWITCH", "1");
    os::set_env_for_own_libraries("QUILLORA_TEST_OWN_NAMED", "1");
    // A value already in the environment wins: the call asked for "ours", but "given" was there
    // first.
    EXPECT_STREQ(std::getenv("QUILLORA_TEST_GIVEN_SWITCH"), "given");
    EXPECT_STREQ(std::getenv("QUILLORA_TEST_OWN_SWITCH"), "1");
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    request.environment = {{"QUILLORA_TEST_OWN_NAMED", "asked for"}};
    const Report report = run(request);
    EXPECT_EQ(report.env.at("QUILLORA_TEST_GIVEN_SWITCH"), "given");
    EXPECT_FALSE(report.env.contains("QUILLORA_TEST_OWN_SWITCH"));
    EXPECT_EQ(report.env.at("QUILLORA_TEST_OWN_NAMED"), "asked for");
}

TEST_F(SpawnTest, OnlyTheThreeStandardDescriptorsReachTheChild) {
    // One descriptor opened the careless way, as a library or our own parent might leave it.
    const int leaked = ::open((dir.path() / "leak").c_str(), O_WRONLY | O_CREAT, 0644);
    // A number below 3 would mean one of our own standard streams was closed, and the leak would
    // then hide among the three descriptors expected.
    ASSERT_GE(leaked, 3);
    auto cloexec = os::open_append(dir.path() / "ours.log");
    ASSERT_TRUE(cloexec);
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    const Report report = run(request);
    ::close(leaked);

    // The child leaves out the descriptor it lists the folder with, so nothing beyond 0, 1 and 2
    // has an excuse to appear.
    std::set<int> fds;
    for (const auto& [fd, target] : report.fds) {
        fds.insert(fd);
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    // Standard input is ours, unchanged.
    char own_stdin[4096] = {};
    // readlink adds no terminating zero; the zeroed buffer and the byte held back provide it.
    ASSERT_GE(::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1), 0);
    EXPECT_EQ(report.fds.at(0), own_stdin);
}

TEST_F(SpawnTest, ChildStartsWithDefaultSignalsInOurProcessGroup) {
    // Blocked and ignored signals both survive an exec, unlike handlers. One signal is put in each
    // state here, so a child started without a reset would show them.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    // The struct keyword is needed because sigaction is also a function's name; the braces zero
    // the flags and the mask.
    struct sigaction ignore {
    }, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_action), 0);

    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    const Report report = run(request);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::sigaction(SIGUSR2, &old_action, nullptr);

    // The standard signals 1 to 31; glibc itself keeps its two internal real-time signals
    // ignored in every child it spawns.
    const auto standard = [](const std::string& hex) {
        // Signal n is bit n - 1, so the low 31 bits cover 1 to 31. SIGUSR1, 10 on x86, would show
        // as 200 in hexadecimal.
        return std::stoull(hex, nullptr, 16) & 0x7FFFFFFFull;
    };
    EXPECT_EQ(standard(report.sigblk), 0u) << report.sigblk;
    EXPECT_EQ(standard(report.sigign), 0u) << report.sigign;
    EXPECT_EQ(report.pgid, std::to_string(::getpgrp()));
    EXPECT_EQ(report.pdeathsig, "0");  // not tied to us unless asked
}

TEST_F(SpawnTest, ChildAskedToEndWithUsGetsSigkillAsItsDeathSignal) {
    os::SpawnRequest request;
    request.program = CHILD_REPORT;
    request.end_with_parent = true;
    // The calling thread waits inside run() until the child has ended, so the tie cannot fire
    // before the report is written.
    EXPECT_EQ(run(request).pdeathsig, std::to_string(SIGKILL));
}

// The tie follows the thread that called spawn: the tied child dies when that thread ends,
// while this process lives on; an untied sibling started by the same thread keeps running.
TEST(Spawn, TiedChildEndsWithTheThreadThatStartedIt) {
    int tied = 0;
    int untied = 0;
    std::thread starter([&] {
        for (const bool tie : {true, false}) {
            os::SpawnRequest request;
            request.program = "/bin/sleep";
            request.arguments = {"20"};
            request.end_with_parent = tie;
            auto spawned = os::spawn(request);
            ASSERT_TRUE(spawned) << spawned.error();
            (tie ? tied : untied) = spawned->process.pid();
        }
    });
    starter.join();
    // An ASSERT_ in the thread leaves only the lambda, so a failed spawn shows here as a pid still
    // 0. Without this check, kill() would be given 0, which means our whole process group.
    ASSERT_GT(tied, 0);
    ASSERT_GT(untied, 0);

    const int status = reap(tied);  // twenty seconds and a normal exit if the tie did not hold
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // With WNOHANG, 0 means the child exists and has not ended. It is asked after the tied child's
    // death, when the starting thread is long gone.
    EXPECT_EQ(::waitpid(untied, nullptr, WNOHANG), 0);  // still running
    ::kill(untied, SIGKILL);
    reap(untied);
}

TEST_F(SpawnTest, RelativeProgramIsFoundFromOurWorkingFolderNotTheChilds) {
    const std::filesystem::path relative =
        std::filesystem::relative(CHILD_REPORT, std::filesystem::current_path());
    ASSERT_TRUE(relative.is_relative());
    os::SpawnRequest request;
    request.program = relative;
    request.working_dir = dir.path();
    const Report report = run(request);
    EXPECT_EQ(report.cwd, dir.path().string());
    ASSERT_FALSE(report.args.empty());
    // absolute() puts our working folder in front and keeps any ".." parts, and paths compare by
    // spelling, so argv[0] must be that joined path.
    EXPECT_EQ(std::filesystem::path(report.args[0]), std::filesystem::absolute(relative));
}

TEST(Spawn, FailuresComeBackAsErrorTextsAndStartNothing) {
    TempDir dir;
    const auto not_executable = dir.path() / "plain.txt";
    test_support::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        std::filesystem::path program;
        std::filesystem::path working_dir;
        int code;
    };
    // Without an execute bit even root gets EACCES, and so does executing a folder. The last case
    // has a good program, so its ENOENT can come only from the working folder.
    const Case cases[] = {
        {dir.path() / "missing", {}, ENOENT},
        {not_executable, {}, EACCES},
        {dir.path(), {}, EACCES},
        {CHILD_REPORT, dir.path() / "no-such-folder", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.string() + " in " + c.working_dir.string());
        os::SpawnRequest request;
        request.program = c.program;
        request.working_dir = c.working_dir;
        auto spawned = os::spawn(request);
        ASSERT_FALSE(spawned.has_value());
        EXPECT_EQ(spawned.error(), os::error_text(c.code));
    }
    // No child was left behind to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // waitpid would give 0 for a child still running and a pid for one that had ended; -1 with
    // ECHILD means there is none of either kind.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Terminate, KillsTheChildAtOnceWithoutWaitingForIt) {
    os::SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"30"};
    auto spawned = os::spawn(request);
    ASSERT_TRUE(spawned) << spawned.error();
    ASSERT_TRUE(spawned->process);
    const int pid = spawned->process.pid();
    EXPECT_EQ(spawned->process.id(), pid);
    EXPECT_FALSE(spawned->thread);

    EXPECT_TRUE(os::terminate(spawned->process, 1));
    // Still unreaped: terminate did not wait.
    EXPECT_EQ(::kill(pid, 0), 0);
    const int status = reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The 1 passed to terminate leaves no trace here: a child ended by a signal has no exit code.
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(Terminate, EmptyHandleTerminatesNothing) {
    // An empty handle's id is 0, and kill() with pid 0 signals the caller's whole process group,
    // so the refusal has to come before any signal is sent.
    EXPECT_FALSE(os::terminate(os::ProcessHandle(), 1));
}

TEST(ProcessHandle, MovingAndResettingLeaveNoSecondOwner) {
    os::SpawnRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"30"};
    auto spawned = os::spawn(request);
    ASSERT_TRUE(spawned) << spawned.error();
    const int pid = spawned->process.pid();
    if (!spawned->process.pidfd()) {
        ADD_FAILURE() << "pidfd_open is unavailable on this kernel";
    }
    const int pidfd = spawned->process.pidfd().get();

    os::ProcessHandle moved = std::move(spawned->process);
    // The moved-from handle is used on purpose: it must read as empty, so that only one handle can
    // ever close the pidfd.
    EXPECT_FALSE(spawned->process);
    EXPECT_EQ(spawned->process.id(), 0);
    EXPECT_FALSE(os::terminate(spawned->process, 1));
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(moved.pidfd().get(), pidfd);

    // Letting go closes the pidfd but leaves the child alone.
    const int child = moved.pid();
    moved.reset();
    EXPECT_FALSE(moved);
    // -1 means the number is no longer open. It is checked straight after reset(), since a
    // descriptor opened in between could be given the same number.
    EXPECT_EQ(::fcntl(pidfd, F_GETFD), -1);
    EXPECT_EQ(::kill(child, 0), 0);
    ::kill(child, SIGKILL);
    // No handle refers to the child any more, so the pid saved before reset() is what is left to
    // kill and reap it by.
    reap(child);
}

}  // namespace
