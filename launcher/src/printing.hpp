#pragma once
// Receipts: whether a page's print goes straight to the printer (the till's `impresion_directa`
// and `impresora` preferences), the log line for each direct print, and the context menu's
// switch for it.

#include <string>

#include <vector>

#include <shell/menu.hpp>
#include <shell/print.hpp>

#include "preferences.hpp"

namespace quillora {

inline constexpr std::string_view DIRECT_PRINT_MENU_LABEL = "Imprimir sin diálogo";

// Direct when the preference is on and the page is one of the local server's; anything else
// keeps the print dialog.
shell::PrintChoice print_choice(const Preferences& preferences, const shell::PrintRequest& request);

// "Impreso en {impresora}: {título}", or why not, followed by the dialog.
std::string print_result_line(const shell::PrintResult& result);

// The main window's print handler, over the run's preferences: the choice above, and a line in
// the log for each direct print.
class ReceiptPrinting final : public shell::PrintHandler {
  public:
    explicit ReceiptPrinting(TillPreferences& preferences) : preferences_(preferences) {}
    shell::PrintChoice choose(const shell::PrintRequest& request) override;
    void done(const shell::PrintResult& result) override;

  private:
    TillPreferences& preferences_;
};

// The main window's context menu: the "Imprimir sin diálogo" check item, which changes and
// writes the run's preferences.
shell::MenuCheck direct_print_menu_check(TillPreferences& preferences);
class ReceiptMenu final : public shell::MenuHandler {
  public:
    explicit ReceiptMenu(TillPreferences& preferences) : preferences_(preferences) {}
    std::vector<shell::MenuCheck> check_items() override {
        return {direct_print_menu_check(preferences_)};
    }

  private:
    TillPreferences& preferences_;
};

}  // namespace quillora
