#pragma once
// The program's spine: the entry, the one-time setup hook and the run-event handler.

#include <expected>
#include <functional>
#include <string>

#include <shell/shell.hpp>

namespace quillora {

// Builds the application and runs it; returns the process exit status. Fatal failures go to
// stderr (never to the launcher log) with status 101.
int entry();

// What the command line asks of a start. Only REOPEN_ARGUMENT (server-end.hpp) means anything;
// other arguments are ignored.
struct StartOptions {
    bool reopening = false;  // wait for the instance lock: the run before is ending
};
StartOptions start_options(int argc, const char* const* argv);
int entry(const StartOptions& options);

// The same with another source of the configuration record; tests make that step fail with it.
// Whatever the source throws becomes the fatal notice and status 101.
using ConfigurationSource = std::function<shell::AppConfiguration()>;
int entry(const ConfigurationSource& materialise, const StartOptions& options = {});

// Runs once when the event loop starts: log the resource folder, find and start the local
// server, wait for it, open the main window. Only a failed window ends the start.
std::expected<void, std::string> setup_hook(shell::App& app);

// Ends the local server when the event loop has ended; every other event is ignored.
void on_run_event(shell::App& app, const shell::RunEvent& event);

inline constexpr int FATAL_EXIT_STATUS = 101;

}  // namespace quillora
