/*
 * Converts between UTF-8 and the system's UTF-16, and turns Win32 error codes into UTF-8 messages.
 * Both conversions call the system twice, once to measure and once to fill. last_error_text hands
 * the thread's last error to error_text, which looks up the system's wording, trims it and narrows
 * it.
 */
#include <windows.h>

#include <string>

#include <os/os.hpp>

#include "wide_win32.hpp"

namespace os {

namespace win32 {

std::wstring widen(std::string_view utf8) {
    // The system call rejects a length of 0, so empty input returns early.
    if (utf8.empty()) {
        return {};
    }
    const int length = static_cast<int>(utf8.size());
    // With an explicit length no terminator is counted: the two bytes of "é" give 1 unit.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), units);
    }
    return out;
}

// An unpaired surrogate comes out as U+FFFD, so the result can differ from the input;
// is_valid_utf16 detects that case.
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = static_cast<int>(wide.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr);
    }
    return out;
}

bool is_valid_utf16(std::wstring_view wide) {
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto unit = static_cast<char16_t>(wide[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= wide.size()) {
                return false;
            }
            const auto next = static_cast<char16_t>(wide[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF) {
                return false;
            }
            // Steps over the low half; otherwise the next turn would take it for an unpaired one.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace win32

namespace {

// The system's text for the code, or nullopt when it has none in that language.
bool system_text(DWORD code, DWORD language, std::wstring& out) {
    // The system allocates the text and stores its address here, hence the cast below and
    // LocalFree.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        // `out` is left as it was.
        return false;
    }
    out.assign(buffer, length);
    LocalFree(buffer);
    return true;
}

}  // namespace

std::string error_text(int code) {
    const auto value = static_cast<DWORD>(code);
    std::wstring text;
    // The user's own language first; a system without that translation still has some text.
    if (!system_text(value, LANG_USER_DEFAULT, text)) {
        system_text(value, 0, text);
    }
    // System messages usually end in a line break, which would split the line before the code.
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' ||
                             text.back() == L'\n')) {
        text.pop_back();
    }
    // Printed unsigned: -1 shows as 4294967295. Without any system text, only the suffix remains.
    return win32::narrow(text) + " (os error " + std::to_string(value) + ")";
}

std::string last_error_text() {
    return error_text(static_cast<int>(GetLastError()));
}

}  // namespace os
