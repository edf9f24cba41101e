#pragma once
// What a page may do beyond navigating its own window, on WebView2: launch other programs'
// schemes, ask for permissions, and have modal work run only after the web view's event.

#include <functional>
#include <memory>

#include "backend.hpp"

namespace shell::win32 {

// Posted to a window: runs the std::function<void()> in LPARAM (owned) and frees it.
inline constexpr UINT WM_SHELL_AFTER_EVENT = WM_APP + 0x51;

// Marks the web view event of a window being handled on this thread, so that work handed to
// shell::after_current_event meanwhile is posted to that window and runs once it returns.
class EventScope {
  public:
    explicit EventScope(HWND hwnd);
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

  private:
    HWND previous_;
};

// Posts `work` to the window, to run from its message loop; runs it now when that fails.
void post_to_window(HWND hwnd, std::function<void()> work);

// Runs the work carried by a WM_SHELL_AFTER_EVENT message.
void run_posted(LPARAM lparam);

// Subscribes the web view's external-scheme launches and permission requests. A failure is
// returned: the web view is not to be used without them.
HRESULT wire_page_policy(const std::weak_ptr<void>& alive, WindowRecord& record);

// NavigationStarting of the main frame let `uri` through: a launch of another program's scheme
// that follows for that address was decided with it.
void note_navigation_allowed(WindowRecord& record, std::wstring_view uri);

}  // namespace shell::win32
