#pragma once
// Removing the Windows verbatim prefix from a path's native string. Written once over the
// native character type: bytes (UTF-8) here, UTF-16 units on Windows; 32-bit units are
// accepted as UTF-32 so the same code can be exercised with wchar_t on any system.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "text.hpp"

namespace quillora::detail {

// The text as Unicode in its own encoding: every ill-formed unit or sequence becomes U+FFFD.
inline std::string unicode_rendering(std::string_view native) {
    return utf8_repaired(native);
}

template <typename CharT>
std::basic_string<CharT> unicode_rendering(std::basic_string_view<CharT> native) {
    static_assert(sizeof(CharT) == 2 || sizeof(CharT) == 4, "UTF-8, UTF-16 or UTF-32 units");
    std::basic_string<CharT> out;
    out.reserve(native.size());
    for (std::size_t i = 0; i < native.size(); ++i) {
        const auto unit =
            static_cast<char32_t>(static_cast<std::make_unsigned_t<CharT>>(native[i]));
        if constexpr (sizeof(CharT) == 2) {
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < native.size()) {
                const auto next =
                    static_cast<char32_t>(static_cast<std::make_unsigned_t<CharT>>(native[i + 1]));
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    out.push_back(native[i]);
                    out.push_back(native[i + 1]);
                    ++i;
                    continue;
                }
            }
        }
        const bool invalid = (unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF;
        out.push_back(invalid ? static_cast<CharT>(0xFFFD) : native[i]);
    }
    return out;
}

template <typename CharT>
bool starts_with_units(std::basic_string_view<CharT> text, std::u8string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (text[i] != static_cast<CharT>(prefix[i])) {
            return false;
        }
    }
    return true;
}

// \\?\UNC\server\share becomes \\server\share, \\?\C:\dir becomes C:\dir, and every other
// path comes back exactly as given (not its rendering). The markers compare exactly, so
// \\?\unc\ only loses its first four characters.
template <typename CharT>
std::basic_string<CharT> display_path_native(std::basic_string<CharT> native) {
    constexpr std::u8string_view UNC_PREFIX = u8"\\\\?\\UNC\\";
    constexpr std::u8string_view VERBATIM_PREFIX = u8"\\\\?\\";
    const std::basic_string<CharT> text = unicode_rendering(std::basic_string_view<CharT>(native));
    const std::basic_string_view<CharT> view(text);
    if (starts_with_units(view, UNC_PREFIX)) {
        std::basic_string<CharT> result(2, static_cast<CharT>('\\'));
        result.append(view.substr(UNC_PREFIX.size()));
        return result;
    }
    if (starts_with_units(view, VERBATIM_PREFIX)) {
        return std::basic_string<CharT>(view.substr(VERBATIM_PREFIX.size()));
    }
    return native;
}

}  // namespace quillora::detail
