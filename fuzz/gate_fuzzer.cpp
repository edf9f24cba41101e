// libFuzzer target for the navigation gate's question decoding: whatever bytes a peer sends
// after its token, the decoder either waits for more, refuses, or yields a question that lies
// inside the bytes it was given and encodes back to exactly those bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gtk/gate_message.hpp"

namespace gate = shell::gtk::gate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view buffer(reinterpret_cast<const char*>(data), size);
    // As the gate does: questions one after the other until one is incomplete or bad.
    for (;;) {
        gate::Decide decide;
        std::size_t consumed = 0;
        const gate::Decoded decoded = gate::decode_decide(buffer, decide, consumed);
        if (decoded != gate::Decoded::Ok) {
            if (decoded == gate::Decoded::NeedMore && buffer.size() > gate::GATE_HEADER &&
                buffer.size() >= gate::GATE_HEADER + gate::GATE_MAX_BODY) {
                std::abort();  // a whole question's worth of bytes can never be "incomplete"
            }
            return 0;
        }
        if (consumed > buffer.size() || consumed < gate::GATE_HEADER + gate::GATE_FIXED_BODY ||
            decide.address.empty() || decide.address.data() < buffer.data() ||
            decide.address.data() + decide.address.size() > buffer.data() + consumed ||
            decide.address.size() > gate::GATE_MAX_ADDRESS ||
            decide.address.find('\0') != std::string_view::npos) {
            std::abort();
        }
        if (gate::encode_decide(decide.page, decide.deadline_us, decide.address) !=
            buffer.substr(0, consumed)) {
            std::abort();
        }
        buffer.remove_prefix(consumed);
    }
}
