#pragma once
// The main window as the cashier left it: opened maximised, full screen or where it stood, from
// the till's preferences (`ventana`), written back when the window is left; and F11.

#include <vector>

#include <shell/placement.hpp>

#include "preferences.hpp"

namespace quillora {

// Whether a window whose frame's top-left corner is at (x, y) can be opened there: the corner
// lies inside one of the work areas (a point on the right or bottom edge is outside). A place
// on a monitor that has since gone, or beyond any screen, gives the first start's window.
bool falls_on_a_work_area(const shell::NormalPlace& place,
                          const std::vector<shell::ScreenArea>& work_areas);

// The main window's placement handler: opens as the preferences' `ventana` says, with the
// builder's centred first-start place when the stored one falls on no work area (logged); writes
// the state it is left in at once, so that a close or a session end finds it on disk; F11
// switches full screen both ways.
class MainWindowState final : public shell::PlacementHandler {
  public:
    explicit MainWindowState(TillPreferences& preferences) : preferences_(preferences) {}
    shell::WindowPlacement opening(const std::vector<shell::ScreenArea>& work_areas) override;
    void left(const shell::WindowPlacement& placement) override;
    std::optional<bool> full_screen_key(bool full_screen) override;

  private:
    TillPreferences& preferences_;
};

}  // namespace quillora
