#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>

#include <os/os.hpp>

#include "wide_win32.hpp"

namespace os {

std::expected<void, std::string> open_in_browser(std::string_view url) {
    const std::wstring verb = L"open";
    const std::wstring file = win32::widen(url);
    // Synchronous; the result is a pseudo handle whose value is the answer.
    const HINSTANCE result =
        ShellExecuteW(nullptr, verb.c_str(), file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code > 32) {
        return {};
    }
    return std::unexpected("ShellExecuteW devolvió " + std::to_string(code));
}

}  // namespace os
