// The web view's context menu on Windows, cut down as on Linux: editing (cut, copy, paste,
// select all, undo, copying a link's or an image's address), spelling and Reload stay; every
// item that opens, saves, prints, shares or inspects goes, and so does anything a later
// runtime adds, since only known names are kept. The menu handler's check items come last,
// asked for once, when the first web view is wired; a menu the runtime cannot be asked about
// fails the window.

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "../app_impl.hpp"
#include "backend.hpp"

namespace shell::win32 {
namespace {

// The menu handler's check items, asked for once.
struct MenuChecks {
    bool asked = false;
    std::vector<MenuCheck> items;
};

// WebView2's names for the items (the English labels in lower camel case).
constexpr std::array<std::wstring_view, 14> KEPT_ITEMS{L"cut",
                                                       L"copy",
                                                       L"paste",
                                                       L"pasteAndMatchStyle",
                                                       L"selectAll",
                                                       L"undo",
                                                       L"redo",
                                                       L"spellCheck",
                                                       L"emoji",
                                                       L"reload",
                                                       L"copyLinkLocation",
                                                       L"copyImage",
                                                       L"copyImageLocation",
                                                       L"writingDirection"};

bool is_separator(ICoreWebView2ContextMenuItem* item) {
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return SUCCEEDED(item->get_Kind(&kind)) &&
           kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
}

bool kept(ICoreWebView2ContextMenuItem* item) {
    CoString name;
    if (FAILED(item->get_Name(name.out()))) {
        return false;
    }
    return std::find(KEPT_ITEMS.begin(), KEPT_ITEMS.end(), name.view()) != KEPT_ITEMS.end();
}

// The window's check items after a separator, made by the environment
// (ICoreWebView2Environment9::CreateContextMenuItem) and showing their state as of now.
// Picking one hands the handler's item the state it did not have: ours, not the item's IsChecked,
// so the outcome does not depend on whether the runtime flips that first.
void append_menu_checks(const std::weak_ptr<void>& alive, WindowRecord& record,
                        ICoreWebView2ContextMenuItemCollection* items) {
    const std::vector<MenuCheck>& checks = record.slots.slot<MenuChecks>().items;
    ComPtr<ICoreWebView2Environment9> environment;
    if (checks.empty() || !record.environment || FAILED(record.environment.As(&environment))) {
        return;  // a runtime too old for items of our own: the menu stays as filtered
    }
    UINT32 count = 0;
    if (FAILED(items->get_Count(&count))) {
        return;
    }
    // Before the first item that is added, after what the menu has already.
    bool separated = count == 0;
    const HWND hwnd = record.hwnd;
    for (std::size_t index = 0; index < checks.size(); ++index) {
        const MenuCheck& check = checks[index];
        ComPtr<ICoreWebView2ContextMenuItem> item;
        if (FAILED(environment->CreateContextMenuItem(widen(check.label).c_str(), nullptr,
                                                      COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_CHECK_BOX,
                                                      &item))) {
            continue;
        }
        item->put_IsChecked(check.checked && check.checked() ? TRUE : FALSE);
        EventRegistrationToken token{};
        const HRESULT hr = item->add_CustomItemSelected(
            make_handler<ICoreWebView2CustomItemSelectedEventHandler>(
                [alive, hwnd, index](ICoreWebView2ContextMenuItem*, IUnknown*) {
                    WindowRecord* live = live_record(alive, hwnd);
                    const auto* checks = live != nullptr ? live->slots.find<MenuChecks>() : nullptr;
                    if (checks != nullptr && index < checks->items.size()) {
                        const MenuCheck& picked = checks->items[index];
                        if (picked.toggled) {
                            picked.toggled(!(picked.checked && picked.checked()));
                        }
                    }
                    return S_OK;
                })
                .Get(),
            &token);
        if (FAILED(hr)) {
            // An item that would do nothing is left out; the rest of the menu works.
            tell(record, "No se pudo añadir «" + check.label +
                             "» al menú contextual "
                             "(CustomItemSelected: " +
                             hresult_text(hr) + ")");
            continue;
        }
        if (!separated) {
            separated = true;
            ComPtr<ICoreWebView2ContextMenuItem> separator;
            if (SUCCEEDED(environment->CreateContextMenuItem(
                    L"", nullptr, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR, &separator)) &&
                SUCCEEDED(items->InsertValueAtIndex(count, separator.Get()))) {
                ++count;
            }
        }
        if (SUCCEEDED(items->InsertValueAtIndex(count, item.Get()))) {
            ++count;
        }
    }
}

}  // namespace

void filter_context_menu(ICoreWebView2ContextMenuItemCollection* items) {
    UINT32 count = 0;
    if (FAILED(items->get_Count(&count))) {
        return;
    }
    // Front to back, so a separator is judged by what was kept before it.
    bool previous_was_separator = true;  // a separator first in the menu goes
    for (UINT32 index = 0; index < count;) {
        ComPtr<ICoreWebView2ContextMenuItem> item;
        if (FAILED(items->GetValueAtIndex(index, &item)) || !item) {
            ++index;
            continue;
        }
        const bool separator = is_separator(item.Get());
        const bool keep = separator ? !previous_was_separator : kept(item.Get());
        if (keep) {
            previous_was_separator = separator;
            ++index;
        } else if (SUCCEEDED(items->RemoveValueAtIndex(index))) {
            --count;
        } else {
            ++index;
        }
    }
    // A separator left last goes as well.
    ComPtr<ICoreWebView2ContextMenuItem> last;
    if (count > 0 && SUCCEEDED(items->GetValueAtIndex(count - 1, &last)) && last &&
        is_separator(last.Get())) {
        items->RemoveValueAtIndex(count - 1);
    }
}

namespace {

HRESULT subscribe(WindowRecord& record) {
    if (auto& checks = record.slots.slot<MenuChecks>(); !checks.asked) {
        checks.asked = true;
        if (record.menu != nullptr) {
            checks.items = record.menu->check_items();
        }
    }
    ComPtr<ICoreWebView2_11> webview;
    if (FAILED(record.webview.As(&webview)) || !webview) {
        return S_OK;  // a runtime too old to ask: its menu stays as it is
    }
    const std::weak_ptr<void> alive = backend_handle(record);
    const HWND hwnd = record.hwnd;
    EventRegistrationToken token{};
    return webview->add_ContextMenuRequested(
        make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
            [alive, hwnd](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                ComPtr<ICoreWebView2ContextMenuItemCollection> items;
                if (args != nullptr && SUCCEEDED(args->get_MenuItems(&items)) && items) {
                    filter_context_menu(items.Get());
                    if (WindowRecord* live = live_record(alive, hwnd)) {
                        append_menu_checks(alive, *live, items.Get());
                    }
                }
                return S_OK;
            })
            .Get(),
        &token);
}

std::expected<void, std::string> attach_menu(WindowRecord& record) {
    if (const HRESULT hr = subscribe(record); FAILED(hr)) {
        return std::unexpected(webview_failure("menú contextual", hr));
    }
    return {};
}

}  // namespace

const WindowFeature menu_feature{"menu", true, attach_menu};

}  // namespace shell::win32
