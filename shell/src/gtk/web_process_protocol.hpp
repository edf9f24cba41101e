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
// A print: the page's document as it stood when it asked, (page address, title, HTML), from
// the extension; and the UI process's own print (Ctrl+P), which asks the extension for one.
inline constexpr const char* PRINT_MESSAGE = "shell:print";
inline constexpr const char* PRINT_NOW_MESSAGE = "shell:print-now";

using shell::MAX_CALL_BYTES;
using shell::MAX_CALL_DEPTH;

// The navigation gate: a socket of the UI process on which the extension asks, before the
// request leaves, whether a page's main frame may load an address (gate_message.hpp). The
// socket's path, the token the gate wants first and the application origin reach the
// extension as its initialisation data, a "(sss)" tuple; an empty path means there is no gate
// and the UI process decides on its own.
inline constexpr int GATE_TIMEOUT_MS = 10000;

// A refused request is sent here instead: a scheme nothing handles, so the load fails inside
// the engine and the UI process knows the failure for its own.
inline constexpr const char* REFUSED_URI = "shell-refused:";

}  // namespace shell::gtk::web_process
