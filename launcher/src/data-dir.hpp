#pragma once
// The per-user data folder and the launcher's own log in it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

inline constexpr std::string_view DATA_DIR_NAME = "Quillora Local";
inline constexpr std::string_view LAUNCHER_LOG_NAME = "servidor-local.log";

// The per-user base folder joined with "Quillora Local". Reads the environment on every call.
std::filesystem::path app_data_dir();

// "[{secs}] {message}\n": whole UTC seconds since 1970, clamped at 0 before it.
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Appends one timestamped line to servidor-local.log, creating the folders and the file when
// missing. Best effort: every failure is silent and changes nothing for the caller.
void append_launcher_log(std::string_view message);

// Puts a file the till keeps in the data folder whole in place (its folders made, a temporary
// file beside it renamed over it), so a failure or a power cut leaves the old one as it was. A
// failure is logged as "ERROR: no se pudo guardar PATH: …" and returns false.
bool save_data_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace quillora
