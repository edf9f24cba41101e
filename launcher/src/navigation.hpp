#pragma once
// What stays in the main window: web pages of this machine's two loopback names. Any other web
// address, and every request for a new window, goes to the default browser.

#include <string_view>

#include <shell/navigation.hpp>
#include <shell/shell.hpp>

namespace quillora {

// The local server's first page, http://127.0.0.1:8788/: where the window starts.
url::Url server_first_address();

// An http or https page of this machine's two loopback names: the addresses the window shows.
bool is_local_page(const url::Url& address);

// True: the navigation proceeds in the window. False: it was handed over (web addresses
// elsewhere, and addresses of other programs' schemes such as mailto:) and stays out of it.
// about:, data:, blob: and file: addresses are left to the web view.
bool navigation_filter(const url::Url& target);

// Hands the address to the browser and always refuses: the launcher never opens a second window.
// A request no user's action started (a script's own popup) is refused with a log line and
// handed to nobody.
shell::NewWindowResponse new_window_handler(const url::Url& target,
                                            const shell::WindowFeatures& features);

// Refuses every permission a page asks for (position, notifications, clipboard reads, camera,
// …), with one log line each: the till needs none of them.
bool permission_handler(const shell::PermissionRequest& request);

// Hands a serialized URL to the default browser; a failure becomes one launcher-log line.
// Only http, https and mailto addresses are handed over (a mail address with its recipient and
// its subject, body, cc and bcc fields only): the system's "open" would start
// whatever program is registered for any other scheme (file:, custom protocols).
void open_external(std::string_view url_text);

// The main window's navigation handler: the three decisions above, and before them the
// stopped page's button (server-end.hpp), which never loads anything.
class LocalNavigation final : public shell::NavigationHandler {
  public:
    LocalNavigation() = default;
    explicit LocalNavigation(shell::App& app) : app_(&app) {}
    bool allow(const url::Url& target) override;
    shell::NewWindowResponse new_window(const url::Url& target,
                                        const shell::WindowFeatures& features) override {
        return new_window_handler(target, features);
    }
    bool permit(const shell::PermissionRequest& request) override {
        return permission_handler(request);
    }

  private:
    shell::App* app_ = nullptr;  // none: no button to answer
};

}  // namespace quillora
