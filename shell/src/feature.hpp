#pragma once
// How a backend puts a window's concerns together: each concern file (navigation_*, downloads_*,
// page_*, print_*, zoom_*, keys_*, menu_*, session_*) exports one feature, and the window
// attaches them all from one table. A required feature that cannot attach fails the window; an
// optional one is logged and the window goes on without it. Each feature keeps what it needs
// between events in a slot of its own on the window.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace shell {

// One value per type, made on first use, owned by the window.
class FeatureSlots {
  public:
    template <class T>
    T& slot() {
        auto& held = slots_[std::type_index(typeid(T))];
        if (!held) {
            held = std::make_shared<T>();
        }
        return *static_cast<T*>(held.get());
    }
    template <class T>
    T* find() const {
        auto it = slots_.find(std::type_index(typeid(T)));
        return it == slots_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    void clear() { slots_.clear(); }

  private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// `Window` is the backend's own record of a window being made (its web view, its client's
// handlers, its slots).
template <class Window>
struct Feature {
    std::string_view name;
    bool required = false;
    // Why it could not attach: the whole line for the log (Spanish), or the window's failure.
    std::expected<void, std::string> (*attach)(Window& window) = nullptr;
};

// Attaches every feature in order. The first required one that fails ends it with its reason;
// an optional one's reason goes to `notice` and the rest still attach.
template <class Window, class Notice>
std::expected<void, std::string> attach_features(std::span<const Feature<Window>> features,
                                                 Window& window, const Notice& notice) {
    for (const Feature<Window>& feature : features) {
        auto attached = feature.attach(window);
        if (attached) {
            continue;
        }
        if (feature.required) {
            return std::unexpected(attached.error());
        }
        notice(attached.error());
    }
    return {};
}

}  // namespace shell
