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
    // A Ctrl+wheel turn is many steps: only where it stops is written, off this thread.
    preferences_.change_when_settled([factor](Preferences& values) { values.zoom = factor; });
}

}  // namespace quillora
