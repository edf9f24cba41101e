#pragma once
// What the UI process and the web process extension agree on. Included by both sides; the
// extension is a separate module, so this header holds constants only.

#include "../call_limits.hpp"

namespace shell::gtk::web_process {

// Page messages (WebKit user messages) between the extension and the UI process.
inline constexpr const char* INVOKE_MESSAGE = "shell:invoke";  // (frame id, frame address, call)
inline constexpr const char* REPLY_MESSAGE = "shell:reply";    // reply text
inline constexpr const char* EVENT_MESSAGE = "shell:event";    // (frame id, event text)
inline constexpr const char* FORGET_MESSAGE = "shell:forget";  // frame id

using shell::MAX_CALL_BYTES;
using shell::MAX_CALL_DEPTH;

// The navigation gate: a private D-Bus connection on which the extension asks the UI process,
// before the request leaves, whether a page's main frame may load an address. The address of
// the UI process's server and the application origin reach the extension as its
// initialisation data, a "(ss)" tuple.
inline constexpr const char* GATE_PATH = "/shell/navigation";
inline constexpr const char* GATE_INTERFACE = "shell.Navigation";
inline constexpr const char* GATE_METHOD = "Decide";  // (page id, address) -> (allowed)
inline constexpr int GATE_TIMEOUT_MS = 10000;

// A refused request is sent here instead: a scheme nothing handles, so the load fails inside
// the engine and the UI process knows the failure for its own.
inline constexpr const char* REFUSED_URI = "shell-refused:";

}  // namespace shell::gtk::web_process
