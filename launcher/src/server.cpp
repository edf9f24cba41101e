#include "server.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <os/os.hpp>
#include <os/process.hpp>

#include "data-dir.hpp"
#include "display-path.hpp"
#include "server-contract.hpp"
#include "text.hpp"

namespace quillora {

namespace {

constexpr std::string_view SERVER_LOG_NAME = "servidor-node.log";
constexpr std::string_view SERVER_DATA_NAME = "data";

// The folder above `app_dir`, or nullopt when there is none. A path that is empty or made of
// a root alone (here "/", on Windows also a drive such as C:\ or a share \\server\share\) has
// no folder above it; a single relative name such as "app" has the empty path above it,
// which resolves against the working folder like any relative path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& app_dir) {
    if (app_dir.empty() || !app_dir.has_relative_path()) {
        return std::nullopt;
    }
    // "x/app/" names the same folder as "x/app": its parent is "x".
    const std::filesystem::path folder = app_dir.has_filename() ? app_dir : app_dir.parent_path();
    return folder.parent_path();
}

}  // namespace

std::filesystem::path display_path(std::filesystem::path path) {
    return detail::display_path_native(path.native());
}

std::optional<std::filesystem::path> find_app_dir(const std::filesystem::path& resource_dir) {
    // Joined one component at a time, in the order an installation may lay them out.
    const std::array<std::filesystem::path, 4> candidates = {
        resource_dir / "resources" / "app",
        resource_dir / "resources" / "resources" / "app",
        resource_dir / "bin" / "app",
        resource_dir / "app",
    };
    for (const auto& candidate : candidates) {
        // Only the script decides; a missing runtime is the start's to report.
        if (os::is_regular_file(candidate / "local-server" / "index.js")) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::expected<ServerProcess, std::string> start_local_server(const std::filesystem::path& app_dir) {
    const auto parent = parent_folder(app_dir);
    if (!parent) {
        return std::unexpected("Ruta de instalación no válida.");
    }

    const std::filesystem::path runtime =
        *parent / "node" / (std::string("node") + std::string(os::EXECUTABLE_SUFFIX));
    const std::filesystem::path script = app_dir / "local-server" / "index.js";
    if (!os::is_regular_file(runtime)) {
        return std::unexpected("No se encontró Node en " + path_text(runtime));
    }
    if (!os::is_regular_file(script)) {
        return std::unexpected("No se encontró el servidor en " + path_text(script));
    }

    const std::filesystem::path data_dir = app_data_dir() / SERVER_DATA_NAME;
    if (auto created = os::create_directories(data_dir); !created) {
        return std::unexpected(created.error());
    }

    // Emptied at every start: the file holds only what this run's server prints.
    auto output = os::open_truncate(app_data_dir() / SERVER_LOG_NAME);
    if (!output) {
        return std::unexpected(output.error());
    }
    auto error = os::duplicate(*output);
    if (!error) {
        return std::unexpected(error.error());
    }

    append_launcher_log("Node: " + path_text(runtime));
    append_launcher_log("Servidor: " + path_text(script));
    append_launcher_log("Datos: " + path_text(data_dir));

    os::SpawnRequest request;
    request.program = runtime;
    request.arguments = {script};
    request.working_dir = app_dir;
    request.environment = {
        {"QUILLORA_PORT", std::to_string(SERVER_PORT)},
        // The folder's exact native text: never a conversion that could lose part of its name.
        {"QUILLORA_DATA_DIR", data_dir},
        {"NODE_ENV", "production"},
    };
    request.output = &*output;
    request.error = &*error;
    // Where the system can tie the server's life to ours it does: when the launcher ends
    // without its exit event (the display went away at a logout, a crash, a kill), the server
    // must not stay behind on the port, showing this user's data to whoever starts next. The
    // start-up runs on the main thread, which lasts as long as the launcher.
    request.end_with_parent = true;
    auto spawned = os::spawn(request);
    if (!spawned) {
        return std::unexpected("No se pudo iniciar el servidor local: " + spawned.error());
    }
    // Our two handles to the server log close here; the child keeps its own copies.
    return ServerProcess(std::move(spawned->process), std::move(spawned->thread));
}

std::optional<os::ExitStatus> local_server_ended(LocalServerState& state) {
    std::lock_guard lock(state.lock);
    if (state.ended || !state.server) {
        return state.ended;
    }
    auto status = os::poll_exit(state.server->process_handle);
    if (!status || !*status) {
        return std::nullopt;  // running, or nothing can be told: it is left alone
    }
    state.ended = **status;
    state.server.reset();
    // Exit codes as the system gives them: on Windows an unsigned 32-bit value.
    append_launcher_log(
        state.ended->signal
            ? "El servidor local terminó por la señal " + std::to_string(state.ended->code) + "."
            : "El servidor local terminó con el estado " +
                  std::to_string(static_cast<std::uint32_t>(state.ended->code)) + ".");
    return state.ended;
}

}  // namespace quillora
