// The window's keys on WebKitGTK, in one dispatcher that sees them before the page does: the
// keys a till needs in a window without a toolbar (reload, print, zoom, back and forward), and
// the inspector's keys, which do nothing. Anything else goes on to the page.

#include <gdk/gdkkeysyms.h>

#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    WebKitWebView* view = as_web_view(widget);
    const GdkModifierType modifiers =
        static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    const bool ctrl = modifiers == GDK_CONTROL_MASK;
    const bool ctrl_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const bool alt = modifiers == GDK_MOD1_MASK;
    const guint key = event->keyval;

    if ((key == GDK_KEY_F5 && modifiers == 0) || (ctrl && (key == GDK_KEY_r || key == GDK_KEY_R))) {
        webkit().webkit_web_view_reload(view);
        return TRUE;
    }
    if (ctrl && (key == GDK_KEY_p || key == GDK_KEY_P)) {
        print_page(view);
        return TRUE;
    }
    // Ctrl+plus is Ctrl+Shift+= on many layouts; either way it zooms in.
    if ((ctrl || ctrl_shift) &&
        (key == GDK_KEY_plus || key == GDK_KEY_equal || key == GDK_KEY_KP_Add)) {
        step_zoom(view, +1);
        return TRUE;
    }
    if (ctrl && (key == GDK_KEY_minus || key == GDK_KEY_KP_Subtract)) {
        step_zoom(view, -1);
        return TRUE;
    }
    if (ctrl && (key == GDK_KEY_0 || key == GDK_KEY_KP_0)) {
        reset_zoom(view);
        return TRUE;
    }
    if (alt && (key == GDK_KEY_Left || key == GDK_KEY_KP_Left)) {
        webkit().webkit_web_view_go_back(view);
        return TRUE;
    }
    if (alt && (key == GDK_KEY_Right || key == GDK_KEY_KP_Right)) {
        webkit().webkit_web_view_go_forward(view);
        return TRUE;
    }
    // F11 as in a browser, when the window's placement handler takes it. Esc is the page's.
    if (key == GDK_KEY_F11 && modifiers == 0 && full_screen_key(view)) {
        return TRUE;
    }
    // The inspector's keys do nothing, even after the devtools command has enabled it.
    if ((key == GDK_KEY_F12 && modifiers == 0) ||
        (ctrl_shift && (key == GDK_KEY_I || key == GDK_KEY_i))) {
        return TRUE;
    }
    return FALSE;
}

std::expected<void, std::string> attach(WindowParts& window) {
    g_signal_connect(window.view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    return {};
}

}  // namespace

const WindowFeature keys_feature{"keys", false, &attach};

}  // namespace shell::gtk
