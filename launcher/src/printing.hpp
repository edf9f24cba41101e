#pragma once
// Receipts: whether a page's print goes straight to the printer (the till's `impresion_directa`
// and `impresora` preferences), the log line for each direct print, and the context menu's
// switch for it.

#include <string>

#include <shell/shell.hpp>

#include "preferences.hpp"

namespace quillora {

inline constexpr std::string_view DIRECT_PRINT_MENU_LABEL = "Imprimir sin diálogo";

// Direct when the preference is on and the page is one of the local server's; anything else
// keeps the print dialog.
shell::PrintChoice print_choice(const Preferences& preferences, const shell::PrintRequest& request);

// "Impreso en {impresora}: {título}", or why not, followed by the dialog.
std::string print_result_line(const shell::PrintResult& result);

// The main window's print hooks and its "Imprimir sin diálogo" check item, over the run's
// preferences, which the item changes and writes.
shell::PrintHook print_hook(TillPreferences& preferences);
void print_done(const shell::PrintResult& result);
shell::MenuCheck direct_print_menu_check(TillPreferences& preferences);

}  // namespace quillora
