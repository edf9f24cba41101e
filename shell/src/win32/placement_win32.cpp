// The window's state on Win32: opened as the placement handler says (before the window is
// shown), full screen as a borderless window over its monitor (the command bridge's and F11's),
// and handed to the handler once, as the window is destroyed or when the user's session ends,
// read from the system's own record of the window (GetWindowPlacement) rather than followed
// through every move.

#include <algorithm>
#include <cmath>

#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

constexpr UINT DEFAULT_DPI = 96;

// What the window keeps for its state: the handler, and while full screen the style and
// placement it goes back to.
struct PlacementState {
    PlacementHandler* handler = nullptr;
    bool full_screen = false;
    LONG style = 0;
    WINDOWPLACEMENT saved{};
    bool reported = false;
};

BOOL CALLBACK add_work_area(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& work = info.rcWork;
        reinterpret_cast<std::vector<ScreenArea>*>(data)->push_back(
            {work.left, work.top, static_cast<std::uint32_t>(std::max(0L, work.right - work.left)),
             static_cast<std::uint32_t>(std::max(0L, work.bottom - work.top))});
    }
    return TRUE;
}

UINT dpi_of(HWND hwnd) {
    const UINT dpi = GetDpiForWindow(hwnd);
    return dpi != 0 ? dpi : DEFAULT_DPI;
}

RECT frame_at(HWND hwnd) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)), dpi_of(hwnd));
    return frame;
}

// GetWindowPlacement's normal rectangle is in workspace coordinates: relative to the primary
// monitor's work area, which differs from the screen's when a task bar is at the top or left.
POINT workspace_offset() {
    MONITORINFO primary{};
    primary.cbSize = sizeof primary;
    GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary);
    return {primary.rcWork.left - primary.rcMonitor.left,
            primary.rcWork.top - primary.rcMonitor.top};
}

// The normal place in `placement`, with the frame of a window of `style` at `dpi`.
NormalPlace normal_place(const WINDOWPLACEMENT& placement, LONG style, UINT dpi) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(style), FALSE, 0, dpi);
    const RECT& r = placement.rcNormalPosition;
    const POINT offset = workspace_offset();
    const double inner_width = (r.right - r.left) - (frame.right - frame.left);
    const double inner_height = (r.bottom - r.top) - (frame.bottom - frame.top);
    return {r.left + offset.x, r.top + offset.y, std::max(1.0, inner_width * DEFAULT_DPI / dpi),
            std::max(1.0, inner_height * DEFAULT_DPI / dpi)};
}

WindowPlacement current_placement(const WindowRecord& record, const PlacementState& state) {
    const HWND hwnd = record.hwnd;
    WindowPlacement current;
    if (state.full_screen) {
        current.mode = WindowMode::FullScreen;
        current.normal = normal_place(state.saved, state.style, dpi_of(hwnd));
        return current;
    }
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!GetWindowPlacement(hwnd, &placement)) {
        return current;
    }
    const bool maximised =
        placement.showCmd == SW_SHOWMAXIMIZED ||
        (placement.showCmd == SW_SHOWMINIMIZED && (placement.flags & WPF_RESTORETOMAXIMIZED) != 0);
    current.mode = maximised ? WindowMode::Maximized : WindowMode::Normal;
    current.normal = normal_place(placement, GetWindowLongW(hwnd, GWL_STYLE), dpi_of(hwnd));
    return current;
}

}  // namespace

int open_placement(WindowRecord& record) {
    PlacementHandler* handler = record.placement;
    if (handler == nullptr) {
        return SW_SHOWNORMAL;
    }
    auto& state = record.slots.slot<PlacementState>();
    state.handler = handler;
    std::vector<ScreenArea> areas;
    EnumDisplayMonitors(nullptr, nullptr, add_work_area, reinterpret_cast<LPARAM>(&areas));
    const WindowPlacement opening = handler->opening(areas);
    const HWND hwnd = record.hwnd;
    if (opening.normal) {
        // Over the builder's centred place; at a monitor of another scale the system's
        // WM_DPICHANGED keeps the logical size. The minimum size still holds (WM_GETMINMAXINFO).
        const UINT dpi = dpi_of(hwnd);
        const RECT frame = frame_at(hwnd);
        SetWindowPos(hwnd, nullptr, opening.normal->x, opening.normal->y,
                     physical(opening.normal->width, dpi) + (frame.right - frame.left),
                     physical(opening.normal->height, dpi) + (frame.bottom - frame.top),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (opening.mode == WindowMode::FullScreen) {
        set_full_screen(record, true);
    }
    return opening.mode == WindowMode::Maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
}

bool is_full_screen(const WindowRecord& record) {
    const auto* state = record.slots.find<PlacementState>();
    return state != nullptr && state->full_screen;
}

void set_full_screen(WindowRecord& record, bool on) {
    auto& state = record.slots.slot<PlacementState>();
    const HWND hwnd = record.hwnd;
    if (on && !state.full_screen) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
        state.style = GetWindowLongW(hwnd, GWL_STYLE);
        state.saved = WINDOWPLACEMENT{};
        state.saved.length = sizeof state.saved;
        GetWindowPlacement(hwnd, &state.saved);
        state.full_screen = true;
        SetWindowLongW(hwnd, GWL_STYLE, state.style & ~WS_OVERLAPPEDWINDOW);
        const RECT& r = monitor.rcMonitor;
        SetWindowPos(hwnd, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    } else if (!on && state.full_screen) {
        state.full_screen = false;
        SetWindowLongW(hwnd, GWL_STYLE, state.style);
        SetWindowPlacement(hwnd, &state.saved);
        SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    }
}

bool full_screen_key(WindowRecord& record) {
    auto* state = record.slots.find<PlacementState>();
    if (state == nullptr || state->handler == nullptr) {
        return false;
    }
    const std::optional<bool> wanted = state->handler->full_screen_key(state->full_screen);
    if (!wanted) {
        return false;
    }
    set_full_screen(record, *wanted);
    return true;
}

void report_placement(WindowRecord& record) {
    auto* state = record.slots.find<PlacementState>();
    if (state == nullptr || state->handler == nullptr || state->reported ||
        record.hwnd == nullptr) {
        return;
    }
    state->reported = true;
    state->handler->left(current_placement(record, *state));
}

}  // namespace shell::win32
