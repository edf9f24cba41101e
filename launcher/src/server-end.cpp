/*
 * Reacts to the local server's exit by replacing the main window's page with a stopped page, whose
 * button can start the program anew. `watch_local_server` registers `server_ended`, which puts the
 * address held in `ReopenDoor` on that page. When a navigation asks for this address,
 * `take_reopen_request` claims it and defers `reopen`, which starts the new run and ends this one.
 * The door and the server's record both live in the application's state, so these steps find the
 * same objects.
 */
#include "server-end.hpp"

#include <cstdio>
#include <random>
#include <system_error>

#include <os/os.hpp>
#include <os/process.hpp>

#include "data-dir.hpp"
#include "error-pages.hpp"
#include "main-window.hpp"
#include "navigation.hpp"
#include "server-contract.hpp"
#include "server.hpp"

namespace quillora {
namespace {

// 128 bits from the system's random source, in hexadecimal.
std::string random_token() {
    std::random_device source;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the terminating null. Zero padding keeps every draw at eight digits
        // (0x1f gives 0000001f), so the token is always 32 characters long.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(source()));
        token += digits;
    }
    return token;
}

// The address the stopped page stands in for: the server's page on show, else its first one.
url::Url stopped_address(const shell::Page& page) {
    // The port is checked as well, since a local page on another port does not belong to this
    // server.
    if (auto shown = url::parse(page.address());
        shown && is_local_page(*shown) && shown->port() == SERVER_PORT) {
        return *shown;
    }
    return server_first_address();
}

// False when no server was started. `local_server_ended` takes the state's lock, so the caller
// must not be holding it.
bool server_has_ended(shell::App& app) {
    auto* server = app.state<LocalServerState>();
    return server != nullptr && local_server_ended(*server).has_value();
}

}  // namespace

ReopenDoor& reopen_door(shell::App& app) {
    if (auto* door = app.state<ReopenDoor>()) {
        return *door;
    }
    auto door = std::make_unique<ReopenDoor>();
    // Compared whole with a parsed target's `href()`, so it has to be written exactly as the
    // parser would write it.
    door->address = "http://" + std::string(SERVER_HOST) + ":" + std::to_string(SERVER_PORT) +
                    "/.quillora-local/volver-a-abrir/" + random_token();
    // Left empty when the executable's path cannot be found; `reopen` checks for that before
    // starting anything.
    door->program = os::executable_path().value_or(std::filesystem::path());
    door->arguments = {std::filesystem::path(std::string(REOPEN_ARGUMENT))};
    app.manage(std::move(door));
    return *app.state<ReopenDoor>();
}

std::string reopen_address(shell::App& app) {
    return reopen_door(app).address;
}

void watch_local_server(shell::App& app) {
    auto* server = app.state<LocalServerState>();
    if (server == nullptr) {
        return;  // none was started
    }
    (void)reopen_door(app);  // drawn before anything could ask for it
    std::expected<void, std::string> watched;
    {
        // Held while the handle is in use, because `local_server_ended` closes it under the same
        // lock once it finds the process ended.
        std::lock_guard lock(server->lock);
        if (!server->server) {
            return;  // already found ended
        }
        watched = app.watch_process(server->server->process_handle, server_ended);
    }
    if (!watched) {
        append_launcher_log("No se vigilará el final del servidor local: " + watched.error() +
                            ". Se sabrá al fallar una carga de su página.");
    }
}

void server_ended(shell::App& app) {
    auto* server = app.state<LocalServerState>();
    // This call also writes the status line to the log, the first time the end is found. No value
    // means the server still runs or its status could not be read, and the page is left alone.
    if (server == nullptr || !local_server_ended(*server)) {
        return;
    }
    if (os::tcp_connect_once(SERVER_HOST, SERVER_PORT)) {
        append_launcher_log("El servidor local terminó, pero algo sigue respondiendo en " +
                            std::string(SERVER_HOST) + ":" + std::to_string(SERVER_PORT) +
                            ": la página sigue como está.");
        return;
    }
    const std::string reopen = reopen_address(app);
    app.with_page(std::string(MAIN_WINDOW_LABEL), [&](shell::Page& page) {
        const url::Url address = stopped_address(page);
        page.show_error_page(error_page_html(server_ended_page(reopen), address), address);
    });
}

bool take_reopen_request(shell::App& app, const url::Url& target) {
    // Looks the door up without creating it: before one exists, no page can have been given its
    // address.
    auto* door = app.state<ReopenDoor>();
    if (door == nullptr || target.href() != door->address) {
        return false;
    }
    // Started after the navigation's own event has returned: a program's start must not run
    // inside WebView2's handlers.
    shell::after_current_event([&app] { reopen(app); });
    return true;
}

void reopen(shell::App& app) {
    ReopenDoor& door = reopen_door(app);
    // Two presses can each queue a call before the run ends; the second stops here.
    if (door.used) {
        return;
    }
    // A status that cannot be read counts as still running, so no second run is started on a
    // doubt.
    if (!server_has_ended(app)) {
        append_launcher_log(
            "Se pidió volver a abrir Quillora Local con el servidor local en marcha: no se hace "
            "nada.");
        return;
    }
    os::SpawnRequest request;
    request.program = door.program;
    request.arguments = door.arguments;
    std::error_code ignored;
    // The overload with an error code gives an empty path on failure instead of throwing.
    request.working_dir = std::filesystem::current_path(ignored);
    // Not tied to this run, which is about to end: the new run outlives it.
    request.end_with_parent = false;
    // An unknown program path becomes an ordinary start failure, so both cases share the log line
    // below.
    auto started = door.program.empty()
                       ? std::expected<os::SpawnedProcess, std::string>(
                             std::unexpected(std::string("no se conoce la ruta del programa")))
                       : os::spawn(request);
    if (!started) {
        append_launcher_log("No se pudo volver a abrir Quillora Local: " + started.error() +
                            ". La página sigue.");
        return;
    }
    // Set only after a successful start, so the button can be tried again after a failure. The new
    // run waits for the instance lock, which this one lets go of as it ends.
    door.used = true;
    append_launcher_log("Quillora Local se cierra: " + std::string(REOPEN_REASON) + ".");
    app.end_run();
}

}  // namespace quillora
