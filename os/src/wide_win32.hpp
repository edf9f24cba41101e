#pragma once
// UTF-8 ↔ UTF-16 at the edge of the Win32 calls. Conversions go through std::wstring, so the
// converted buffers are released on every path, early returns included.

#include <string>
#include <string_view>

namespace os::win32 {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);
// True when `wide` holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view wide);

}  // namespace os::win32
