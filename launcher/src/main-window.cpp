#include "main-window.hpp"

#include "navigation.hpp"
#include "preferences.hpp"

namespace quillora {
namespace {

double capped(std::uint32_t work_area, double scale, double margin, double cap) {
    const double value = static_cast<double>(work_area) / scale - margin;
    // Written so that a value that is not a number (no usable scale) also yields the cap.
    return value < cap ? value : cap;
}

}  // namespace

shell::LogicalSize minimum_inner_size(
    const std::expected<std::optional<shell::Monitor>, std::string>& monitor) {
    if (!monitor || !monitor->has_value()) {
        return MAIN_WINDOW_MIN_CAP;
    }
    const shell::Monitor& m = **monitor;
    return {
        capped(m.work_width, m.scale_factor, MAIN_WINDOW_MARGIN.width, MAIN_WINDOW_MIN_CAP.width),
        capped(m.work_height, m.scale_factor, MAIN_WINDOW_MARGIN.height,
               MAIN_WINDOW_MIN_CAP.height)};
}

MainWindowClient::MainWindowClient(shell::App& app)
    : navigation_(app),
      downloads_(app),
      page_(app),
      printing_(till_preferences(app)),
      zoom_(till_preferences(app)),
      menu_(till_preferences(app)),
      window_state_(till_preferences(app)) {}

std::expected<void, std::string> create_main_window(shell::App& app) {
    const shell::LogicalSize minimum = minimum_inner_size(app.primary_monitor());
    // Empty files left by downloads of an earlier run that never ended go before any new one.
    download_reservations(app);

    auto window = shell::WindowBuilder(app, std::string(MAIN_WINDOW_LABEL), server_first_address())
                      .title(std::string(MAIN_WINDOW_TITLE))
                      .inner_size(MAIN_WINDOW_SIZE.width, MAIN_WINDOW_SIZE.height)
                      .min_inner_size(minimum.width, minimum.height)
                      .center()
                      .prevent_overflow_margin(MAIN_WINDOW_MARGIN.width, MAIN_WINDOW_MARGIN.height)
                      .client(std::make_shared<MainWindowClient>(app))
                      .build();
    if (!window) {
        return std::unexpected(window.error());
    }
    return {};  // the shell owns the window; our handle goes now
}

}  // namespace quillora
