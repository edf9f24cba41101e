#pragma once
// What the page's files share about a window (page_win32.cpp, page_recovery_win32.cpp,
// page_redraw_win32.cpp, page_errors_win32.cpp): whether the page answers, and the failed
// loads with the error pages shown in their place. Each is a slot of the window's.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "backend.hpp"

namespace shell::win32 {

// The page stopped responding (RENDER_PROCESS_UNRESPONSIVE, which repeats while it lasts);
// `episode` counts the times it did, so that a late sign of life from an earlier time does not
// end this one.
struct Responsiveness {
    bool unresponsive = false;
    unsigned episode = 0;
};

// The page was drawn again and has not yet answered the check sent with it; `round` tells a
// late answer to an earlier check from this one's.
struct RedrawCheck {
    bool unanswered = false;
    unsigned round = 0;
};

// The web view's main-frame loads as the error pages follow them.
struct LoadFailures {
    // An error page waiting to be served once, in place of `address`'s document.
    std::wstring error_address;
    std::string error_html;
    // The address each main-frame navigation of this web view went to, by its id, until it
    // completes (NavigationCompleted does not carry it).
    std::map<UINT64, std::string> navigation_targets;
    // The navigation that brings our error page, whose completion gives the page the focus.
    std::optional<UINT64> error_navigation;
    // A main-frame navigation whose answer is a file becomes a download and completes as
    // aborted, with DownloadStarting before or after that completion: the ones whose download
    // started first, and a completion as aborted held back for a moment in case its download
    // is still to come.
    std::set<UINT64> became_download;
    struct HeldFailure {
        UINT64 navigation = 0;
        LoadFailure failure;
    };
    std::optional<HeldFailure> held_failure;
};

// ProcessFailed of the web view to the page handler (page_recovery_win32.cpp).
void wire_recovery(WindowRecord& record, FailedLines& failed);
// Failed loads and our own error pages (page_errors_win32.cpp).
void wire_load_failures(WindowRecord& record, FailedLines& failed);
// Navigates to `address`, whose document is answered once with `html`.
void navigate_to_error_page(WindowRecord& record, const std::string& html,
                            const std::string& address);
// Forgets an error page not served yet, so that the next request goes to the server.
void drop_error_page(WindowRecord& record);
// What a replaced web view takes with it: the error page not served yet, the loads on their
// way, and whether the page answers.
void forget_page_of_webview(WindowRecord& record);

// Puts a problem to the window's page handler, when it has one.
void report_problem(WindowRecord& record, const PageProblem& problem);

}  // namespace shell::win32
