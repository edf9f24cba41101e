#pragma once
// The launcher's one window, on the local server's address.

#include <expected>
#include <optional>
#include <string>

#include <shell/shell.hpp>

namespace quillora {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Quillora Local";
inline constexpr shell::LogicalSize MAIN_WINDOW_SIZE{1360, 860};
inline constexpr shell::LogicalSize MAIN_WINDOW_MIN_CAP{1024, 700};
inline constexpr shell::LogicalSize MAIN_WINDOW_MARGIN{16, 16};

// The work area in logical pixels less the margin, capped at 1024 x 700; the cap when there is
// no monitor or the query failed.
shell::LogicalSize minimum_inner_size(
    const std::expected<std::optional<shell::Monitor>, std::string>& monitor);

std::expected<void, std::string> create_main_window(shell::App& app);

}  // namespace quillora
