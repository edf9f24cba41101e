#include "window-state.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "data-dir.hpp"

namespace quillora {

bool falls_on_a_work_area(const shell::NormalPlace& place,
                          const std::vector<shell::ScreenArea>& work_areas) {
    return std::ranges::any_of(work_areas, [&](const shell::ScreenArea& area) {
        const std::int64_t dx = std::int64_t{place.x} - area.x;
        const std::int64_t dy = std::int64_t{place.y} - area.y;
        return dx >= 0 && dy >= 0 && dx < std::int64_t{area.width} &&
               dy < std::int64_t{area.height};
    });
}

shell::WindowPlacement MainWindowState::opening(const std::vector<shell::ScreenArea>& work_areas) {
    const auto stored = preferences_.values().ventana;
    if (!stored) {
        return {};
    }
    shell::WindowPlacement placement = *stored;
    if (placement.normal && !falls_on_a_work_area(*placement.normal, work_areas)) {
        append_launcher_log("La posición guardada de la ventana (" +
                            std::to_string(placement.normal->x) + ", " +
                            std::to_string(placement.normal->y) +
                            ") no cae en ninguna pantalla; la ventana se abre centrada.");
        // Maximised or full screen it still is, on the monitor a new window goes to.
        placement.normal.reset();
    }
    return placement;
}

void MainWindowState::left(const shell::WindowPlacement& placement) {
    // Written at once, on this thread: a close or a session end is the last chance to.
    preferences_.change([&](Preferences& values) { values.ventana = placement; });
}

std::optional<bool> MainWindowState::full_screen_key(bool full_screen) {
    return !full_screen;
}

}  // namespace quillora
