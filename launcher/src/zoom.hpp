#pragma once
// The page's zoom in the main window: where it starts (the till's preferences, `zoom`), its
// bounds, and the cashier's changes written back to the preferences once the zooming stops.

#include <shell/shell.hpp>
#include <shell/zoom.hpp>

#include "preferences.hpp"

namespace quillora {

// 50 % to 300 %, as browsers offer.
inline constexpr double ZOOM_MIN = 0.5;
inline constexpr double ZOOM_MAX = 3.0;

// The main window's zoom handler: starts at the preferences' `zoom` (held within the bounds); a
// change is saved once no other followed for PREFERENCES_QUIET_PERIOD, or at the end of the run.
class MainWindowZoom final : public shell::ZoomHandler {
  public:
    explicit MainWindowZoom(TillPreferences& preferences) : preferences_(preferences) {}
    shell::ZoomBounds bounds() override;
    void changed(double factor) override;

  private:
    TillPreferences& preferences_;
};

}  // namespace quillora
