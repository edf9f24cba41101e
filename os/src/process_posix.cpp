#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <os/process.hpp>

extern char** environ;

namespace os {

ProcessHandle::operator bool() const {
    return pid_ > 0;
}

std::int64_t ProcessHandle::id() const {
    return pid_;
}

void ProcessHandle::reset() {
    // Letting go only: the child is neither signalled nor reaped.
    pidfd_.reset();
    pid_ = 0;
}

namespace {

// The inherited environment with every variable of the request replaced or added. The strings
// live in `storage`; the returned pointers stay valid while it does.
std::vector<char*> child_environment(const SpawnRequest& request,
                                     std::vector<std::string>& storage) {
    storage.clear();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : request.environment) {
            // Names are case-sensitive here, unlike on Windows.
            replaced = replaced || name == key;
        }
        // Set for this process's libraries only: the child gets what the program was given.
        for (const std::string& own : own_library_variables()) {
            replaced = replaced || name == own;
        }
        if (!replaced) {
            storage.emplace_back(text);
        }
    }
    for (const auto& [key, value] : request.environment) {
        storage.push_back(key + "=" + value.native());
    }
    std::vector<char*> pointers;
    pointers.reserve(storage.size() + 1);
    for (auto& text : storage) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Handle open_pidfd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    // Always close-on-exec. Kernels before 5.3 answer ENOSYS and the pid alone identifies
    // the child; it stays valid because nobody reaps it.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return Handle(static_cast<int>(fd));
    }
#endif
    return Handle();
}

// Everything the child does between the fork and the exec, prepared beforehand: in a copy of
// a process with other threads only async-signal-safe calls are allowed, so no allocation.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;  // nullptr: stay in ours
    int output = -1;                    // becomes descriptor 1; -1: ours stays
    int error = -1;                     // becomes descriptor 2; -1: ours stays
    int report = -1;                    // close-on-exec pipe: the errno of a failed step
    pid_t parent = 0;
    bool end_with_parent = false;
    unsigned fd_limit = 0;  // where closing descriptors one by one stops, without close_range
};

// Closes the descriptors from `low` to `high`, both included.
void close_between(unsigned low, unsigned high, unsigned fd_limit) {
    if (low > high || ::close_range(low, high, 0) == 0) {
        return;
    }
    // Kernels before 5.9 have no close_range.
    for (unsigned fd = low; fd <= high && fd < fd_limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

// Makes `fd` the child's descriptor `target`, inheritable across exec.
bool install(int fd, int target) {
    if (fd == target) {
        // dup2 onto itself would keep a close-on-exec flag.
        return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
}

// Tells the parent which errno ended the child's preparation, and ends the child.
[[noreturn]] void report_failure(int report, int code) {
    ssize_t written;
    do {
        written = ::write(report, &code, sizeof code);
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    if (plan.end_with_parent) {
        // Killed when the thread that forked us ends, whatever way it ends. If it ended before
        // the tie was made, nobody is left to tie to.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            report_failure(plan.report, errno);
        }
        if (::getppid() != plan.parent) {
            ::_exit(127);
        }
    }

    // A clean signal state, whatever our libraries blocked or ignored. The child stays in our
    // process group: a terminal's Ctrl-C or hang-up that ends us without an orderly exit then
    // ends the child too.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            (void)::sigaction(number, &default_action, nullptr);  // the C library's own refuse
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.output >= 0 && !install(plan.output, 1)) {
        report_failure(plan.report, errno);
    }
    if (plan.error >= 0 && !install(plan.error, 2)) {
        report_failure(plan.report, errno);
    }
    // Whatever descriptor the launcher's own parent or a library left inheritable stays
    // behind: the child gets its three standard streams and nothing else. The report pipe
    // closes itself at the exec.
    const auto report = static_cast<unsigned>(plan.report);
    close_between(3, report - 1, plan.fd_limit);
    close_between(report + 1, ~0U, plan.fd_limit);

    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
        report_failure(plan.report, errno);
    }
    ::execve(plan.program, plan.argv, plan.envp);
    report_failure(plan.report, errno);
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so that setting up the
// child's standard streams can never overwrite it.
std::expected<std::pair<Handle, Handle>, std::string> report_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_error_text());
    }
    Handle ends[2] = {Handle(fds[0]), Handle(fds[1])};
    for (Handle& end : ends) {
        if (end.get() < 3) {
            const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                return std::unexpected(last_error_text());
            }
            end = Handle(moved);
        }
    }
    return std::pair(std::move(ends[0]), std::move(ends[1]));
}

}  // namespace

