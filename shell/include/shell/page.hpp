#pragma once
// The page a window shows, as its page handler sees it: trouble with the engine's processes
// and main-frame loads that failed. Without a page handler the engine's own defaults hold (its
// own error pages, nothing reloaded).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <url/url.hpp>

namespace shell {

// Why a process behind a window's page ended, as far as its engine says.
enum class ProcessEnd {
    Crashed,       // a fault in the process (or a kill from outside that the engine cannot tell)
    OutOfMemory,   // it ran out of memory, or went over the engine's own limit
    Killed,        // something outside ended it
    LaunchFailed,  // it never started
    // It ended in an orderly way while the window still showed a page from it, which nobody
    // here asked for (Windows ends the engine's processes when asked whether the session may
    // end, and the session can go on after all)
    Orderly,
    Unknown,
};

// Trouble with the processes that show a window's page, as the engine reports it.
enum class PageTrouble {
    // The process that renders the page ended. The window shows nothing useful until the page
    // is loaded again.
    ProcessEnded,
    // The engine's own main process ended (WebView2's browser process). The shell has already
    // given the window a new web view, which shows nothing until the page is loaded again.
    BrowserEnded,
    // The page stopped responding: a script that never returns, a busy machine. Reported once
    // each time it happens; Page::responsive() tells whether it has come back.
    Unresponsive,
    // Something that can leave the page blank or half drawn happened (`redraw` says what), and
    // the shell has asked the engine to draw it again. Page::responsive() is false until the
    // page has answered a check sent with this report.
    Redrawn,
};

// Why the shell asked the engine to draw the page again.
enum class RedrawCause {
    Resumed,               // the machine woke from sleep
    Restored,              // the window came back from minimised
    GraphicsProcessEnded,  // the engine's graphics (GPU) process ended (`exit_code`)
};

struct PageProblem {
    PageTrouble trouble;
    ProcessEnd reason = ProcessEnd::Unknown;      // for the two kinds that end a process
    RedrawCause redraw = RedrawCause::Resumed;    // for Redrawn
    std::optional<int> exit_code = std::nullopt;  // the ended process's, when the engine says
};

// How a main-frame load failed. Loads that were cancelled (by a newer load, by the user, or
// because the answer became a download) and those the navigation handler refused are no
// failure.
enum class LoadError {
    Unreachable,  // nothing answers at that address: connection refused, host unreachable
    TimedOut,     // the server took too long
    Refused,      // the engine will not load that address (a file from a web page, a scheme
                  // it does not know, a blocked address)
    Other,        // anything else the network or the engine reports
};

struct LoadFailure {
    std::string address;  // the address that failed to load
    LoadError error = LoadError::Other;
    std::string detail;  // the engine's own words, for the log; may be empty
};

// The page of one window, for the page handler. Used on the loop's thread only, inside a
// handler's call or a callback given to after(); it is gone when the window is.
class Page {
  public:
    virtual ~Page() = default;
    // The address the window shows or is loading; empty before the first load.
    virtual std::string address() const = 0;
    // Whether the window's history holds a page before the one on show; in load_failed,
    // whether it will hold one before an error page shown now (the page that was on show when
    // the load failed).
    virtual bool can_go_back() const = 0;
    // False while the page's process is not responding.
    virtual bool responsive() const = 0;
    // Loads `address` in the main frame; the navigation handler still decides.
    virtual void load(const url::Url& address) = 0;
    // Shows `html` in place of `address`'s page: the history, a reload and the page's own
    // scripts see `address` (which must be a web address), as if the server had sent `html`.
    virtual void show_error_page(const std::string& html, const url::Url& address) = 0;
    // Ends the process that renders the page, without a report to the page handler; the page
    // shows nothing until it is loaded again.
    virtual void end_process() = 0;
    // Runs `work` on the loop's thread after `delay`, unless the window is gone by then.
    virtual void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) = 0;
};

class PageHandler {
  public:
    virtual ~PageHandler() = default;
    virtual void problem(Page& page, const PageProblem& problem) = 0;
    // Called instead of the engine's error page, which never shows: doing nothing leaves the
    // previous page on show.
    virtual void load_failed(Page& page, const LoadFailure& failure) = 0;
};

}  // namespace shell
