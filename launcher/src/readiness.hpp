#pragma once
// Waiting until the local server accepts connections.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "server-contract.hpp"

namespace quillora {

inline constexpr std::chrono::milliseconds SERVER_READY_TIMEOUT{45'000};
inline constexpr std::chrono::milliseconds SERVER_RETRY_DELAY{250};

struct ProbeSettings {
    std::string_view host = SERVER_HOST;
    std::uint16_t port = SERVER_PORT;
    std::chrono::milliseconds timeout = SERVER_READY_TIMEOUT;
    std::chrono::milliseconds retry_delay = SERVER_RETRY_DELAY;
};

// Tries to connect until one attempt that began before the deadline is accepted (true) or the
// deadline has passed (false). Blocks the calling thread; logs nothing.
bool wait_for_server(const ProbeSettings& settings = {});

}  // namespace quillora
