#pragma once
// The launcher's one window, on the local server's address.

#include <expected>
#include <optional>
#include <string>

#include <shell/shell.hpp>

#include "downloads.hpp"
#include "loading.hpp"
#include "navigation.hpp"
#include "printing.hpp"
#include "recovery.hpp"
#include "window-state.hpp"
#include "zoom.hpp"

namespace quillora {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Quillora Local";
inline constexpr shell::LogicalSize MAIN_WINDOW_SIZE{1360, 860};
inline constexpr shell::LogicalSize MAIN_WINDOW_MIN_CAP{1024, 700};
inline constexpr shell::LogicalSize MAIN_WINDOW_MARGIN{16, 16};

// The work area in logical pixels less the margin, capped at 1024 x 700; the cap when there is
// no monitor or the query failed.
shell::LogicalSize minimum_inner_size(
    const std::expected<std::optional<shell::Monitor>, std::string>& monitor);

// What the main window asks of the launcher: one handler per concern, each in the file of its
// decisions.
class MainWindowClient final : public shell::WindowClient {
  public:
    explicit MainWindowClient(shell::App& app);
    shell::NavigationHandler* navigation() override { return &navigation_; }
    shell::DownloadHandler* downloads() override { return &downloads_; }
    shell::PageHandler* page() override { return &page_; }
    shell::PrintHandler* print() override { return &printing_; }
    shell::ZoomHandler* zoom() override { return &zoom_; }
    shell::MenuHandler* menu() override { return &menu_; }
    shell::PlacementHandler* placement() override { return &window_state_; }
    shell::LoadingHandler* loading() override { return &loading_; }

  private:
    LocalNavigation navigation_;
    MainWindowDownloads downloads_;
    PageRecovery page_;
    ReceiptPrinting printing_;
    MainWindowZoom zoom_;
    ReceiptMenu menu_;
    MainWindowState window_state_;
    MainWindowLoading loading_;
};

std::expected<void, std::string> create_main_window(shell::App& app);

}  // namespace quillora
