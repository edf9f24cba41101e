#pragma once
// A sign that the window's page is on its way: a thin line across the top of the window, drawn
// by the window itself (never by the page), while a main-frame load has not yet committed.
// Without a loading handler no load ever shows it.

#include <chrono>
#include <optional>

#include <url/url.hpp>

namespace shell {

class LoadingHandler {
  public:
    virtual ~LoadingHandler() = default;
    // Asked once as each main-frame load starts, on the loop's thread, with the address it goes
    // to. A duration: the line shows once the load has gone that long without committing, and
    // follows its progress until it commits, fails or is cancelled. None: never for this load.
    virtual std::optional<std::chrono::milliseconds> progress_line_after(
        const url::Url& target) = 0;
};

}  // namespace shell
