// The window's context menu on WebKitGTK: cut down to editing, spelling and Reload, then the
// check items of the window's menu handler.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "backend.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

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

bool kept(WebKitContextMenuAction action) {
    return std::find(KEPT_MENU_ACTIONS.begin(), KEPT_MENU_ACTIONS.end(), action) !=
           KEPT_MENU_ACTIONS.end();
}

bool is_separator(WebKitContextMenuItem* item) {
    return webkit().webkit_context_menu_item_is_separator(item) != FALSE;
}

// The check items of the window's menu handler, asked for once; they stay with the web view,
// which outlives every menu it shows.
struct MenuState {
    std::vector<MenuCheck> checks;
};

void on_check_changed(GSimpleAction* action, GVariant* value, gpointer data) {
    g_simple_action_set_state(action, value);
    const auto* item = static_cast<const MenuCheck*>(data);
    if (item->toggled) {
        item->toggled(g_variant_get_boolean(value) != FALSE);
    }
}

// The window's own check items, after a separator, each showing its state as of now.
void append_menu_checks(const std::vector<MenuCheck>& checks, WebKitContextMenu* menu) {
    if (checks.empty()) {
        return;
    }
    if (webkit().webkit_context_menu_get_n_items(menu) > 0) {
        webkit().webkit_context_menu_append(menu,
                                            webkit().webkit_context_menu_item_new_separator());
    }
    int index = 0;
    for (const MenuCheck& check : checks) {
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
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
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
    append_menu_checks(static_cast<const MenuState*>(data)->checks, menu);
    return webkit().webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

std::expected<void, std::string> attach(WindowParts& window) {
    auto& state = window.slots.slot<MenuState>();
    if (MenuHandler* handler = window.client->menu()) {
        state.checks = handler->check_items();
    }
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), &state);
    return {};
}

}  // namespace

const WindowFeature menu_feature{"menu", false, &attach};

}  // namespace shell::gtk
