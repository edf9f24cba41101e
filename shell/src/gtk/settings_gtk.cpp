// What every web view of the gtk backend sets the same way when it is made, before it loads
// anything: the process's acceleration choice, no developer tools, and scripts' window
// requests put to the window's navigation handler.

#include "backend.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {

void apply_web_view_settings(WebKitWebView* view) {
    WebKitSettings* settings = webkit().webkit_web_view_get_settings(view);
    if (software_rendering_only()) {
        webkit().webkit_settings_set_hardware_acceleration_policy(
            settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Scripts' window requests reach "create" with or without a click, marked with the engine's
    // own judgement of a user's gesture, so the navigation handler decides them (and can say why
    // one was refused) instead of the engine dropping some unseen.
    webkit().webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit().webkit_settings_set_enable_developer_extras(settings, FALSE);
}

}  // namespace shell::gtk
