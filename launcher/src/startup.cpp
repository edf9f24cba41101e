#include "startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <os/process.hpp>

#include "app-config.hpp"
#include "data-dir.hpp"
#include "instance.hpp"
#include "main-window.hpp"
#include "preferences.hpp"
#include "readiness.hpp"
#include "server-end.hpp"
#include "server.hpp"
#include "session-end.hpp"
#include "text.hpp"

namespace quillora {
namespace {

constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(FATAL_EXIT_STATUS);
}

// The configuration is built on a thread of its own with a generous stack, so that decoding
// the icon never depends on how large the main thread's stack happens to be. An exception must
// not leave that thread: there it would end the process with an abort instead of the notice.
std::expected<shell::AppConfiguration, std::string> materialise_on_config_thread(
    const ConfigurationSource& materialise) {
    std::expected<shell::AppConfiguration, std::string> result =
        std::unexpected(std::string("no se obtuvo ninguna configuración"));
    const bool ran = os::run_on_thread(CONFIG_THREAD_STACK, [&]() noexcept {
        try {
            result = materialise();
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        } catch (...) {
            result = std::unexpected(std::string("error desconocido"));
        }
    });
    if (!ran) {
        return std::unexpected(std::string("no se pudo crear el hilo de la configuración"));
    }
    return result;
}

std::string termination_line(int number, bool with_server) {
    const std::string name = number == SIGINT    ? "SIGINT"
                             : number == SIGTERM ? "SIGTERM"
                                                 : std::to_string(number);
    return "Señal " + name + " recibida: Quillora Local se cierra" +
           (with_server ? " y detiene el servidor local." : ".");
}

void log_wait_outcome(bool answered) {
    append_launcher_log(answered ? "Servidor disponible."
                                 : "El servidor local no respondió a tiempo.");
}

// Waits for the server while this thread readies the window's web engine. The engine's start
// takes about as long as the server's, most of it in processes of its own, so the probe runs
// on a short-lived thread of its own and both go on side by side; the window comes once both
// are done. Without a thread the two simply run one after the other.
void wait_while_preparing_window(shell::App& app) {
    std::optional<std::thread> probe;
    try {
        probe.emplace([] { log_wait_outcome(wait_for_server()); });
    } catch (const std::system_error&) {
        app.prepare_web_engine();
        log_wait_outcome(wait_for_server());
        return;
    }
    app.prepare_web_engine();
    probe->join();
}

}  // namespace

int entry() {
    return entry(StartOptions{});
}

StartOptions start_options(int argc, const char* const* argv) {
    StartOptions options;
    for (int i = 1; i < argc; ++i) {
        options.reopening = options.reopening || argv[i] == REOPEN_ARGUMENT;
    }
    return options;
}

int entry(const StartOptions& options) {
    return entry([] { return materialise_configuration(packed_assets()); }, options);
}

int entry(const ConfigurationSource& materialise, const StartOptions& options) {
    // Before anything else: a start while this user's Quillora Local already runs from this
    // installation only brings that one's window forward. The lock outlives the application,
    // so it is let go only after the exit event has ended the server. A reopen waits for the
    // run that started it to let go of it.
    const InstanceClaim instance = claim_instance(
        installation_folder(), options.reopening ? REOPEN_LOCK_WAIT : std::chrono::milliseconds{});
    if (instance.exit_status) {
        return *instance.exit_status;
    }

    shell::Builder builder;
    builder.setup(setup_hook)
        .notice([](const std::string& line) { append_launcher_log(line); })
        .hold_session_end(std::string(SESSION_END_REASON));

    auto config = materialise_on_config_thread(materialise);
    if (!config) {
        std::fprintf(stderr, "No se pudo preparar la configuración de Quillora Local: %s\n",
                     config.error().c_str());
        return FATAL_EXIT_STATUS;
    }
    auto app = builder.build(std::move(*config));
    if (!app) {
        std::fprintf(stderr, "No se pudo iniciar Quillora Local: %s\n", app.error().c_str());
        return FATAL_EXIT_STATUS;
    }
    // Dropped before the application: requests reach the window through it.
    const auto listener = answer_later_starts(instance, *app);
    return app->run_return(on_run_event);
}

std::expected<void, std::string> setup_hook(shell::App& app) {
    const std::filesystem::path resources = display_path(app.resource_dir().value_or("."));
    append_launcher_log("Recursos: " + path_text(resources));

    if (auto app_dir = find_app_dir(resources); !app_dir) {
        append_launcher_log("ERROR: no se encontró el servidor dentro de " + path_text(resources));
    } else if (auto server = start_local_server(*app_dir); !server) {
        append_launcher_log("ERROR: " + server.error());
    } else {
        app.manage(std::make_unique<LocalServerState>(std::move(*server)));
        append_launcher_log("Servidor local iniciado.");
    }

    wait_while_preparing_window(app);
    auto window = create_main_window(app);
    if (window) {
        watch_local_server(app);
    }
    return window;
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    if (const auto* step = std::get_if<shell::SessionEnd>(&event)) {
        log_session_end(*step);
        return;
    }
    const auto* exit = std::get_if<shell::Exit>(&event);
    if (exit == nullptr) {
        return;
    }
    auto* state = app.state<LocalServerState>();
    // Ended from outside (a terminal's Ctrl-C, a session's SIGTERM) rather than by closing the
    // window: the log tells why the till went away. A closed window says nothing.
    if (exit->signal) {
        append_launcher_log(termination_line(*exit->signal, state != nullptr));
    }
    // A zoom still settling is written now, whichever way the run ended.
    flush_till_preferences(app);
    if (state == nullptr) {
        return;  // no server was started in this run
    }
    // A server that ended on its own gets its line in the log; nothing is sent to its pid.
    (void)local_server_ended(*state);
    std::lock_guard lock(state->lock);
    if (state->poisoned) {
        fatal("Error fatal: el estado del servidor local quedó inconsistente.");
    }
    std::optional<ServerProcess> server = std::exchange(state->server, std::nullopt);
    if (server) {
        // Ended at once and not awaited; whether it was still alive does not matter.
        (void)os::terminate(server->process_handle, 1);
        server.reset();
    }
}

}  // namespace quillora
