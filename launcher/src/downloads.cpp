#include "downloads.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <system_error>

#include <os/os.hpp>

#include "data-dir.hpp"
#include "text.hpp"

namespace quillora {
namespace {

// Long enough for any real export, short enough to leave room for " (n)" and the folder.
constexpr std::size_t MAX_NAME_BYTES = 200;
// How long the notice of a saved file stays: long enough to read it and reach its button.
constexpr std::chrono::seconds DOWNLOAD_NOTICE_TIME{8};
// More copies of one name than anyone keeps; past this the download is refused, not looped on.
constexpr int MAX_COPIES = 9999;

// Names Windows keeps for devices, with or without an extension.
constexpr std::array RESERVED_NAMES{"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool forbidden_in_name(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
           c == '?' || c == '*' || c == '/' || c == '\\';
}

bool reserved(std::string_view name) {
    const std::string_view stem = name.substr(0, name.find('.'));
    return std::any_of(RESERVED_NAMES.begin(), RESERVED_NAMES.end(), [&](std::string_view r) {
        return std::equal(stem.begin(), stem.end(), r.begin(), r.end(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == b;
        });
    });
}

// Cuts at a character boundary of the UTF-8 text.
std::string shortened(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

// UTF-8 text as a path, unit for unit on Windows as well.
std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    std::string text = utf8_repaired(suggested);
    // Only the last component: a suggestion such as "../../.bashrc" names no folder of ours.
    if (const auto slash = text.find_last_of("/\\"); slash != std::string::npos) {
        text.erase(0, slash + 1);
    }
    for (char& c : text) {
        if (forbidden_in_name(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    // No hidden file and nothing Windows would trim off the end.
    const auto first = text.find_first_not_of(". ");
    text.erase(0, first == std::string::npos ? text.size() : first);
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        return std::string(DEFAULT_DOWNLOAD_NAME);
    }
    if (reserved(text)) {
        text.insert(text.begin(), '_');
    }
    if (text.size() > MAX_NAME_BYTES) {
        // The extension tells the system what opens the file: it is kept when it is short.
        const auto dot = text.rfind('.');
        const std::string extension =
            dot != std::string::npos && text.size() - dot <= 16 ? text.substr(dot) : "";
        text = shortened(text.substr(0, text.size() - extension.size()),
                         MAX_NAME_BYTES - extension.size()) +
               extension;
    }
    return text;
}

namespace {

// `name` in `folder`, then "stem (1).ext", "stem (2).ext" … until `free` takes one; empty when
// none of them did.
template <class Free>
std::filesystem::path first_free(const std::filesystem::path& folder, std::string_view name,
                                 Free&& free) {
    const std::filesystem::path wanted = folder / utf8_path(name);
    if (free(wanted)) {
        return wanted;
    }
    const std::filesystem::path file = utf8_path(name);
    const std::u8string stem = file.stem().u8string();
    const std::u8string extension = file.extension().u8string();
    for (int n = 1; n <= MAX_COPIES; ++n) {
        const std::string number = std::to_string(n);
        const auto candidate =
            folder /
            (stem + u8" (" + std::u8string(number.begin(), number.end()) + u8")" + extension);
        if (free(candidate)) {
            return candidate;
        }
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> reserve_download_path(
    const std::filesystem::path& folder, std::string_view name) {
    std::optional<std::string> error;
    const std::filesystem::path path =
        first_free(folder, name, [&error](const std::filesystem::path& candidate) {
            if (error) {
                return true;  // stops the search: the reason is kept
            }
            auto created = os::create_new(candidate);
            if (!created) {
                error = created.error();
                return true;
            }
            return *created;
        });
    if (error) {
        return std::unexpected(*error);
    }
    if (path.empty()) {
        return std::unexpected("ya hay demasiadas copias con ese nombre");
    }
    return path;
}

std::filesystem::path reservations_path() {
    return app_data_dir() / RESERVATIONS_FILE_NAME;
}

DownloadReservations::DownloadReservations(std::filesystem::path file) : file_(std::move(file)) {
    auto content = os::read_whole_file(file_, RESERVATIONS_MAX_BYTES);
    if (!content) {
        usable_ = false;
        append_launcher_log("ERROR: no se pudo leer " + path_text(file_) + ": " + content.error() +
                            "; se deja como está.");
        return;
    }
    if (!*content || (*content)->empty()) {
        return;
    }
    std::string_view rest = **content;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::filesystem::path path = utf8_path(line);
        if (line.empty() || !path.is_absolute()) {
            continue;  // not a name we wrote
        }
        // Only what is still the empty file we made: a download that ended after all has
        // content there, and the name may have been taken by something else since.
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
            std::filesystem::file_size(path, ec) == 0 && !ec && std::filesystem::remove(path, ec)) {
            append_launcher_log("Se quitó el archivo vacío de una descarga que no terminó: " +
                                path_text(path));
        }
    }
    write();
}

void DownloadReservations::add(const std::filesystem::path& path) {
    const auto text = path.u8string();
    // A name that cannot be one line stays out of the record, and so in the folder if the run
    // ends during its download; it is never read back as two names.
    if (text.find(u8'\n') != std::u8string::npos || text.find(u8'\r') != std::u8string::npos) {
        return;
    }
    held_.push_back(path);
    write();
}

void DownloadReservations::remove(const std::filesystem::path& path) {
    const auto found = std::find(held_.begin(), held_.end(), path);
    if (found == held_.end()) {
        return;
    }
    held_.erase(found);
    write();
}

void DownloadReservations::write() {
    if (!usable_) {
        return;
    }
    std::string bytes;
    for (const auto& path : held_) {
        const auto text = path.u8string();
        bytes.append(text.begin(), text.end());
        bytes += '\n';
    }
    save_data_file(file_, bytes);
}

DownloadReservations& download_reservations(shell::App& app) {
    if (auto* held = app.state<DownloadReservations>()) {
        return *held;
    }
    app.manage(std::make_unique<DownloadReservations>(reservations_path()));
    return *app.state<DownloadReservations>();
}

std::optional<std::filesystem::path> download_destination(shell::App& app,
                                                          const shell::DownloadRequest& request) {
    const std::string name = safe_download_name(request.suggested_name);
    auto folder = app.download_dir();
    if (!folder) {
        append_launcher_log("No se pudo guardar la descarga " + name + ": " + folder.error());
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    auto path = reserve_download_path(*folder, name);
    if (!path) {
        append_launcher_log("No se pudo guardar la descarga " +
                            path_text(*folder / utf8_path(name)) + ": " + path.error());
        return std::nullopt;
    }
    download_reservations(app).add(*path);
    return *path;
}

std::optional<shell::DownloadNotice> download_finished(shell::App& app,
                                                       const shell::DownloadResult& result) {
    download_reservations(app).remove(result.path);
    if (result.error) {
        append_launcher_log("No se pudo guardar la descarga " + path_text(result.path) + ": " +
                            *result.error);
        // The name reserved for it goes back, as long as nothing was written there.
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(result.path, ec)) &&
            std::filesystem::file_size(result.path, ec) == 0 && !ec) {
            std::filesystem::remove(result.path, ec);
        }
        return std::nullopt;
    }
    append_launcher_log("Descarga guardada en " + path_text(result.path));
    return shell::DownloadNotice{"Descarga guardada: " + path_text(result.path.filename()),
                                 "Abrir carpeta", DOWNLOAD_NOTICE_TIME};
}

}  // namespace quillora
