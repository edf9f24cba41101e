// What the log says at each step of the user's session ending under the till, as the shell
// delivers those steps: run events between the ready and the exit events.

#include <gtest/gtest.h>

#include <shell/headless.hpp>

#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Queues six session-end steps in the headless shell, runs the app with on_run_event as its
// handler, and compares the log file with the expected lines. The shell's settings are global, so
// the order matters: reset, fill them in, build, run. The whole vector is compared, so an extra,
// missing or reordered line fails the test.
TEST(SessionEndLog, EachStepOfASessionEndIsOneLineInTheLog) {
    shell::headless::reset();
    TempDir base;
    // Both variables point at the temporary folder, so the log lands under base whichever of them
    // the data folder is taken from.
    ScopedEnv appdata{"APPDATA", base.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", base.path().string()};
    const struct {
        // The step's second field is the detail the log line carries: "1520" comes out as "(1520
        // ms)", and an empty one adds nothing.
        shell::SessionEnd step;
        const char* line;
    } steps[] = {
        {{shell::SessionEndStep::Held, ""},
         "Windows va a cerrar la sesión; se le pide que espere: Guardando los datos de Quillora "
         "Local…"},
        {{shell::SessionEndStep::HoldFailed, "ShutdownBlockReasonCreate: Acceso denegado (5)"},
         "Windows va a cerrar la sesión y no se le pudo pedir que espere: "
         "ShutdownBlockReasonCreate: Acceso denegado (5)"},
        {{shell::SessionEndStep::Cancelled, ""},
         "Windows ya no cierra la sesión; Quillora Local sigue abierto."},
        {{shell::SessionEndStep::ClosingEngine, ""},
         "Fin de la sesión: se cierra la vista web para que el motor guarde los datos de la "
         "página."},
        {{shell::SessionEndStep::EngineEnded, "1520"},
         "Fin de la sesión: el motor web terminó y guardó los datos (1520 ms); se detiene el "
         "servidor local."},
        {{shell::SessionEndStep::EngineTimedOut, "5000"},
         "Fin de la sesión: el motor web no terminó en 5000 ms; se detiene el servidor local de "
         "todos modos."},
    };
    std::vector<std::string> expected;
    // Step and line are appended together, so the expected order is the delivery order.
    for (const auto& [step, line] : steps) {
        shell::headless::settings().session_end.push_back(step);
        expected.emplace_back(line);
    }
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());

    EXPECT_EQ(app->run_return(on_run_event), 0);

    EXPECT_EQ(testing::log_messages(base.path() / "Quillora Local" / "servidor-local.log"),
              expected);
    shell::headless::reset();
}

}  // namespace
}  // namespace quillora
