#pragma once
// How the main window gets its page back when the web engine's processes fail: a reload of the
// page that was on show, a bound on crash loops, and an end to a page that stays hung. The
// local server is never touched by any of this.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shell/shell.hpp>

namespace quillora {

// The third failure within CRASH_LOOP_PERIOD shows the error page instead of another reload.
inline constexpr std::size_t CRASH_LOOP_FAILURES = 3;
inline constexpr std::chrono::minutes CRASH_LOOP_PERIOD{2};
// How long a page may stay unresponsive before its process is ended and the page reloaded.
inline constexpr std::chrono::seconds UNRESPONSIVE_GRACE{30};
// How long a page drawn again (after sleep, a restore, a lost graphics process) has to answer
// before it is loaded again.
inline constexpr std::chrono::seconds REDRAW_CHECK{10};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The recent failures of one window.
class CrashLoopGuard {
  public:
    // Counts a failure at `now`; true when it makes CRASH_LOOP_FAILURES within the period.
    bool count_failure(std::chrono::steady_clock::time_point now);

  private:
    std::vector<std::chrono::steady_clock::time_point> recent_;
};

// What a recovery from an ended page process or a hung page loads: the page's own address
// when it is one of this machine's web pages, else the server's first address. After the
// engine's main process ended, the new web view always starts from the server's first address.
url::Url recovery_address(std::string_view current);

// The reason a process ended, for the log.
std::string process_end_text(shell::ProcessEnd reason);

struct RecoveryState;

// The main window's page handler: the page got back after each problem, as above, and a failed
// load shown with our own error page (show_load_failure). Each window has its own; `clock` is
// for tests.
class PageRecovery final : public shell::PageHandler {
  public:
    explicit PageRecovery(shell::App& app, Clock clock = std::chrono::steady_clock::now);
    void problem(shell::Page& page, const shell::PageProblem& problem) override;
    void load_failed(shell::Page& page, const shell::LoadFailure& failure) override;

  private:
    shell::App& app_;
    std::shared_ptr<RecoveryState> state_;
};

}  // namespace quillora
