/*
 * Decides by host and port together, so another program on a loopback port gets no progress line.
 */
#include "loading.hpp"

#include "navigation.hpp"
#include "server-contract.hpp"

namespace quillora {

std::optional<std::chrono::milliseconds> progress_line_delay(const url::Url& target) {
    if (is_local_page(target) && target.port() == SERVER_PORT) {
        return PROGRESS_LINE_DELAY;
    }
    return std::nullopt;
}

}  // namespace quillora
