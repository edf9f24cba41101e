#pragma once
// Where the main window's downloads go: the user's download folder, under the name the server
// or the page suggested, made safe for a file name and never over a file already there.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <shell/shell.hpp>

namespace quillora {

// The name a download gets when nothing usable was suggested.
inline constexpr std::string_view DEFAULT_DOWNLOAD_NAME = "descarga";

// The last component of the suggested name (no folder, no "..", no leading dot, no character a
// file name cannot hold on either system), or DEFAULT_DOWNLOAD_NAME when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `name` in `folder` when nothing is there yet, else the first free "stem (n).ext", as browsers
// number a second copy, reserved: an empty file is created there in one step
// that fails when the name is taken (so two downloads of one name that start together get two
// names), and stays until the engine writes the download over it. The reason when no name
// could be had.
std::expected<std::filesystem::path, std::string> reserve_download_path(
    const std::filesystem::path& folder, std::string_view name);

// The hooks of the main window: where a download goes, its name reserved (one log line when it
// cannot go anywhere), and one log line per outcome, with the notice for a saved file; a
// download that failed gives back its reserved name.
std::optional<std::filesystem::path> download_destination(const shell::App& app,
                                                          const shell::DownloadRequest& request);
std::optional<shell::DownloadNotice> download_finished(const shell::DownloadResult& result);

}  // namespace quillora
