#pragma once
// Finding the installed local server and starting it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "server-process.hpp"

namespace quillora {

// Removes the Windows verbatim prefix (\\?\ and \\?\UNC\) from a path; any other path comes
// back unchanged.
std::filesystem::path display_path(std::filesystem::path path);

// The first of R/resources/app, R/resources/resources/app, R/bin/app and R/app that holds
// local-server/index.js; nullopt when none does.
std::optional<std::filesystem::path> find_app_dir(const std::filesystem::path& resource_dir);

// Starts the runtime beside `app_dir` on its server script, with the port, data folder and
// production flag in its environment and its output in servidor-node.log. On failure, a
// Spanish message ready for the launcher log.
std::expected<ServerProcess, std::string> start_local_server(const std::filesystem::path& app_dir);

// How the local server this launcher started has ended; none while it runs. The first time it
// is found ended, one log line gives its status and the record lets the process go, so that
// nothing is ever sent to its pid again. The server is never restarted.
std::optional<os::ExitStatus> local_server_ended(LocalServerState& state);

}  // namespace quillora
