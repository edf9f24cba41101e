#pragma once
// The local server's end noticed as it happens, and the stopped page's way back: a new run of
// the program, started once this one has let go of its instance lock.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <shell/shell.hpp>

namespace quillora {

// Given to a start made by the stopped page's button: that start waits for the instance lock
// (REOPEN_LOCK_WAIT at most) instead of asking the run that holds it to show its window. It
// changes nothing else.
inline constexpr std::string_view REOPEN_ARGUMENT = "--reapertura";
inline constexpr std::chrono::milliseconds REOPEN_LOCK_WAIT{5000};
inline constexpr std::string_view REOPEN_REASON = "reapertura pedida por el usuario";

// The run's door back: the address the stopped page's button goes to, which holds a token
// drawn at random for this run, so that no page can guess it, and what the new run is
// started from. Registered once per run; a value registered before the setup hook (tests)
// stays.
struct ReopenDoor {
    std::string address;
    std::filesystem::path program;                 // this program's executable
    std::vector<std::filesystem::path> arguments;  // REOPEN_ARGUMENT
    bool used = false;  // a new run was started: the rest is this one's end
};

// The door of `app`, made (and registered) on first use.
ReopenDoor& reopen_door(shell::App& app);
std::string reopen_address(shell::App& app);

// From the setup hook, once the main window exists: the server's end is put to
// `local_server_ended` as it happens (a line in the log when it cannot be watched).
void watch_local_server(shell::App& app);

// What the end of the server does, on the loop's thread: the log line of its status, then one
// connect to its port. Nothing answers: the stopped page replaces the main window's page.
// Something answers (the server handed its port to a process of its own): the page stays and
// the log says so. The server is never started again by this run.
void server_ended(shell::App& app);

// For the navigation handler: whether `target` is the stopped page's button, in which case the
// reopen is put after the current event and the navigation must not happen.
bool take_reopen_request(shell::App& app, const url::Url& target);

// The button's work: only once the server has ended, and once. Starts the program anew, not
// tied to this run, with REOPEN_ARGUMENT; when that fails the page stays and the log says why;
// when it starts, this run's end is logged with REOPEN_REASON and the run ends as a window
// close ends it.
void reopen(shell::App& app);

}  // namespace quillora
