#pragma once
// The window's own pages for a load that failed or a page that keeps failing, in Spanish,
// instead of the engine's: what happened, the address, and a way on.

#include <chrono>
#include <string>
#include <vector>

#include <shell/shell.hpp>

namespace quillora {

// How often a page waiting for its server tries again by itself.
inline constexpr std::chrono::seconds AUTO_RETRY_INTERVAL{3};

struct ErrorPage {
    std::string title;   // what happened, in one line
    std::string advice;  // what the cashier can do about it
    bool retry_button = true;
    bool back_button = false;      // "Volver": only when the window has a page to go back to
    bool retry_by_itself = false;  // loads the address again as soon as its server answers
    // "Volver a abrir Quillora Local", first and with the focus, going to this address; no
    // button when empty.
    std::string reopen_address = {};
};

// The page for a server that has ended, whose button goes to `reopen_address`.
ErrorPage server_ended_page(std::string reopen_address);

// The page's HTML, standing in for `address`: "Reintentar" loads the address again, "Volver"
// goes back in the window's history, and the retry by itself asks the address every
// AUTO_RETRY_INTERVAL and loads it once anything answers.
std::string error_page_html(const ErrorPage& page, const url::Url& address);

// The page shown instead of another reload when the page keeps failing.
ErrorPage crash_loop_page(bool back_button);

// One of the pages the launcher shows in place of an address, with the address it stands for
// and a name that tells the cashier's situation.
struct ShownPage {
    std::string name;
    ErrorPage page;
    url::Url address;
};

// Every kind of page the window may show in place of an address (each failure at the server's
// address, at another local one and outside, the crash-loop page, the ended server's page),
// each with every button it can have; the ended server's button goes to `reopen_address`. What
// checks the pages as a whole goes through this list, so a page added here is checked with the
// rest.
std::vector<ShownPage> pages_we_show(const std::string& reopen_address);

// The main window's hook for a main-frame load that failed: the page that says what happened
// (and, for the local server's address, whether the server itself has ended), one log line. A
// file or another non-web address that the engine will not open leaves the page on show.
void show_load_failure(shell::App& app, shell::Page& page, const shell::LoadFailure& failure);

}  // namespace quillora
