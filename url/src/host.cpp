/*
 * Turns the host text of a URL into its serialized form or an error. parse_host picks the route: a
 * leading '[' goes to the IPv6 parser and serializer, a non-special scheme gets an opaque host,
 * and the rest is percent-decoded, passed through domain_to_ascii and checked for forbidden
 * characters. Only then is the last label examined, and a numeric one sends the whole name to the
 * IPv4 parser. The helpers share no state; each takes a view and returns a value or a ParseError,
 * so the order of steps lives in parse_host alone.
 */
#include "host.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "text.hpp"

namespace url::detail {
namespace {

std::unexpected<ParseError> fail(std::string message) {
    return std::unexpected(ParseError{std::move(message)});
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than the opaque-host set: it adds the remaining control bytes, DEL and '%'. A '%' is
// acceptable in an opaque host, which keeps its escapes, but a domain has already been decoded by
// the time this runs. The cast to unsigned keeps bytes above 0x7f from comparing as negative and
// passing for controls.
bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte <= 0x1f || c == '%' || byte == 0x7f;
}

// ---- IPv6 ------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets and fills eight 16-bit pieces from left to right. `piece` is
// the next slot to write, and `compress` remembers the slot just after a "::", so that the pieces
// behind it can be moved to the end once their number is known.
std::expected<Ipv6, ParseError> parse_ipv6(std::string_view in) {
    // Must start zeroed: slots skipped by "::" are never written, and the IPv4 part accumulates
    // into its slots.
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Returns -1 past the end, which no real byte can equal, so lookahead needs no separate bounds
    // check and an embedded NUL is not mistaken for the end.
    const auto at = [&](std::size_t i) -> int {
        return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
    };

    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return fail("IPv6 address starts with a single colon");
        }
        p += 2;
        // The "::" itself takes up one zero piece, so it stands for at least one.
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return fail("IPv6 address has too many pieces");
        }
        // A colon here is the second of a pair, since the first was consumed after the preceding
        // piece.
        if (at(p) == ':') {
            if (compress) {
                return fail("IPv6 address has more than one '::'");
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        // Reads at most four hex digits, so the value fits 16 bits. A fifth digit is left in place
        // and rejected below as an invalid code point.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < in.size() && is_ascii_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return fail("IPv6 address has an empty IPv4 part");
            }
            // The digits just read as hex were really the first decimal number, so step back and
            // read them again.
            p -= length;
            // The IPv4 part fills two pieces, so it can start no later than piece 6.
            if (piece > 6) {
                return fail("IPv6 address has no room for its IPv4 part");
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail("IPv6 address has a malformed IPv4 part");
                    }
                }
                if (p >= in.size() || !is_ascii_digit(in[p])) {
                    return fail("IPv6 address has a malformed IPv4 part");
                }
                while (p < in.size() && is_ascii_digit(in[p])) {
                    const auto digit = static_cast<unsigned>(in[p] - '0');
                    // Left unset until a digit is seen, which separates "no digits yet" from a
                    // value of 0; a digit following a 0 is a leading zero and is refused.
                    if (!v4_piece) {
                        v4_piece = digit;
                    } else if (*v4_piece == 0) {
                        return fail("IPv6 address has a leading zero in its IPv4 part");
                    } else {
                        *v4_piece = *v4_piece * 10 + digit;
                    }
                    if (*v4_piece > 255) {
                        return fail("IPv6 address has an IPv4 part above 255");
                    }
                    ++p;
                }
                // Two numbers share one piece, high byte first: 192 then 168 gives 0xc0 * 0x100 +
                // 0xa8 = 0xc0a8. The slot index advances after the second and fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return fail("IPv6 address has a short IPv4 part");
            }
            // The IPv4 part runs to the end of the input, so nothing is left for the outer loop.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon is an error, while a trailing "::" passes because its second
            // colon is still unread here.
            if (at(p) == -1) {
                return fail("IPv6 address ends with a colon");
            }
        } else if (at(p) != -1) {
            return fail("IPv6 address has an invalid code point");
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
        // "1::2", piece is 3 and compress is 2, so one swap exchanges slots 2 and 7, giving
        // 1:0:0:0:0:0:0:2. With no "::", all eight pieces must have been written.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail("IPv6 address has too few pieces");
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means a lone zero piece is not compressed, and the strict comparison below
    // keeps the earlier of two equal runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (compress == i) {
            // Past the first piece, the previous one has already written its colon, so a single
            // colon completes the "::". The rest of the run is then skipped through ignore_zero.
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (v >> shift) & 0xf;
            // Drops leading zeros but keeps the last nibble, so a zero piece prints as "0".
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

// ---- IPv4 ------------------------------------------------------------------

// Parses one dotted part: decimal, octal with a leading 0, or hex with 0x.
// Values that do not fit 32 bits saturate, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
        radix = 16;
        // "0x" with nothing after it leaves an empty rest and yields 0.
        in.remove_prefix(2);
    } else if (in.size() >= 2 && in[0] == '0') {
        radix = 8;
        in.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : in) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        // Clamping after each digit keeps the next multiplication far from 64-bit overflow,
        // however long the input. The clamped value 2^32 equals the largest limit used in
        // parse_ipv4, so it is refused there even as the only part.
        if (value > 0xFFFFFFFFull) {
            value = 0x100000000ull;
        }
    }
    return value;
}