std::expected<SpawnedProcess, std::string> spawn(const SpawnRequest& request) {
    // The child changes folder before the exec, so a relative program name is made absolute
    // against our own working folder first: it names the same file the caller tested.
    std::filesystem::path program = request.program;
    if (program.is_relative() && !request.working_dir.empty()) {
        std::error_code ec;
        program = std::filesystem::absolute(request.program, ec);
        if (ec) {
            return std::unexpected(error_text(ec.value()));
        }
    }

    std::vector<std::string> argument_storage;
    argument_storage.reserve(request.arguments.size() + 1);
    argument_storage.push_back(program.native());
    for (const auto& argument : request.arguments) {
        argument_storage.push_back(argument.native());
    }
    std::vector<char*> argv;
    for (auto& argument : argument_storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment_storage;
    std::vector<char*> envp = child_environment(request, environment_storage);

    auto pipe = report_pipe();
    if (!pipe) {
        return std::unexpected(pipe.error());
    }
    auto& [report_read, report_write] = *pipe;

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = request.working_dir.empty() ? nullptr : request.working_dir.c_str();
    plan.output = request.output != nullptr ? request.output->get() : -1;
    plan.error = request.error != nullptr ? request.error->get() : -1;
    plan.report = report_write.get();
    plan.parent = ::getpid();
    plan.end_with_parent = request.end_with_parent;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.fd_limit = open_max > 0 && open_max < 65536 ? static_cast<unsigned>(open_max) : 65536;

    // _Fork runs no fork handlers: the child only prepares the exec and never touches the
    // state those handlers would repair.
    const pid_t pid = ::_Fork();
    if (pid < 0) {
        return std::unexpected(last_error_text());
    }
    if (pid == 0) {
        run_child(plan);
    }
    report_write.reset();

    // The exec closes the pipe: end of file means the program runs. Otherwise the child
    // reports the errno of the step that failed and ends, and we reap it, so a program that
    // cannot run fails here and does not leave a zombie behind.
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error_text(got == sizeof code ? code : EIO));
    }
    return SpawnedProcess{ProcessHandle(pid, open_pidfd(pid)), Handle()};
}

bool terminate(const ProcessHandle& process, unsigned /*exit_code*/) {
    if (!process) {
        return false;
    }
#ifdef SYS_pidfd_send_signal
    if (process.pidfd()) {
        if (::syscall(SYS_pidfd_send_signal, process.pidfd().get(), SIGKILL, nullptr, 0) == 0) {
            return true;
        }
        if (errno != ENOSYS) {
            return false;
        }
    }
#endif
    // Safe without a pidfd: the child is ours and unreaped, so its pid cannot have been
    // handed to another process.
    return ::kill(process.pid(), SIGKILL) == 0;
}

std::expected<std::optional<ExitStatus>, std::string> poll_exit(const ProcessHandle& process) {
    if (!process) {
        return std::unexpected(std::string("no hay proceso"));
    }
    siginfo_t info{};
    // By pid: the child is ours and unreaped until this call reaps it.
    if (::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG) != 0) {
        return std::unexpected(error_text(errno));
    }
    if (info.si_pid == 0) {
        return std::nullopt;  // still running
    }
    const bool by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return ExitStatus{info.si_status, by_signal};
}

}  // namespace os
