#pragma once
// Where a window's page may go: the main frame's loads, requests for new windows, and what a
// page asks permission for. Without a navigation handler the engine's defaults hold, except
// that every permission request is refused.

#include <optional>
#include <string>

#include <url/url.hpp>

namespace shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

enum class NewWindowResponse { Allow, Supply, Deny };

struct WindowFeatures {
    std::optional<LogicalSize> size;
    bool menubar = true, toolbar = true, statusbar = true, scrollbars = true, resizable = true;
    // Whether the user's own action (a click, a key) started the request, in the engine's
    // judgement; false for a script that opens a window on its own.
    bool user_initiated = true;
};

// A page's request for something beyond showing itself: the user's position, notifications,
// reading the clipboard, camera, microphone and the like.
struct PermissionRequest {
    std::string kind;    // the engine's name for it, in English ("geolocation", "notifications")
    std::string origin;  // who asked, as the engine says; may be empty
};

class NavigationHandler {
  public:
    virtual ~NavigationHandler() = default;
    // True: the main frame loads `target`. False: the load does not happen and the page on
    // show stays.
    virtual bool allow(const url::Url& target) = 0;
    // A page's request for a window of its own (a link with a target, window.open()).
    virtual NewWindowResponse new_window(const url::Url& target,
                                         const WindowFeatures& features) = 0;
    // True grants the request for this once; nothing is remembered either way.
    virtual bool permit(const PermissionRequest& request) = 0;
};

}  // namespace shell
