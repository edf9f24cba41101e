#pragma once
// Which of the main window's loads get the progress line, and after how long: the local
// server's own pages, once a second has gone by without the page committing. A busy server
// then shows the cashier that something is happening, and a quick load shows nothing at all.

#include <chrono>
#include <optional>

#include <shell/loading.hpp>

namespace quillora {

inline constexpr std::chrono::milliseconds PROGRESS_LINE_DELAY{1000};

// PROGRESS_LINE_DELAY for a page of the local server (either loopback name, its port); none for
// anything else the window may load (another loopback port, about:, data:, blob:).
std::optional<std::chrono::milliseconds> progress_line_delay(const url::Url& target);

// The main window's loading handler over that decision.
class MainWindowLoading final : public shell::LoadingHandler {
  public:
    std::optional<std::chrono::milliseconds> progress_line_after(const url::Url& target) override {
        return progress_line_delay(target);
    }
};

}  // namespace quillora