// Whether the last label is a number, which makes the whole host an IPv4
// address (or an error) rather than a domain.
bool ends_in_a_number(std::string_view domain) {
    std::string_view rest = domain;
    if (!rest.empty() && rest.back() == '.') {
        if (rest.size() == 1) {
            return false;
        }
        rest.remove_suffix(1);
    }
    const std::size_t dot = rest.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    // All-digit labels count even when they are not valid numbers: "09" is bad octal, yet it must
    // lead to an IPv4 error instead of being accepted as a domain.
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) {
            all_digits = all_digits && is_ascii_digit(c);
        }
        if (all_digits) {
            return true;
        }
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, with the last filling all the bytes the earlier ones leave. "127.1"
// has a limit of 2^24 for its last part and becomes 1 + (127 << 24), written as 127.0.0.1.
std::expected<std::string, ParseError> parse_ipv4(std::string_view in) {
    // A single trailing dot is allowed.
    if (in.size() > 1 && in.back() == '.') {
        in.remove_suffix(1);
    }
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        // Checked before storing, so a fifth part cannot write past the array. Empty parts, as in
        // "1..2", are stored and fail later as non-numeric.
        if (count == parts.size()) {
            return fail("IPv4 address has more than four parts");
        }
        const std::size_t dot = in.find('.', start);
        parts[count++] = in.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto n = parse_ipv4_number(parts[i]);
        if (!n) {
            return fail("IPv4 address has a non-numeric part");
        }
        numbers[i] = *n;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return fail("IPv4 address has a part above 255");
        }
    }
    // The last part may span 5 - count bytes: below 2^32 when alone, below 256 when it is the
    // fourth.
    const std::uint64_t limit = 1ull << (8 * (5 - count));
    if (numbers[count - 1] >= limit) {
        return fail("IPv4 address is out of range");
    }
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

// ---- opaque hosts ------------------------------------------------------------

std::expected<std::string, ParseError> parse_opaque_host(std::string_view in) {
    for (char c : in) {
        if (is_forbidden_host_code_point(c)) {
            return fail("host contains a forbidden code point");
        }
    }
    std::string out;
    out.reserve(in.size());
    append_encoded(out, in, kC0Control);
    return out;
}

}  // namespace

// An empty host is an error for a special scheme, because domain_to_ascii refuses an empty domain,
// but is allowed for other schemes.
std::expected<std::string, ParseError> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return fail("IPv6 address is missing its closing bracket");
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        return serialize_ipv6(*address);
    }
    if (!special) {
        return parse_opaque_host(input);
    }
    // Percent-decoding may produce bytes that are not UTF-8; they turn into
    // U+FFFD, which domain to ASCII rejects.
    std::string decoded;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        if (!is_ascii(decoded)) {
            std::string repaired;
            repaired.reserve(decoded.size());
            append_utf8_repaired(repaired, decoded);
            decoded = std::move(repaired);
        }
        // `input` now views `decoded`, which is why that string is declared outside this block: it
        // has to outlive the call below.
        input = decoded;
    }
    auto ascii = domain_to_ascii(input, false);
    if (!ascii) {
        return ascii;
    }
    // Runs on the converted name, so characters that were hidden behind escapes are caught too:
    // "a%2Fb" decodes to "a/b" and fails here.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) {
            return fail("domain contains a forbidden code point");
        }
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

}  // namespace url::detail
