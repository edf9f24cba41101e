#include "zoom.hpp"

namespace quillora {

shell::ZoomBounds MainWindowZoom::bounds() {
    shell::ZoomBounds bounds;
    bounds.min = ZOOM_MIN;
    bounds.max = ZOOM_MAX;
    bounds.initial = bounds.held(preferences_.values().zoom);
    return bounds;
}

void MainWindowZoom::changed(double factor) {
    preferences_.change([factor](Preferences& values) { values.zoom = factor; });
}

}  // namespace quillora
