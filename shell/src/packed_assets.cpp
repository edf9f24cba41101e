/*
 * Looks up a stored file by key and decompresses it with Brotli into a fresh vector on each call.
 * A missing key, a decoder that cannot be created and a bad stream all give an empty optional.
 */
#include <brotli/decode.h>

#include <shell/config.hpp>

namespace shell {

std::optional<std::vector<std::uint8_t>> PackedAssets::find(std::string_view key) const {
    auto it = files_.find(key);
    if (it == files_.end()) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> stored = it->second;

    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t chunk[4096];
        std::uint8_t* next_out = chunk;
        std::size_t avail_out = sizeof chunk;
        // The whole input is offered at once, so a request for more input means a truncated stream
        // and ends the loop.
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                               nullptr);
        // The decoder moves next_out past what it wrote, so only that part is kept.
        out.insert(out.end(), chunk, next_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early or is corrupt is no file at all.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::nullopt;
    }
    return out;
}

}  // namespace shell
