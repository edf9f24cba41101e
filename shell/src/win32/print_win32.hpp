#pragma once
// Printing on WebView2: the page's window.print() and Ctrl+P to the window's print hook
// (print_win32.cpp).

#include <memory>
#include <string_view>

#include "backend.hpp"

namespace shell::win32 {

// Adds the script that routes the top document's window.print() to the host, and takes Ctrl+P,
// on a window with a print hook; nothing on one without.
void wire_printing(const std::weak_ptr<void>& alive, WindowRecord& record);

// Whether a page's web message is the print script's (then it is not the bridge's); a print
// from the window's own origin is done once the event has returned.
bool take_print_message(WindowRecord& record, std::wstring_view message, std::wstring_view source);

}  // namespace shell::win32
