/*
 * Words each step of the session's end as a Spanish line and appends it to the launcher log.
 * Building the text is kept apart from writing it, so `session_end_line` has no effect beyond its
 * result.
 */
#include "session-end.hpp"

#include "data-dir.hpp"

namespace quillora {

// The meaning of `detail` depends on the step: the cause for a failed hold, a number of
// milliseconds for the two engine outcomes. The other steps ignore it.
std::string session_end_line(const shell::SessionEnd& step) {
    switch (step.step) {
        case shell::SessionEndStep::Held:
            return "Windows va a cerrar la sesión; se le pide que espere: " +
                   std::string(SESSION_END_REASON);
        case shell::SessionEndStep::HoldFailed:
            return "Windows va a cerrar la sesión y no se le pudo pedir que espere: " + step.detail;
        case shell::SessionEndStep::Cancelled:
            return "Windows ya no cierra la sesión; Quillora Local sigue abierto.";
        case shell::SessionEndStep::ClosingEngine:
            return "Fin de la sesión: se cierra la vista web para que el motor guarde los datos "
                   "de la página.";
        case shell::SessionEndStep::EngineEnded:
            return "Fin de la sesión: el motor web terminó y guardó los datos (" + step.detail +
                   " ms); se detiene el servidor local.";
        case shell::SessionEndStep::EngineTimedOut:
            return "Fin de la sesión: el motor web no terminó en " + step.detail +
                   " ms; se detiene el servidor local de todos modos.";
    }
    // Reached only by a value outside the listed steps.
    return "Fin de la sesión.";
}

void log_session_end(const shell::SessionEnd& step) {
    append_launcher_log(session_end_line(step));
}

}  // namespace quillora
