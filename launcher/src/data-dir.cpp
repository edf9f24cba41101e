#include "data-dir.hpp"

#include <os/os.hpp>

#include "text.hpp"

namespace quillora {

std::filesystem::path app_data_dir() {
    return os::user_data_base() / DATA_DIR_NAME;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
    std::string line = "[";
    line.append(std::to_string(secs < 0 ? 0 : secs));
    line.append("] ");
    line.append(message);
    line.push_back('\n');
    return line;
}

void append_launcher_log(std::string_view message) {
    const std::filesystem::path dir = app_data_dir();
    (void)os::create_directories(dir);  // an existing folder is fine; other failures show below
    // The log is UTF-8. Messages carry texts of the system's own (an error's description in
    // the locale's encoding, say), which are repaired here as paths are when rendered.
    const std::string line =
        format_log_line(std::chrono::system_clock::now(), utf8_repaired(message));
    if (auto log = os::open_append(dir / LAUNCHER_LOG_NAME)) {
        // One write per line, so concurrent writers never interleave within a line.
        (void)os::write_once(*log, line);
    }
}

bool save_data_file(const std::filesystem::path& file, std::string_view bytes) {
    if (auto made = os::create_directories(file.parent_path()); !made) {
        append_launcher_log("ERROR: no se pudo guardar " + path_text(file) + ": " + made.error());
        return false;
    }
    if (auto written = os::replace_file(file, bytes); !written) {
        append_launcher_log("ERROR: no se pudo guardar " + path_text(file) + ": " +
                            written.error());
        return false;
    }
    return true;
}

}  // namespace quillora
