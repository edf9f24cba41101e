// Standard folders on a freedesktop system: the XDG base directories, the user folders from
// user-dirs.dirs, and the application's own folders named after its identifier.

#include <cstdlib>
#include <fstream>

#include "bridge.hpp"

namespace shell {
namespace {

using Path = std::filesystem::path;

// The test of the first character also refuses an empty value, so a variable set to nothing counts
// as unset.
std::optional<Path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // The base directory rules ignore relative values.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return Path(value);
}

std::expected<Path, std::string> home() {
    if (auto path = env_path("HOME")) {
        return *path;
    }
    return std::unexpected("no se conoce la carpeta personal (HOME)");
}

// HOME is consulted only when the variable gives no absolute path, so a set variable works even
// without a home folder.
std::expected<Path, std::string> base(const char* variable, const char* fallback) {
    if (auto path = env_path(variable)) {
        return *path;
    }
    auto h = home();
    if (!h) {
        return h;
    }
    return *h / fallback;
}

// A user folder such as XDG_DESKTOP_DIR="$HOME/Escritorio" from user-dirs.dirs.
std::expected<Path, std::string> user_dir(const std::string& key) {
    // The home folder is needed even when XDG_CONFIG_HOME is set, because entries in the file may
    // be written relative to $HOME.
    auto h = home();
    auto config = base("XDG_CONFIG_HOME", ".config");
    if (!h || !config) {
        return std::unexpected(!h ? h.error() : config.error());
    }
    // If the file cannot be opened, the first getline fails and the function ends in the "not
    // configured" error.
    std::ifstream file(*config / "user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        const std::string prefix = key + "=\"";
        // The key must start the line and the closing quote must end it, so comments and indented
        // lines are skipped.
        if (!line.starts_with(prefix) || !line.ends_with('"')) {
            continue;
        }
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.starts_with("$HOME")) {
            // Dropping the five characters of "$HOME" leaves "/Escritorio". Its leading slash has
            // to go too, since joining an absolute path would replace the home folder instead of
            // extending it.
            return *h / Path(value.substr(5)).relative_path();
        }
        // Any other value is passed over and the search goes on, so a later line for the same key
        // can still match.
        if (value.starts_with('/')) {
            return Path(value);
        }
    }
    return std::unexpected("la carpeta " + key + " no está configurada");
}

}  // namespace

// Maps a folder name, compared exactly, to a path. Plain names are tried first, then the user
// folders, then those that append the identifier; this function does not create the folders
// itself.
std::expected<Path, std::string> standard_directory(std::string_view name,
                                                    std::string_view identifier,
                                                    CommandHost& host) {
    const Path app(identifier);
    if (name == "home")
        return home();
    if (name == "config")
        return base("XDG_CONFIG_HOME", ".config");
    if (name == "data" || name == "localData")
        return base("XDG_DATA_HOME", ".local/share");
    if (name == "cache")
        return base("XDG_CACHE_HOME", ".cache");
    // An unset or relative TMPDIR falls back to /tmp, so this name cannot fail.
    if (name == "temp")
        return env_path("TMPDIR").value_or("/tmp");
    if (name == "resource")
        return host.resource_dir();
    if (name == "runtime") {
        if (auto path = env_path("XDG_RUNTIME_DIR")) {
            return *path;
        }
        return std::unexpected("no hay carpeta de ejecución (XDG_RUNTIME_DIR)");
    }

    static constexpr std::pair<std::string_view, const char*> USER_DIRS[] = {
        {"desktop", "XDG_DESKTOP_DIR"},    {"document", "XDG_DOCUMENTS_DIR"},
        {"download", "XDG_DOWNLOAD_DIR"},  {"picture", "XDG_PICTURES_DIR"},
        {"audio", "XDG_MUSIC_DIR"},        {"video", "XDG_VIDEOS_DIR"},
        {"public", "XDG_PUBLICSHARE_DIR"}, {"template", "XDG_TEMPLATES_DIR"},
    };
    for (const auto& [dir_name, key] : USER_DIRS) {
        if (name == dir_name) {
            return user_dir(key);
        }
    }

    // Each name carries the variable and the fallback under the home folder that base expects.
    // With HOME=/home/u, no XDG_CONFIG_HOME and the identifier "demo", appConfig gives
    // /home/u/.config/demo.
    static constexpr std::pair<std::string_view, std::pair<const char*, const char*>> APP_DIRS[] = {
        {"appConfig", {"XDG_CONFIG_HOME", ".config"}},
        {"appData", {"XDG_DATA_HOME", ".local/share"}},
        {"appLocalData", {"XDG_DATA_HOME", ".local/share"}},
        {"appCache", {"XDG_CACHE_HOME", ".cache"}},
    };
    for (const auto& [dir_name, variable] : APP_DIRS) {
        if (name == dir_name) {
            auto root = base(variable.first, variable.second);
            if (!root) {
                return root;
            }
            return *root / app;
        }
    }
    if (name == "appLog") {
        auto root = base("XDG_DATA_HOME", ".local/share");
        if (!root) {
            return root;
        }
        // Logs sit inside the folder that appData returns, so clearing that folder removes them
        // too.
        return *root / app / "logs";
    }
    return std::unexpected("carpeta estándar desconocida: " + std::string(name));
}

}  // namespace shell
