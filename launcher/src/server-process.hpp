#pragma once
// The started local server as the application knows it, from its start until the exit
// handler takes it out.

#include <mutex>
#include <optional>

#include <os/process.hpp>

namespace quillora {

// A started child process. It owns its handles; dropping it closes them in field order and
// neither ends nor waits for the process.
struct ServerProcess {
    os::ProcessHandle process_handle;
    os::Handle thread_handle;
    std::optional<os::Handle> input_pipe;
    std::optional<os::Handle> output_pipe;
    std::optional<os::Handle> error_pipe;

    ServerProcess(os::ProcessHandle process, os::Handle thread)
        : process_handle(std::move(process)), thread_handle(std::move(thread)) {}
    ServerProcess(ServerProcess&&) noexcept = default;
    ServerProcess& operator=(ServerProcess&&) noexcept = default;
    ~ServerProcess() {
        // Members would otherwise close in reverse order; the process handle goes first.
        process_handle.reset();
        thread_handle.reset();
        input_pipe.reset();
        output_pipe.reset();
        error_pipe.reset();
    }
};

struct LocalServerState {
    std::mutex lock;
    bool poisoned = false;  // a holder of `lock` failed while holding it
    std::optional<ServerProcess> server;
    std::optional<os::ExitStatus> ended;  // set once the server is found ended; `server` is gone

    explicit LocalServerState(ServerProcess process) : server(std::move(process)) {}
};

}  // namespace quillora
