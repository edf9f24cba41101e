/*
 * Turns native strings that may be malformed into UTF-8 that can go into a message. path_text
 * passes a path's native string to the native_text overload for its character type. Bytes then go
 * through utf8_repaired, which copies valid sequences and replaces bad ones; wide strings reach
 * from_utf16, which joins surrogate pairs and encodes through append_utf8. Malformed input is not
 * reported to the caller: it only shows as U+FFFD in the result.
 */
#include "text.hpp"

namespace quillora {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Does no checking of its own: the caller must keep out surrogates and values above 0x10FFFF. For
// example 0xF3 takes the two-byte branch and gives C3 B3.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string from_utf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) {
            const char16_t next = units[i + 1];
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // Reached by a low half with no high half before it, and by a high half at the end or
        // before anything but a low half. Only this unit is consumed, so D800 0041 gives U+FFFD
        // and then "A".
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.append(REPLACEMENT);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::string utf8_repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t needed = 0;
        // Range allowed for the next continuation byte; some lead bytes narrow it for the first
        // one.
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            // After E0, a byte below A0 would be an overlong form; after ED, one above 9F would
            // encode a surrogate.
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            // After F0, a byte below 90 would be overlong; after F4, one above 8F would pass
            // U+10FFFF.
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // Stray continuation bytes, C0 and C1 (always overlong) and F5 to FF can't start a
            // sequence.
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // The longest valid prefix of a bad sequence is replaced by a single U+FFFD, and the
        // byte that broke it starts over.
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < needed; ++k, ++j) {
            const auto next = j < bytes.size() ? static_cast<unsigned char>(bytes[j]) : 0;
            if (j >= bytes.size() || next < lower || next > upper) {
                break;
            }
            lower = 0x80, upper = 0xBF;
        }
        // Complete only if the lead and all needed bytes were accepted. E2 82 41 stops with j - i
        // at 2 instead of 3, so it gives one U+FFFD and 41 is read next as "A".
        if (j - i == needed + 1) {
            out.append(bytes.substr(i, j - i));
        } else {
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

std::string utf8_from_utf16(std::u16string_view units) {
    return from_utf16(units);
}

namespace {

// Bytes here, UTF-16 units on Windows: one overload per native string type.
[[maybe_unused]] std::string native_text(std::string_view native) {
    return utf8_repaired(native);
}
[[maybe_unused]] std::string native_text(std::wstring_view native) {
    static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4);
    if constexpr (sizeof(wchar_t) == 2) {
        return utf8_from_utf16(
            std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
    } else {
        std::u16string units;
        for (wchar_t c : native) {
            units.push_back(static_cast<char16_t>(c));
        }
        return utf8_from_utf16(units);
    }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
    return native_text(path.native());
}

}  // namespace quillora
