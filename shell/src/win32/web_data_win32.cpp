// Where WebView2 keeps what the pages store: cookies, local storage, IndexedDB and the HTTP
// cache. It stays there across runs and across installs; the uninstaller leaves it alone, like
// the data folder itself.

#include <optional>

#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

// The roaming folder the data folder is made under, when it is a usable absolute path.
std::optional<std::filesystem::path> roaming_base() {
    const DWORD size = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"APPDATA", value.data(), size);
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    return std::filesystem::path(value);
}

}  // namespace

std::expected<std::wstring, std::string> web_data_folder(
    const std::string& name, const std::expected<std::filesystem::path, std::string>& local,
    const std::optional<std::filesystem::path>& roaming) {
    // A folder that is not absolute would follow the working folder from one start to the
    // next, and the pages' data with it.
    if (local && local->is_absolute()) {
        return (*local / widen(name) / L"WebView2").wstring();
    }
    if (roaming && roaming->is_absolute()) {
        return (*roaming / widen(name) / L"WebView2").wstring();
    }
    return std::unexpected(
        "no hay carpeta para los datos de la vista web: " +
        (local ? std::string("LocalAppData no es una ruta absoluta") : local.error()) +
        "; APPDATA tampoco sirve");
}

std::expected<std::wstring, std::string> web_data_folder(const AppConfiguration& config) {
    const std::string& name = config.identifier.empty() ? config.identity.name : config.identifier;
    return web_data_folder(name, local_app_data(), roaming_base());
}

}  // namespace shell::win32
