// The web view's own behaviour, the same on every window and set before its first page: no
// developer tools, a context menu that only edits, checks spelling and reloads (plus the
// window's own check items), and the keys a till needs in a window without a toolbar (reload,
// print, zoom, back and forward). Printing itself is print_gtk.cpp's.

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "backend.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

// The context-menu items a page may keep: editing (copying a link's or an image's address is
// copying too), spelling, and reloading the page. Anything else (open in a new window,
// download, save, back and forward, inspect, media controls, and whatever a later engine adds)
// is dropped: on a shared till those leave the application's pages or reach into the machine.
constexpr std::array KEPT_MENU_ACTIONS{
    WEBKIT_CONTEXT_MENU_ACTION_COPY,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
    WEBKIT_CONTEXT_MENU_ACTION_CUT,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE,
    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
    WEBKIT_CONTEXT_MENU_ACTION_DELETE,
    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
    WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
    WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
    WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
    WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
    WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
};

// Zoom levels that Ctrl+plus and Ctrl+minus step through, as browsers do.
constexpr std::array ZOOM_STEPS{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

bool kept(WebKitContextMenuAction action) {
    return std::find(KEPT_MENU_ACTIONS.begin(), KEPT_MENU_ACTIONS.end(), action) !=
           KEPT_MENU_ACTIONS.end();
}

bool is_separator(WebKitContextMenuItem* item) {
    return webkit().webkit_context_menu_item_is_separator(item) != FALSE;
}

constexpr const char* MENU_CHECKS_KEY = "shell-menu-checks";

void on_check_changed(GSimpleAction* action, GVariant* value, gpointer data) {
    g_simple_action_set_state(action, value);
    const auto* item = static_cast<const MenuCheck*>(data);
    if (item->toggled) {
        item->toggled(g_variant_get_boolean(value) != FALSE);
    }
}

// The window's own check items, after a separator, each showing its state as of now. The
// items' hooks stay with the web view, which outlives every menu it shows.
void append_menu_checks(WebKitWebView* view, WebKitContextMenu* menu) {
    const auto* checks = static_cast<const std::vector<MenuCheck>*>(
        g_object_get_data(G_OBJECT(view), MENU_CHECKS_KEY));
    if (checks == nullptr || checks->empty()) {
        return;
    }
    if (webkit().webkit_context_menu_get_n_items(menu) > 0) {
        webkit().webkit_context_menu_append(menu,
                                            webkit().webkit_context_menu_item_new_separator());
    }
    int index = 0;
    for (const MenuCheck& check : *checks) {
        const std::string name = "shell-check-" + std::to_string(index++);
        // A boolean state makes the engine show a check item; activating it toggles the state.
        GSimpleAction* action = g_simple_action_new_stateful(
            name.c_str(), nullptr, g_variant_new_boolean(check.checked && check.checked()));
        g_signal_connect(action, "change-state", G_CALLBACK(on_check_changed),
                         const_cast<MenuCheck*>(&check));
        webkit().webkit_context_menu_append(
            menu, webkit().webkit_context_menu_item_new_from_gaction(G_ACTION(action),
                                                                     check.label.c_str(), nullptr));
        g_object_unref(action);
    }
}

// Drops what is not kept, then the separators left at either end or next to each other. An
// empty menu is not shown at all.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit().webkit_context_menu_get_items(menu));
    bool previous_was_separator = true;  // a separator first in the menu goes too
    WebKitContextMenuItem* last_kept = nullptr;
    for (GList* node = items; node != nullptr; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        const bool separator = is_separator(item);
        const bool keep = separator
                              ? !previous_was_separator
                              : kept(webkit().webkit_context_menu_item_get_stock_action(item));
        if (!keep) {
            webkit().webkit_context_menu_remove(menu, item);
            continue;
        }
        previous_was_separator = separator;
        last_kept = item;
    }
    g_list_free(items);
    if (last_kept != nullptr && is_separator(last_kept)) {
        webkit().webkit_context_menu_remove(menu, last_kept);
    }
    append_menu_checks(view, menu);
    return webkit().webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The window's keys, taken before the page sees them. Anything else goes on to the page.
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
        webkit().webkit_web_view_set_zoom_level(view, 1.0);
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
    // The inspector's keys do nothing, even after the devtools command has enabled it.
    if ((key == GDK_KEY_F12 && modifiers == 0) ||
        (ctrl_shift && (key == GDK_KEY_I || key == GDK_KEY_i))) {
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void step_zoom(WebKitWebView* view, int direction) {
    const double current = webkit().webkit_web_view_get_zoom_level(view);
    double next = current;
    if (direction > 0) {
        auto it = std::upper_bound(ZOOM_STEPS.begin(), ZOOM_STEPS.end(), current + 1e-6);
        next = it != ZOOM_STEPS.end() ? *it : ZOOM_STEPS.back();
    } else {
        auto it = std::lower_bound(ZOOM_STEPS.begin(), ZOOM_STEPS.end(), current - 1e-6);
        next = it != ZOOM_STEPS.begin() ? *std::prev(it) : ZOOM_STEPS.front();
    }
    webkit().webkit_web_view_set_zoom_level(view, next);
}

void apply_web_view_policy(WebKitWebView* view) {
    WebKitSettings* settings = webkit().webkit_web_view_get_settings(view);
    webkit().webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    watch_prints(view);
}

void attach_menu_checks(WebKitWebView* view, const WindowRequest& request) {
    if (request.menu_checks.empty()) {
        return;
    }
    g_object_set_data_full(
        G_OBJECT(view), MENU_CHECKS_KEY, new std::vector<MenuCheck>(request.menu_checks),
        [](gpointer data) { delete static_cast<std::vector<MenuCheck>*>(data); });
}

}  // namespace shell::gtk
