// Standard folders on Windows: the user's known folders, and the application's own folders
// named after its identifier under the roaming and local application-data folders.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "bridge.hpp"

namespace shell {
namespace {

using Path = std::filesystem::path;

// Asks the shell for one known folder and copies the answer into a path. `name` only goes into the
// error text, so the caller's own word for the folder is what the user reads.
std::expected<Path, std::string> known_folder(REFKNOWNFOLDERID id, std::string_view name) {
    wchar_t* folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(result) || folder == nullptr) {
        // The shell's buffer is the caller's to free even when the call fails; a null pointer is
        // accepted.
        CoTaskMemFree(folder);
        return std::unexpected("la carpeta " + std::string(name) + " no está disponible");
    }
    // The path takes its own copy of the text, so the buffer can be freed before returning.
    Path path(folder);
    CoTaskMemFree(folder);
    return path;
}

}  // namespace

std::expected<Path, std::string> standard_directory(std::string_view name,
                                                    std::string_view identifier,
                                                    CommandHost& host) {
    // Going through char8_t makes the path read the identifier as UTF-8; plain chars would be read
    // in the system's code page.
    const Path app = Path(std::u8string(identifier.begin(), identifier.end()));
    struct Known {
        std::string_view name;
        const GUID* id;
    };
    static const Known KNOWN[] = {
        {"home", &FOLDERID_Profile},        {"config", &FOLDERID_RoamingAppData},
        {"data", &FOLDERID_RoamingAppData}, {"localData", &FOLDERID_LocalAppData},
        {"cache", &FOLDERID_LocalAppData},  {"desktop", &FOLDERID_Desktop},
        {"document", &FOLDERID_Documents},  {"download", &FOLDERID_Downloads},
        {"picture", &FOLDERID_Pictures},    {"audio", &FOLDERID_Music},
        {"video", &FOLDERID_Videos},        {"public", &FOLDERID_Public},
        {"template", &FOLDERID_Templates},
    };
    for (const auto& known : KNOWN) {
        if (name == known.name) {
            return known_folder(*known.id, name);
        }
    }
    if (name == "resource") {
        return host.resource_dir();
    }
    if (name == "temp") {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
        // Zero is a failure. When the buffer is too small the call returns the size it needs, so a
        // length above MAX_PATH means the buffer holds no usable path.
        if (length == 0 || length > MAX_PATH) {
            return std::unexpected(std::string("la carpeta temporal no está disponible"));
        }
        return Path(std::wstring(buffer, length));
    }
    if (name == "runtime") {
        return std::unexpected(std::string("Windows no tiene carpeta de ejecución"));
    }
    static const Known APP_DIRS[] = {
        {"appConfig", &FOLDERID_RoamingAppData},  {"appData", &FOLDERID_RoamingAppData},
        {"appLocalData", &FOLDERID_LocalAppData}, {"appCache", &FOLDERID_LocalAppData},
        {"appLog", &FOLDERID_LocalAppData},
    };
    for (const auto& known : APP_DIRS) {
        if (name == known.name) {
            auto root = known_folder(*known.id, name);
            if (!root) {
                return root;
            }
            // With the identifier "com.example.app", "appLog" gives com.example.app\logs under the
            // local folder and "appCache" gives com.example.app there, the same folder as
            // "appLocalData". The path is only composed here, not created.
            return name == "appLog" ? *root / app / "logs" : *root / app;
        }
    }
    return std::unexpected("carpeta estándar desconocida: " + std::string(name));
}

}  // namespace shell
