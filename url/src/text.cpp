/*
 * Turns raw bytes into forms the URL code can work with: escapes become bytes, and damaged UTF-8
 * becomes well formed. The functions share no state and report no errors; malformed input is
 * copied through or replaced instead. Decoding can yield arbitrary bytes, so a caller that needs
 * valid text has to repair the decoded result.
 */
#include "text.hpp"

#include <cstddef>

namespace url::detail {

// A single pass that does not rescan its output, so "%2541" gives "%41". A '%' without two hex
// digits after it, as in a final "%4", is copied.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
            is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void append_utf8_repaired(std::string& out, std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // How many continuation bytes follow, and the range the first of
        // them must fall in (which rules out overlong forms, surrogates and
        // values above U+10FFFF).
        std::size_t needed = 0;
        unsigned char lower = 0x80;
        unsigned char upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) {
                lower = 0xA0;
            } else if (lead == 0xED) {
                upper = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) {
                lower = 0x90;
            } else if (lead == 0xF4) {
                upper = 0x8F;
            }
        } else {
            // A stray continuation byte, or an impossible lead such as C0 or F5, is replaced on
            // its own.
            out.append(kReplacement);
            ++i;
            continue;
        }
        // For E2 82 41 the loop accepts 82 and stops at 41; one U+FFFD is written and 41 is read
        // next as 'A'.
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            const auto c = static_cast<unsigned char>(bytes[j]);
            if (c < lower || c > upper) {
                ok = false;
                break;
            }
            // The narrowed range applies to the first continuation byte only.
            lower = 0x80;
            upper = 0xBF;
        }
        if (ok) {
            out.append(bytes.substr(i, j - i));
        } else {
            // The byte that broke the sequence is not consumed: it starts
            // the next round, as the decoder's "prepend to stream" does.
            out.append(kReplacement);
        }
        i = j;
    }
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

}  // namespace url::detail
