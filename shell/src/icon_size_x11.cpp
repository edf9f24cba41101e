// The desktop's large-icon size on X11: desktops publish their font resolution, which follows
// the display scaling, as the Xft.dpi resource. The display gets a connection of our own,
// opened and closed here, so this works on any thread and before the toolkit starts.

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <cstdlib>
#include <memory>

#include <shell/icon.hpp>

namespace shell {

std::uint32_t large_icon_size() {
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (display == nullptr) {
        return large_icon_size_for_dpi(96);
    }
    double dpi = 96;
    if (const char* resources = XResourceManagerString(display.get())) {
        XrmInitialize();
        if (XrmDatabase db = XrmGetStringDatabase(resources)) {
            char* type = nullptr;
            XrmValue value{};
            if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
                char* end = nullptr;
                const double parsed = std::strtod(value.addr, &end);
                if (end != value.addr) {
                    dpi = parsed;
                }
            }
            XrmDestroyDatabase(db);
        }
    }
    return large_icon_size_for_dpi(dpi);
}

}  // namespace shell
