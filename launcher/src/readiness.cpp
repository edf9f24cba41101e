#include "readiness.hpp"

#include <thread>

#include <os/os.hpp>

namespace quillora {

bool wait_for_server(const ProbeSettings& settings) {
    // The monotonic clock, so a change of the wall-clock time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (os::tcp_connect_once(settings.host, settings.port)) {
            return true;
        }
        std::this_thread::sleep_for(settings.retry_delay);
    }
    return false;
}

}  // namespace quillora
