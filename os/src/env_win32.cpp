#include <windows.h>

#include <os/os.hpp>

#include "wide_win32.hpp"

namespace os {
namespace {

// The variable's value as the system holds it (UTF-16), or nullopt when it is not set.
std::optional<std::wstring> get_env_wide(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Set but empty reads as 0 with no error.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);  // the size needed, terminator included
    }
}

}  // namespace

std::optional<EnvValue> get_env(std::string_view name) {
    auto value = get_env_wide(win32::widen(name).c_str());
    if (!value) {
        return std::nullopt;
    }
    return EnvValue{win32::narrow(*value), win32::is_valid_utf16(*value)};
}

std::filesystem::path user_data_base() {
    // The value crosses as the wide string itself, so names such as "Cajón Principal" or
    // "收银台" keep every unit.
    auto appdata = get_env_wide(L"APPDATA");
    if (!appdata || !win32::is_valid_utf16(*appdata)) {
        return ".";
    }
    return std::filesystem::path(*appdata);
}

}  // namespace os
