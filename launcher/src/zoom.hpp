#pragma once
// The page's zoom in the main window: where it starts (the till's preferences, `zoom`), its
// bounds, and each change the cashier makes written back to the preferences.

#include <shell/shell.hpp>

namespace quillora {

// 50 % to 300 %, as browsers offer.
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 3.0;

// The main window's zoom: the preferences' `zoom` (held within the bounds), saved at each change.
shell::ZoomPolicy main_window_zoom(shell::App& app);

}  // namespace quillora
