// The win32 backend's application: the WebView2 runtime check, resource folder, primary
// monitor and the message loop with its setup hook and run events.

#include <shellscalingapi.h>

#include <algorithm>
#include <cstdio>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "loader.hpp"
#include "system.hpp"

namespace shell {
namespace win32 {

Backend::~Backend() {
    close_all_windows();
}

WindowRecord* Backend::find(std::string_view label) const {
    for (const auto& window : windows) {
        if (window->label == label) {
            return window.get();
        }
    }
    return nullptr;
}

WindowRecord* Backend::find(HWND hwnd) const {
    for (const auto& window : windows) {
        if (window->hwnd == hwnd) {
            return window.get();
        }
    }
    return nullptr;
}

void Backend::window_gone(HWND hwnd) {
    front_window_gone(*this, hwnd);
    std::erase_if(windows, [hwnd](const auto& window) { return window->hwnd == hwnd; });
    if (windows.empty() && loop_running) {
        PostQuitMessage(exit_status);
    }
}

void Backend::close_all_windows() {
    while (!windows.empty()) {
        WindowRecord& window = *windows.front();
        const HWND hwnd = window.hwnd;
        window.close_webview();
        if (!DestroyWindow(hwnd)) {
            // Not ours to destroy any more (another thread's, or gone): drop the record anyway.
            window_gone(hwnd);
        }
    }
}

void Backend::deliver_exit() {
    if (exit_delivered || on_event == nullptr) {
        return;
    }
    exit_delivered = true;
    (*on_event)(*app, Exit{});  // Windows ends a program without signals
}

}  // namespace win32

namespace {

constexpr UINT DEFAULT_DPI = 96;

// Reads the monitor the way the shell reports it: physical pixels and DPI / 96.
std::expected<Monitor, std::string> describe(HMONITOR handle) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(handle, &info)) {
        return std::unexpected("GetMonitorInfoW: " + win32::win32_error_text(GetLastError()));
    }
    UINT dpi_x = 0;
    UINT dpi_y = 0;
    if (const HRESULT hr = GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y);
        FAILED(hr) || dpi_x == 0) {
        return std::unexpected("GetDpiForMonitor: " + win32::hresult_text(hr));
    }
    Monitor monitor;
    monitor.name = win32::narrow(info.szDevice);
    monitor.x = info.rcMonitor.left;
    monitor.y = info.rcMonitor.top;
    monitor.width =
        static_cast<std::uint32_t>(std::max(0L, info.rcMonitor.right - info.rcMonitor.left));
    monitor.height =
        static_cast<std::uint32_t>(std::max(0L, info.rcMonitor.bottom - info.rcMonitor.top));
    monitor.work_x = info.rcWork.left;
    monitor.work_y = info.rcWork.top;
    monitor.work_width =
        static_cast<std::uint32_t>(std::max(0L, info.rcWork.right - info.rcWork.left));
    monitor.work_height =
        static_cast<std::uint32_t>(std::max(0L, info.rcWork.bottom - info.rcWork.top));
    monitor.scale_factor = static_cast<double>(dpi_x) / DEFAULT_DPI;
    return monitor;
}

}  // namespace

namespace win32 {

std::expected<std::optional<Monitor>, std::string> monitor_record(HMONITOR handle) {
    if (handle == nullptr) {
        return std::optional<Monitor>{};
    }
    auto monitor = describe(handle);
    if (!monitor) {
        return std::unexpected(monitor.error());
    }
    return std::optional<Monitor>{*monitor};
}

}  // namespace win32

std::expected<App, std::string> Builder::build(AppConfiguration config) {
    // Windows are sized in physical pixels at each monitor's own DPI. The manifest says the
    // same; this covers a program started without it. Failure means it was set already.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    // Without a runtime no window could ever show anything, so the program stops here, before
    // the setup hook has started anything.
    if (auto runtime = win32::webview2_loader().installed_runtime(); !runtime) {
        if (!win32::has_standard_error()) {
            const std::string name = config.identity.name;
            win32::report_fatal(name, "No se pudo iniciar " + name + ": " + runtime.error());
        }
        return std::unexpected(runtime.error());
    }

    auto impl = new_impl(std::move(config));
    impl->backend = std::make_shared<win32::Backend>();
    return App(std::move(impl));
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
    auto folder = win32::executable_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return std::filesystem::path(*folder);
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
    // The primary monitor is, by Windows' own definition, the one holding the desktop origin.
    return win32::monitor_record(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

void App::prepare_web_engine() {
    // Starting the environment starts the browser process. Its completion comes through the
    // message loop, possibly only after the first window exists; that window waits for it.
    win32::start_shared_environment(*this, impl_->backend_as<win32::Backend>());
}

int App::run_return(RunCallback on_event) {
    auto& backend = impl_->backend_as<win32::Backend>();
    backend.app = this;

    // WebView2 lives in a single-threaded apartment: this thread's.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    auto leave = [&] {
        backend.close_all_windows();
        win32::release_shared_environment(backend);
        if (SUCCEEDED(com)) {
            CoUninitialize();
        }
    };

    if (impl_->setup) {
        if (auto result = impl_->setup(*this); !result) {
            leave();
            win32::report_fatal(impl_->config.identity.name,
                                "Error fatal al iniciar la aplicación: " + result.error());
            return FATAL_EXIT_STATUS;
        }
    }
    // From here on a session end delivers the exit event itself, even from the Ready handler.
    backend.on_event = &on_event;
    backend.exit_delivered = false;
    on_event(*this, Ready{});

    backend.loop_running = !backend.windows.empty();
    // Windows that all went during the Ready handler (one whose web view failed, when the
    // handler ran the messages) leave their status here.
    int status = backend.exit_status;
    if (backend.loop_running) {
        MSG message;
        BOOL got;
        while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
            if (got == -1) {
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (got == 0) {
            status = static_cast<int>(message.wParam);
        }
    }
    backend.loop_running = false;
    // Windows first, then the exit event, as when the last window closes on its own.
    backend.close_all_windows();
    backend.deliver_exit();
    backend.on_event = nullptr;
    leave();
    return status;
}

}  // namespace shell
