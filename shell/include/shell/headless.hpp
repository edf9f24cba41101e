#pragma once
// Test controls of the headless backend: what the "machine" reports, and a way to act inside
// the event loop. The settings are process-wide; reset() restores the defaults.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <shell/shell.hpp>

namespace shell::headless {

struct Settings {
    // nullopt: the folder of the running executable.
    std::optional<std::expected<std::filesystem::path, std::string>> resource_dir;
    std::expected<std::optional<Monitor>, std::string> primary_monitor = std::optional<Monitor>{};
    std::optional<std::string> build_error;   // when set, Builder::build fails with this text
    std::optional<std::string> window_error;  // when set, WindowBuilder::build fails with this text
    // What download_dir() answers.
    std::expected<std::filesystem::path, std::string> download_dir =
        std::unexpected(std::string("no hay carpeta de descargas"));
    // Runs inside the loop, after the Ready event; the loop ends when it returns.
    std::function<void(App&)> loop;
    // Runs when the application asks for the web engine ahead of its first window.
    std::function<void(App&)> prepare_web_engine;
};

Settings& settings();
void reset();

// Every window request that reached build(), in order (failed ones included).
const std::vector<WindowRequest>& window_requests();

// The activation tokens of every bring_to_front request, in order. Safe from any thread.
std::vector<std::string> front_requests();

// Drive a built window's hooks as its web view would. A window without a hook lets the
// navigation proceed (true) and the new window open (Allow).
bool navigate(const std::string& label, const url::Url& target);
NewWindowResponse request_new_window(const std::string& label, const url::Url& target,
                                     const WindowFeatures& features = {});
// Where the window's download hook puts a download (none: refused, or the window has no hook),
// and how it ended (with the notice the window would show).
std::optional<std::filesystem::path> start_download(const std::string& label,
                                                    const DownloadRequest& request);
std::optional<DownloadNotice> finish_download(const std::string& label,
                                              const DownloadResult& result);

}  // namespace shell::headless
