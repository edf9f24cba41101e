#pragma once
// The user's session ending under the application (on Windows: signing out, shutting down, a
// restart for an update), step by step. Only the win32 backend ends sessions this way.

#include <string>

namespace shell {

enum class SessionEndStep {
    Held,            // the system asked whether the session may end: the end is held, with the
                     // application's reason shown to the user
    HoldFailed,      // the end could not be held (`detail`: the system's words)
    Cancelled,       // the session goes on after all: the hold is let go
    ClosingEngine,   // the session ends: the web views are closed so that their engine writes
                     // and lets go of the pages' data
    EngineEnded,     // the engine's processes have ended (`detail`: after how many milliseconds)
    EngineTimedOut,  // they had not ended within the bound (`detail`: the bound in milliseconds);
                     // the application ends all the same
};

struct SessionEnd {
    SessionEndStep step;
    std::string detail;
};

}  // namespace shell
