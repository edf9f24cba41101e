#pragma once
// The page-to-shell command bridge, shared by every backend: the access check, then the
// command itself. Commands that need the display (window and web-view queries and changes,
// showing and ending the application, delivering events to pages) go through CommandHost, which
// each backend implements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <shell/commands.hpp>
#include <shell/shell.hpp>

#include "call_limits.hpp"

namespace shell {

// Physical pixels, as the window system reports them.
struct WindowInfo {
    std::string title;
    std::int32_t inner_x = 0, inner_y = 0, outer_x = 0, outer_y = 0;
    std::uint32_t inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;
    double scale_factor = 1.0;
    bool maximized = false, minimized = false, fullscreen = false, focused = false;
    bool visible = false, decorated = true, resizable = true;
};

struct WebviewInfo {
    std::string title;  // the page's title
    std::string url;
    std::int32_t x = 0, y = 0;  // within the window
    std::uint32_t width = 0, height = 0;
};

enum class WindowAction {
    ToggleMaximize,
    Maximize,
    Unmaximize,
    Minimize,
    Show,
    Hide,
    Close,
    Focus,
    ToggleDevtools,
    Reload,
};

class CommandHost {
  public:
    virtual ~CommandHost() = default;

    virtual std::expected<WindowInfo, std::string> window_info(std::string_view label) = 0;
    virtual std::expected<WebviewInfo, std::string> webview_info(std::string_view label) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor(
        std::string_view label) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;

    virtual std::expected<void, std::string> window_action(std::string_view label,
                                                           WindowAction action) = 0;
    virtual std::expected<void, std::string> set_title(std::string_view label,
                                                       const std::string& title) = 0;
    virtual std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) = 0;
    virtual std::expected<void, std::string> set_min_size(std::string_view label,
                                                          LogicalSize size) = 0;
    virtual std::expected<void, std::string> set_position(std::string_view label, double x,
                                                          double y) = 0;
    virtual std::expected<void, std::string> set_resizable(std::string_view label, bool on) = 0;
    virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;
    virtual std::expected<void, std::string> set_zoom(std::string_view label, double zoom) = 0;
    virtual std::expected<void, std::string> navigate(std::string_view label,
                                                      const url::Url& target) = 0;

    virtual void show_app() = 0;
    virtual void hide_app() = 0;
    virtual void exit_app(int status) = 0;

    // Hands an event to one listening frame of a window's page.
    virtual void deliver_event(std::string_view label, std::uint64_t frame_id,
                               const nlohmann::json& message) = 0;
};

// Listeners registered by pages, by window and frame. Thread-safe.
class EventListeners {
  public:
    struct Listener {
        std::uint64_t id;
        std::string window_label;
        std::uint64_t frame_id;
        std::string event;
    };

    std::uint64_t listen(std::string_view window_label, std::uint64_t frame_id,
                         std::string_view event);
    // Only the frame that registered a listener may remove it.
    bool unlisten(std::string_view window_label, std::uint64_t frame_id, std::uint64_t id);
    // Drops every listener of a frame whose document went away.
    void forget_frame(std::string_view window_label, std::uint64_t frame_id);
    // Listeners of `event`, in every window or only in `target_label`.
    std::vector<Listener> listeners_of(std::string_view event,
                                       std::optional<std::string_view> target_label) const;

  private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<Listener> listeners_;
};

// Event names: letters, digits and "-/:_", not empty.
bool is_valid_event_name(std::string_view name);

struct CallerFrame {
    std::string window_label;
    std::string page_url;    // of the frame that sent the call
    std::uint64_t frame_id;  // the backend's identity for that frame
};

class CommandBridge {
  public:
    CommandBridge(const AppConfiguration& config, CommandHost& host)
        : config_(config), host_(host) {}

    // Runs one call from a page. Refused calls do nothing but return their error.
    std::expected<nlohmann::json, std::string> invoke(const CallerFrame& caller,
                                                      std::string_view command,
                                                      const nlohmann::json& args);

    // Runs one call as its text arrived from the page, {"id": number or text, "cmd": text,
    // "args": object}, and returns the reply, {"id", "ok", "value" or "error"}. The text is
    // measured and its nesting counted before it is parsed, and nothing of it is copied before
    // the access check has passed.
    nlohmann::json handle_call(const CallerFrame& caller, std::string_view text);

    EventListeners& listeners() { return listeners_; }

  private:
    std::expected<nlohmann::json, std::string> run(const CallerFrame& caller,
                                                   std::string_view command,
                                                   const nlohmann::json& args);

    const AppConfiguration& config_;
    CommandHost& host_;
    EventListeners listeners_;
};

// The message a page receives for an event.
nlohmann::json event_message(std::uint64_t listener_id, std::string_view event,
                             const nlohmann::json& payload);

// Standard folders by name ("home", "config", "data", "cache", "appData", "desktop", ...);
// the application folders join the configured identifier. Unknown names are an error.
std::expected<std::filesystem::path, std::string> standard_directory(std::string_view name,
                                                                     std::string_view identifier,
                                                                     CommandHost& host);

}  // namespace shell
