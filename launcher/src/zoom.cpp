#include "zoom.hpp"

#include "preferences.hpp"

namespace quillora {

shell::ZoomPolicy main_window_zoom(shell::App& app) {
    shell::ZoomPolicy policy;
    policy.min = ZOOM_MIN;
    policy.max = ZOOM_MAX;
    policy.initial = policy.held(till_preferences(app).values().zoom);
    policy.changed = [&app](double factor) {
        // A Ctrl+wheel turn is many steps: only where it stops is written, off this thread.
        till_preferences(app).change_when_settled(
            [factor](Preferences& values) { values.zoom = factor; });
    };
    return policy;
}

}  // namespace quillora
