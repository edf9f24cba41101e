#include "zoom.hpp"

#include "preferences.hpp"

namespace quillora {

shell::ZoomPolicy main_window_zoom(shell::App& app) {
    shell::ZoomPolicy policy;
    policy.min = ZOOM_MIN;
    policy.max = ZOOM_MAX;
    policy.initial = policy.held(till_preferences(app).values().zoom);
    policy.changed = [&app](double factor) {
        till_preferences(app).change([factor](Preferences& values) { values.zoom = factor; });
    };
    return policy;
}

}  // namespace quillora
