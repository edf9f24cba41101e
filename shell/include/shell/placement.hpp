#pragma once
// A window's state as the user leaves it (normal, maximised, full screen, and where it stands
// when normal), so that the application can open it the same way next time, and what F11 does.
// Without a placement handler the window opens where its builder puts it and F11 goes to the
// page.

#include <cstdint>
#include <optional>
#include <vector>

namespace shell {

enum class WindowMode { Normal, Maximized, FullScreen };

// Where a window stands in its normal state: the top-left corner of its frame (title bar
// included) on the desktop, in physical pixels as the monitors' areas are given, and the size of
// its client area in logical pixels, as WindowBuilder::inner_size takes it.
struct NormalPlace {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const NormalPlace&, const NormalPlace&) = default;
};

struct WindowPlacement {
    WindowMode mode = WindowMode::Normal;
    // The normal state's place, also while maximised or full screen (where the window goes back
    // to). None: the place and size the window's builder gives it.
    std::optional<NormalPlace> normal;
    friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// One monitor's work area (the screen less the task bar and panels), in physical pixels.
struct ScreenArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class PlacementHandler {
  public:
    virtual ~PlacementHandler() = default;
    // Asked once, as the window is made, with the work area of every monitor there is then: how
    // the window opens. The window's minimum size still holds.
    virtual WindowPlacement opening(const std::vector<ScreenArea>& work_areas) = 0;
    // The window's state as it is left: when it is closed, when the user's session ends under
    // it, and where the run ends otherwise with the window still open (a signal, on Linux) just
    // before the exit event. Changes on the way (a drag, a maximise) are not reported one by
    // one. On the loop's thread; the window is still there.
    virtual void left(const WindowPlacement& placement) = 0;
    // F11 was pressed (`full_screen`: whether the window is full screen now): whether it is to
    // be full screen afterwards; none leaves the key to the page.
    virtual std::optional<bool> full_screen_key(bool full_screen) = 0;
};

}  // namespace shell
