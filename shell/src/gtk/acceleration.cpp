// Whether the web views of this process get hardware acceleration.
//
// With no GPU to render, WebKitGTK's accelerated compositing draws through a software GL
// implementation, which costs more than it gives: on a machine without a GPU under Xvfb a bare
// web view showed its page after 729 ms instead of 1175 ms, with 196 MB instead of 276 MB of
// memory over all its processes, when acceleration was off. So acceleration is turned off where
// rendering would be software only, and left to the engine's default where a GPU renders.
//
// Telling the two apart exactly would mean creating a GL context and reading its renderer
// string, which costs about as much as it saves. These cheap signs say "software only":
//   - LIBGL_ALWAYS_SOFTWARE is set (and not "0" or "false"): Mesa has been told to render in
//     software;
//   - no DRM render node (/dev/dri/renderD*) can be opened for reading and writing: no GPU is
//     reachable from this process at all;
//   - the X server offers neither DRI3 nor DRI2: it cannot hand direct rendering to a client,
//     as is the case of virtual servers such as Xvfb, even on a machine that has a GPU.
// QUILLORA_WEBVIEW_ACCELERATION=never or =default overrides the guess (for measurements and
// for the odd machine where the guess is wrong).
//
// The first two signs need no display, so they are read before the toolkit opens one. When they
// already say "software only", GDK is told not to probe GL while it opens the display: that
// probe loads the software GL driver (and the compiler it carries) into the process before
// anything else can happen, for a GL that no widget of ours will use.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <os/os.hpp>

#include "backend.hpp"

namespace shell::gtk {
namespace {

bool env_is_true(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    const std::string_view text(value);
    return !text.empty() && text != "0" && text != "false";
}

bool render_node_usable() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD") && access(it->path().c_str(), R_OK | W_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Only X11 is examined: a Wayland compositor shares buffers with its clients by design.
bool x_server_lacks_direct_rendering() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    int opcode = 0;
    int event = 0;
    int error = 0;
    return !XQueryExtension(xdisplay, "DRI3", &opcode, &event, &error) &&
           !XQueryExtension(xdisplay, "DRI2", &opcode, &event, &error);
}

// What can be told without a display: true or false when settled, nothing when it depends on
// the X server.
std::optional<bool> decide_without_display() {
    if (const char* forced = std::getenv("QUILLORA_WEBVIEW_ACCELERATION")) {
        if (std::strcmp(forced, "never") == 0) {
            return true;
        }
        if (std::strcmp(forced, "default") == 0) {
            return false;
        }
    }
    if (env_is_true("LIBGL_ALWAYS_SOFTWARE") || !render_node_usable()) {
        return true;
    }
    return std::nullopt;
}

const std::optional<bool>& answer_without_display() {
    static const std::optional<bool> answer = decide_without_display();
    return answer;
}

}  // namespace

bool software_rendering_known_before_display() {
    return answer_without_display().value_or(false);
}

void settle_software_web_engine() {
    if (!software_rendering_known_before_display()) {
        return;
    }
    // Set before any thread of the engine exists and inherited by its processes. A value
    // already in the environment is left alone: whoever set it knows this machine better.
    //  - No compositing: the engine then skips the GL probe it runs in this process to decide
    //    whether compositing could be accelerated (the policy set on each view comes later).
    //  - No DMA-BUF renderer: without compositing nothing is shared through GPU buffers, and
    //    the engine stops asking EGL which buffers the web process could use.
    //  - CPU rendering: the web process paints with the CPU instead of through a software GL,
    //    which is the faster of the two when there is no GPU.
    // They are the engine's alone: the server and any browser started later get the
    // environment the program was given (os::set_env_for_own_libraries).
    os::set_env_for_own_libraries("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    os::set_env_for_own_libraries("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    os::set_env_for_own_libraries("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    // With no render node there is none to find, but the engine would still bring up EGL (and
    // the software GL driver) in this process to look for one when it starts a web process.
    // Naming a file that is no DRM node gives the answer "none" without that search.
    if (!render_node_usable()) {
        os::set_env_for_own_libraries("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
    }
}

bool software_rendering_only() {
    static const bool answer = answer_without_display().has_value()
                                   ? *answer_without_display()
                                   : x_server_lacks_direct_rendering();
    return answer;
}

}  // namespace shell::gtk
