// The stand-in web view's context menu and the host's own items in it.

#include "fakes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

namespace {

// Plays a context menu from its opening to the user's pick. context_menu turns the given names
// into items, lets each handler edit the collection through the args, returns the names that are
// left and keeps the items. pick_menu_item searches those kept items, so it needs an earlier
// context_menu call, and it raises CustomItemSelected on the match. Items from
// CreateContextMenuItem are of the same class as the named ones, which the casts from the
// interface back to MenuItem rely on.
class MenuItem final : public ComObject<ICoreWebView2ContextMenuItemStub> {
  public:
    explicit MenuItem(std::wstring name) : name_(std::move(name)) {}
    // An item of the host's own (ICoreWebView2Environment9::CreateContextMenuItem).
    MenuItem(std::wstring label, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind)
        : name_(kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR ? L"-" : std::move(label)),
          custom_kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override {
        // A lone dash marks a separator inside this class. Callers of the getter see "separator",
        // while name(), and so the list context_menu returns, keeps the dash.
        return co_string(name_ == L"-" ? L"separator" : name_, name);
    }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) override {
        *kind = custom_kind_    ? *custom_kind_
                : name_ == L"-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                                : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
        return S_OK;
    }
    // Printing's menu switch (below).
    HRESULT STDMETHODCALLTYPE put_IsChecked(BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* value) override;
    HRESULT STDMETHODCALLTYPE
    add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler* handler,
                           EventRegistrationToken* token) override;
    void select();
    const std::wstring& name() const { return name_; }
    bool checked = false;

  private:
    std::wstring name_;
    // Empty for items built from a name alone, whose kind get_Kind works out: "copy" is a COMMAND
    // and "-" a SEPARATOR. Set for the host's own items, where it takes precedence over the name.
    std::optional<COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND> custom_kind_;
    std::vector<ComPtr<ICoreWebView2CustomItemSelectedEventHandler>> selected_;
};

class MenuItems final : public ComObject<ICoreWebView2ContextMenuItemCollectionStub> {
  public:
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
        *count = static_cast<UINT32>(items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                              ICoreWebView2ContextMenuItem** value) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        *value = ComPtr<ICoreWebView2ContextMenuItem>(items[index]).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
        if (index >= items.size()) {
            return E_INVALIDARG;
        }
        // Later items move down by one: removing index 1 of a, b, c leaves c at index 1. A handler
        // that removes while counting upwards must not advance after a removal.
        items.erase(items.begin() + index);
        return S_OK;
    }
    // Takes only items the environment made, as the runtime does.
    HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32 index,
                                                 ICoreWebView2ContextMenuItem* value) override {
        // An index equal to the size is allowed here, unlike in the other two index methods, and
        // appends. With three items, 3 adds at the end and 4 gives E_INVALIDARG.
        if (index > items.size() || value == nullptr) {
            return E_INVALIDARG;
        }
        // The cast is unchecked, so the value must come from CreateContextMenuItem. The ComPtr
        // takes its own reference, and the caller keeps the one it holds.
        items.insert(items.begin() + index, ComPtr<MenuItem>(static_cast<MenuItem*>(value)));
        return S_OK;
    }
    std::vector<ComPtr<MenuItem>> items;
};

class ContextMenuArgs final : public ComObject<ICoreWebView2ContextMenuRequestedEventArgsStub> {
  public:
    explicit ContextMenuArgs(ComPtr<MenuItems> items) : items_(std::move(items)) {}
    HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
        *out = ComPtr<ICoreWebView2ContextMenuItemCollection>(items_).Detach();
        return S_OK;
    }

  private:
    ComPtr<MenuItems> items_;
};

}  // namespace

HRESULT WebView::add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return fails("ContextMenuRequested") ? E_FAIL : keep(context_menu_requested_, handler, token);
}

std::vector<std::wstring> WebView::context_menu(const std::vector<std::wstring>& names) {
    auto items = make<MenuItems>();
    for (const auto& name : names) {
        items->items.push_back(make<MenuItem>(name));
    }
    auto args = make<ContextMenuArgs>(items);
    for (const auto& handler : context_menu_requested_) {
        handler->Invoke(this, args.Get());
    }
    std::vector<std::wstring> left;
    for (const auto& item : items->items) {
        left.push_back(item->name());
    }
    // Holds references to the items in their final order after the args and the collection are
    // gone, in place of those of the previous menu.
    last_menu_.assign(items->items.begin(), items->items.end());
    return left;
}

// ICoreWebView2Environment9::CreateContextMenuItem: an item of the host's own, of the kind
// asked for, to insert into a menu.
HRESULT Environment::CreateContextMenuItem(LPCWSTR label, IStream*,
                                           COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind,
                                           ICoreWebView2ContextMenuItem** item) {
    if (item == nullptr) {
        return E_POINTER;
    }
    *item = make<MenuItem>(label != nullptr ? label : L"", kind).Detach();
    return S_OK;
}

// ICoreWebView2ContextMenuItem::put_IsChecked: for check-box and radio items.
HRESULT MenuItem::put_IsChecked(BOOL value) {
    // The kind is not checked, so a mark set on a plain command is kept too.
    checked = value != FALSE;
    return S_OK;
}

HRESULT MenuItem::get_IsChecked(BOOL* value) {
    *value = checked ? TRUE : FALSE;
    return S_OK;
}

// ICoreWebView2ContextMenuItem::add_CustomItemSelected: raised when the user picks an item of
// the host's own.
HRESULT MenuItem::add_CustomItemSelected(ICoreWebView2CustomItemSelectedEventHandler* handler,
                                         EventRegistrationToken* token) {
    // An item has no web view to ask, so it searches the static list of failing registrations
    // itself.
    const auto& failing = WebView::failing;
    if (std::find(failing.begin(), failing.end(), "CustomItemSelected") != failing.end()) {
        return E_FAIL;
    }
    return keep(selected_, handler, token);
}

void MenuItem::select() {
    // Works on a copy, so a handler may add another while the loop runs. The args are null: a
    // handler has only the sender to go by.
    for (const auto& handler : std::vector(selected_)) {
        handler->Invoke(this, nullptr);
    }
}

std::optional<bool> WebView::pick_menu_item(const std::wstring& label) {
    for (const auto& item : last_menu_) {
        auto* own = static_cast<MenuItem*>(item.Get());
        if (own->name() == label) {
            // Read before select(), because a handler may change the mark through put_IsChecked.
            // For an item shown checked that its handler unchecks, the result is still true.
            const bool shown_checked = own->checked;
            own->select();
            return shown_checked;
        }
    }
    // No item has this label, which differs from false: false means an unchecked item was found
    // and picked. Where labels repeat, the first one is taken.
    return std::nullopt;
}

}  // namespace fakes
