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
    // Synchronous. No window of the system's own on failure (no association, no such
    // program): the failure is ours to log, and the caller may be a web view's event.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = verb.c_str();
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) {
        return {};
    }
    // The shell's own answer (SE_ERR_*, as ShellExecuteW returns it) where it gave one, else
    // the thread's error code.
    const auto answer = reinterpret_cast<std::intptr_t>(info.hInstApp);
    const std::intptr_t code =
        answer > 0 && answer <= 32 ? answer : static_cast<std::intptr_t>(GetLastError());
    return std::unexpected("ShellExecuteW devolvió " + std::to_string(code));
}

}  // namespace os
