#pragma once
// Starting and ending child processes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <os/os.hpp>

namespace os {

// An owned reference to a started child. Releasing it neither ends nor waits for the child.
class ProcessHandle {
  public:
    ProcessHandle() = default;
#ifdef _WIN32
    explicit ProcessHandle(Handle handle) : handle_(std::move(handle)) {}
#else
    ProcessHandle(int pid, Handle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
#endif
#ifdef _WIN32
    ProcessHandle(ProcessHandle&& other) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept = default;
#else
    // A moved-from handle is empty: it must not still name the child by its pid.
    ProcessHandle(ProcessHandle&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)) {}
    ProcessHandle& operator=(ProcessHandle&& other) noexcept {
        if (this != &other) {
            pid_ = std::exchange(other.pid_, 0);
            pidfd_ = std::move(other.pidfd_);
        }
        return *this;
    }
#endif

    explicit operator bool() const;
    // The system's process id (for logs and tests); 0 when empty.
    std::int64_t id() const;
    void reset();

#ifdef _WIN32
    const Handle& handle() const {
        return handle_;
    }
#else
    int pid() const {
        return pid_;
    }
    const Handle& pidfd() const {
        return pidfd_;
    }
#endif

  private:
#ifdef _WIN32
    Handle handle_;
#else
    int pid_ = 0;
    Handle pidfd_;
#endif
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::filesystem::path> arguments;  // after the program's own name
    std::filesystem::path working_dir;
    // Set in the child's environment, replacing inherited variables of the same name
    // (compared without regard to case on Windows). Values are native strings (a path's own
    // bytes or UTF-16 units), so a folder's name reaches the child exactly as the system has it.
    std::vector<std::pair<std::string, std::filesystem::path>> environment;
    // Standard output and error of the child; standard input stays the parent's.
    const Handle* output = nullptr;
    const Handle* error = nullptr;
    // Linux: the system kills the child (SIGKILL) as soon as the thread that called spawn ends,
    // however it ends (a crash, a kill, the display going away). That is the thread, not the
    // process: ask for it only from a thread that lasts as long as the process, such as the
    // main thread. Where the system offers no such tie, the child is started without it.
    bool end_with_parent = false;
};

struct SpawnedProcess {
    ProcessHandle process;
    Handle thread;  // the primary thread where the system has one; empty on POSIX
};

std::expected<SpawnedProcess, std::string> spawn(const SpawnRequest& request);

// Ends the process at once, giving it no chance to clean up. `exit_code` is used where the
// system lets the caller choose it; elsewhere the child dies of SIGKILL. Never waits.
bool terminate(const ProcessHandle& process, unsigned exit_code);

// How a child ended: its exit code, or on POSIX the signal that killed it.
struct ExitStatus {
    int code = 0;         // the exit code, or the signal's number when `signal`
    bool signal = false;  // POSIX: killed by a signal
};

// Whether the child has ended, without waiting: its status once it has, none while it runs.
// On POSIX an ended child is reaped here, so its pid may go to another process: the handle
// must not be used to end anything afterwards.
std::expected<std::optional<ExitStatus>, std::string> poll_exit(const ProcessHandle& process);

// What the system appends to the file name of a program: ".exe" on Windows, nothing here.
#ifdef _WIN32
inline constexpr std::string_view EXECUTABLE_SUFFIX = ".exe";
#else
inline constexpr std::string_view EXECUTABLE_SUFFIX = "";
#endif

}  // namespace os
