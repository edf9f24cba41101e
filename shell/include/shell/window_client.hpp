#pragma once
// What a window asks of the application: one client per window, which hands out a handler for
// each concern, or none (nullptr) to leave that concern to the engine's default. The client is
// asked once, when the window is made, and lives as long as the window; so do its handlers.

#include <shell/downloads.hpp>
#include <shell/loading.hpp>
#include <shell/menu.hpp>
#include <shell/navigation.hpp>
#include <shell/page.hpp>
#include <shell/placement.hpp>
#include <shell/print.hpp>
#include <shell/zoom.hpp>

namespace shell {

class WindowClient {
  public:
    virtual ~WindowClient() = default;
    virtual NavigationHandler* navigation() { return nullptr; }
    virtual DownloadHandler* downloads() { return nullptr; }
    virtual PageHandler* page() { return nullptr; }
    virtual PrintHandler* print() { return nullptr; }
    virtual ZoomHandler* zoom() { return nullptr; }
    virtual MenuHandler* menu() { return nullptr; }
    virtual PlacementHandler* placement() { return nullptr; }
    virtual LoadingHandler* loading() { return nullptr; }
};

}  // namespace shell
