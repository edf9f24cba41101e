// Byte-level helpers shared by the URL parser and the host parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace url::detail {

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_alnum(char c) {
    return is_ascii_digit(c) || is_ascii_alpha(c);
}
inline bool is_ascii_hex(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline int hex_value(char c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return to_lower(c) - 'a' + 10;
}

// A set of ASCII bytes that must be written as %XX. Bytes of 0x80 and above
// are always percent-encoded, whatever the set.
class EncodeSet {
  public:
    constexpr bool contains(unsigned char c) const { return c >= 0x80 || bits_[c]; }

    constexpr EncodeSet with(std::string_view extra) const {
        EncodeSet out = *this;
        for (char c : extra) {
            out.bits_[static_cast<unsigned char>(c)] = true;
        }
        return out;
    }

    static constexpr EncodeSet c0_control() {
        EncodeSet s;
        for (int c = 0; c < 0x20; ++c) {
            s.bits_[c] = true;
        }
        s.bits_[0x7f] = true;
        return s;
    }

  private:
    std::array<bool, 128> bits_{};
};

inline constexpr EncodeSet kC0Control = EncodeSet::c0_control();
inline constexpr EncodeSet kFragment = kC0Control.with(" \"<>`");
inline constexpr EncodeSet kQuery = kC0Control.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuery = kQuery.with("'");
inline constexpr EncodeSet kPath = kQuery.with("?^`{}");
inline constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]|");

// Appends `c` to `out`, as %XX when `set` contains it.
inline void append_encoded(std::string& out, char c, const EncodeSet& set) {
    const auto byte = static_cast<unsigned char>(c);
    if (!set.contains(byte)) {
        out.push_back(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
    for (char c : text) {
        append_encoded(out, c, set);
    }
}

// Replaces every %XX (two hex digits) by its byte; other '%' stay as they are.
std::string percent_decode(std::string_view text);

// Appends `bytes` to `out` as well-formed UTF-8: each maximal ill-formed
// subsequence becomes U+FFFD, as the Encoding Standard's decoder does.
void append_utf8_repaired(std::string& out, std::string_view bytes);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

}  // namespace url::detail
