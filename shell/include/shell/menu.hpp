#pragma once
// What a window adds to its context menu, after the engine's own items. Without a menu handler
// the menu has the engine's items only.

#include <functional>
#include <string>
#include <vector>

namespace shell {

// A check item.
struct MenuCheck {
    std::string label;
    std::function<bool()> checked;      // asked each time the menu opens
    std::function<void(bool)> toggled;  // the new state, when the user picks the item
};

class MenuHandler {
  public:
    virtual ~MenuHandler() = default;
    // Asked once, when the window is made.
    virtual std::vector<MenuCheck> check_items() = 0;
};

}  // namespace shell
