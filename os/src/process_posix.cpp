#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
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

// posix_spawn's attributes and file actions, destroyed on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (attr_ok_) {
            ::posix_spawnattr_destroy(&attr_);
        }
        if (actions_ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }

    bool ok() const { return attr_ok_ && actions_ok_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

  private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attr_ok_ = false;
    bool actions_ok_ = false;
};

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
        if (!replaced) {
            storage.emplace_back(text);
        }
    }
    for (const auto& [key, value] : request.environment) {
        storage.push_back(key + "=" + value);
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

}  // namespace

std::expected<SpawnedProcess, std::string> spawn(const SpawnRequest& request) {
    // The file actions run in the child before exec, after the chdir, so a relative program
    // name is made absolute against our own working folder first: it names the same file the
    // caller tested.
    std::filesystem::path program = request.program;
    if (program.is_relative() && !request.working_dir.empty()) {
        std::error_code ec;
        program = std::filesystem::absolute(request.program, ec);
        if (ec) {
            return std::unexpected(error_text(ec.value()));
        }
    }

    SpawnSetup setup;
    if (!setup.ok()) {
        return std::unexpected(error_text(ENOMEM));
    }

    int rc = 0;
    auto step = [&rc](int result) {
        if (rc == 0) {
            rc = result;
        }
    };
    if (request.output != nullptr) {
        step(::posix_spawn_file_actions_adddup2(setup.actions(), request.output->get(), 1));
    }
    if (request.error != nullptr) {
        step(::posix_spawn_file_actions_adddup2(setup.actions(), request.error->get(), 2));
    }
    // Whatever descriptor the launcher's own parent or a library left inheritable stays
    // behind: the child gets its three standard streams and nothing else.
    step(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
    if (!request.working_dir.empty()) {
        step(::posix_spawn_file_actions_addchdir_np(setup.actions(), request.working_dir.c_str()));
    }

    // The child starts with a clean signal state, whatever our libraries blocked or ignored.
    // It stays in our process group: a terminal's Ctrl-C or hang-up that ends us without an
    // orderly exit then ends the child too instead of leaving it behind on its port.
    sigset_t empty;
    sigset_t all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    ::sigdelset(&all, SIGKILL);
    ::sigdelset(&all, SIGSTOP);
    step(::posix_spawnattr_setsigmask(setup.attr(), &empty));
    step(::posix_spawnattr_setsigdefault(setup.attr(), &all));
    step(::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (rc != 0) {
        return std::unexpected(error_text(rc));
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

    // glibc starts the child with a vfork-like clone and reports a failed chdir, dup2 or exec
    // as the return value, so a program that cannot run fails here and not in a zombie.
    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                       envp.data());
    if (rc != 0) {
        return std::unexpected(error_text(rc));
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

}  // namespace os
