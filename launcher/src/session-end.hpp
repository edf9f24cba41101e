#pragma once
// What the main window does when the user's session ends under it (Windows: signing out,
// shutting down, an update's restart): the reason the system shows while the window holds that
// end, and a log line for each step.

#include <string>
#include <string_view>

#include <shell/shell.hpp>

namespace quillora {

// Shown by the system, beside the program's name, while the engine writes the pages' data.
inline constexpr std::string_view SESSION_END_REASON = "Guardando los datos de Quillora Local…";

// The launcher-log line for a step.
std::string session_end_line(const shell::SessionEnd& step);

// Logs each step.
void log_session_end(const shell::SessionEnd& step);

}  // namespace quillora
