/*
 * Decides, for a page's print request, between direct printing and the dialog, and turns each
 * reported result into a Spanish log line. The choice is made from a fresh copy of the run's
 * preferences, and the menu item changes those same preferences, so a switch takes effect from the
 * next request without a restart.
 */
#include "printing.hpp"

#include "data-dir.hpp"
#include "navigation.hpp"
#include "server-contract.hpp"

namespace quillora {
namespace {

std::string printer_text(const std::string& printer) {
    return printer.empty() ? "la impresora predeterminada" : printer;
}

std::string failure_text(const shell::PrintResult& result) {
    std::string text;
    // A result with no failure set would read as an engine failure; print_result_line calls this
    // only when one is set.
    switch (result.failure.value_or(shell::PrintFailure::Engine)) {
        case shell::PrintFailure::NoSuchPrinter:
            text = "no existe esa impresora";
            break;
        case shell::PrintFailure::NoDefaultPrinter:
            text = "el sistema no tiene impresora predeterminada";
            break;
        case shell::PrintFailure::Engine:
            text = "la impresión falló";
            break;
    }
    if (!result.detail.empty()) {
        text += " (" + result.detail + ")";
    }
    return text;
}

// The local server's own pages: its scheme, host and port, as the window loads them.
bool is_server_page(const std::string& address) {
    // An address that does not parse counts as foreign, so its print keeps the dialog.
    const auto parsed = url::parse(address);
    // The path plays no part, but the host does: a page under the machine's other loopback name
    // has another origin and gets the dialog.
    return parsed && parsed->origin() == server_first_address().origin();
}

}  // namespace

shell::PrintChoice print_choice(const Preferences& preferences,
                                const shell::PrintRequest& request) {
    if (!preferences.impresion_directa || !is_server_page(request.address)) {
        return {};
    }
    // An empty name stands for the system's default printer, as printer_text words it.
    return {true, preferences.impresora.value_or("")};
}

std::string print_result_line(const shell::PrintResult& result) {
    if (!result.failure) {
        const std::string title = result.title.empty() ? "(sin título)" : result.title;
        return "Impreso en " + printer_text(result.printer) + ": " + title;
    }
    return "No se pudo imprimir en " + printer_text(result.printer) + ": " + failure_text(result) +
           "; se abre el diálogo de impresión.";
}

shell::PrintChoice ReceiptPrinting::choose(const shell::PrintRequest& request) {
    return print_choice(preferences_.values(), request);
}

void ReceiptPrinting::done(const shell::PrintResult& result) {
    append_launcher_log(print_result_line(result));
}

// Both callbacks hold the preferences by reference, so these must outlive the returned item.
shell::MenuCheck direct_print_menu_check(TillPreferences& preferences) {
    return {std::string(DIRECT_PRINT_MENU_LABEL),
            [&preferences] { return preferences.values().impresion_directa; },
            [&preferences](bool on) {
                // Setting the value it already has marks no key.
                preferences.change([on](Preferences& p) { p.impresion_directa = on; });
                append_launcher_log(on ? "Impresión sin diálogo activada."
                                       : "Impresión sin diálogo desactivada.");
            }};
}

}  // namespace quillora
