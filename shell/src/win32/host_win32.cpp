// What the command bridge needs of the windows themselves, on Win32 and WebView2.

#include <cmath>

#include "../app_impl.hpp"
#include "../bridge.hpp"
#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {

// An outcome has three forms: an error, success with no monitor, or a monitor's record. Callers
// check for the error first and then for the empty optional.
std::expected<std::optional<Monitor>, std::string> monitor_record(HMONITOR handle);

namespace {

using json = nlohmann::json;

// The DPI at which Windows draws at 100%, so dividing a window's DPI by it gives the scale factor:
// 144 / 96 is 1.5.
constexpr UINT DEFAULT_DPI = 96;

// Answers the command bridge's questions and orders by turning a window label into a live
// WindowRecord and calling Win32 or WebView2 on it. Each labelled method but deliver_event reports
// an unknown label as an error; deliver_event drops its message instead. Methods that need only
// the window handle go through with_window, and the others call find themselves because they read
// or change the record. The class keeps no window state of its own: it reads everything afresh
// from the backend, the window or the web view.
class Win32Host final : public CommandHost {
  public:
    explicit Win32Host(Backend& backend) : backend_(backend) {}

    // Positions here are screen coordinates and sizes are in pixels, not divided by the scale
    // factor, which is reported beside them. The outer values cover the frame and the inner ones
    // only the client area.
    std::expected<WindowInfo, std::string> window_info(std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        const HWND hwnd = (*found)->hwnd;
        WindowInfo info;
        const int length = GetWindowTextLengthW(hwnd);
        // The extra character is room for the terminator, which the count passed to GetWindowTextW
        // includes. The resize then cuts the string to what was really copied: a five-letter title
        // gets a buffer of six and ends with length five.
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, title.data(), length + 1)));
        info.title = narrow(title);
        RECT outer{}, client{};
        GetWindowRect(hwnd, &outer);
        GetClientRect(hwnd, &client);
        // GetClientRect gives a rectangle that starts at 0,0, so it can't say where the client
        // area lies. Converting that corner to screen coordinates does.
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        info.outer_x = outer.left;
        info.outer_y = outer.top;
        // Clamped before the cast, because a negative difference would wrap to a huge unsigned
        // number: -1 would become 4294967295.
        info.outer_width = static_cast<std::uint32_t>(std::max(0L, outer.right - outer.left));
        info.outer_height = static_cast<std::uint32_t>(std::max(0L, outer.bottom - outer.top));
        info.inner_x = origin.x;
        info.inner_y = origin.y;
        info.inner_width = static_cast<std::uint32_t>(std::max(0L, client.right));
        info.inner_height = static_cast<std::uint32_t>(std::max(0L, client.bottom));
        const UINT dpi = GetDpiForWindow(hwnd);
        // GetDpiForWindow returns 0 for a handle that is no longer valid; the default then gives a
        // scale of 1 instead of 0.
        info.scale_factor = static_cast<double>(dpi != 0 ? dpi : DEFAULT_DPI) / DEFAULT_DPI;
        const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
        info.maximized = IsZoomed(hwnd);
        info.minimized = IsIconic(hwnd);
        info.fullscreen = is_full_screen(**found);
        info.focused = GetForegroundWindow() == hwnd;
        info.visible = IsWindowVisible(hwnd);
        info.decorated = (style & WS_CAPTION) != 0;
        info.resizable = (style & WS_THICKFRAME) != 0;
        return info;
    }

    // The title and address are left at their defaults while there is no web view, or when the
    // runtime fails to give them. Neither case is an error.
    std::expected<WebviewInfo, std::string> webview_info(std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        WindowRecord& record = **found;
        WebviewInfo info;
        if (record.webview) {
            CoString title, source;
            if (SUCCEEDED(record.webview->get_DocumentTitle(title.out()))) {
                info.title = narrow(title.view());
            }
            if (SUCCEEDED(record.webview->get_Source(source.out()))) {
                info.url = narrow(source.view());
            }
        }
        RECT bounds{};
        // The fallback is the whole client area, so a window whose controller isn't there yet
        // still reports a position and size.
        if (!record.controller || FAILED(record.controller->get_Bounds(&bounds))) {
            GetClientRect(record.hwnd, &bounds);
        }
        info.x = bounds.left;
        info.y = bounds.top;
        info.width = static_cast<std::uint32_t>(std::max(0L, bounds.right - bounds.left));
        info.height = static_cast<std::uint32_t>(std::max(0L, bounds.bottom - bounds.top));
        return info;
    }

    std::expected<std::optional<Monitor>, std::string> current_monitor(
        std::string_view label) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        // With MONITOR_DEFAULTTONULL a window that touches no screen yields a null handle, where
        // the other flags would substitute the nearest or the primary monitor.
        return monitor_record(MonitorFromWindow((*found)->hwnd, MONITOR_DEFAULTTONULL));
    }

    std::expected<std::optional<Monitor>, std::string> primary_monitor() override {
        return backend_.app->primary_monitor();
    }

    std::expected<std::vector<Monitor>, std::string> monitors() override {
        std::vector<HMONITOR> handles;
        // The callback has no captures, as a plain function pointer requires, so the vector
        // travels through the LPARAM. EnumDisplayMonitors returns only after its last callback,
        // which keeps the pointer to this local valid.
        EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
                reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&handles));
        std::vector<Monitor> all;
        // The records are built after the enumeration, where an error can be returned directly.
        // One failing monitor fails the whole list, while one without a record is merely left out.
        for (HMONITOR handle : handles) {
            auto monitor = monitor_record(handle);
            if (!monitor) {
                return std::unexpected(monitor.error());
            }
            if (*monitor) {
                all.push_back(**monitor);
            }
        }
        return all;
    }

    std::expected<std::filesystem::path, std::string> resource_dir() override {
        return backend_.app->resource_dir();
    }

    // Only an unknown label is an error here. The outcome of the Win32 and WebView2 calls isn't
    // reported, and Reload and ToggleDevtools do nothing while the window has no web view.
    std::expected<void, std::string> window_action(std::string_view label,
                                                   WindowAction action) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        WindowRecord& record = **found;
        const HWND hwnd = record.hwnd;
        switch (action) {
            case WindowAction::ToggleMaximize:
                ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
                break;
            case WindowAction::Maximize:
                ShowWindow(hwnd, SW_MAXIMIZE);
                break;
            case WindowAction::Unmaximize:
                // SW_RESTORE also brings back a minimized window, so without this test Unmaximize
                // would open one that was only minimized.
                if (IsZoomed(hwnd)) {
                    ShowWindow(hwnd, SW_RESTORE);
                }
                break;
            case WindowAction::Minimize:
                ShowWindow(hwnd, SW_MINIMIZE);
                break;
            case WindowAction::Show:
                ShowWindow(hwnd, SW_SHOW);
                break;
            case WindowAction::Hide:
                ShowWindow(hwnd, SW_HIDE);
                break;
            case WindowAction::Close:
                // Posted: the call that asked must finish before its window goes.
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
                break;
            case WindowAction::Focus:
                SetForegroundWindow(hwnd);
                break;
            case WindowAction::Reload:
                if (record.webview) {
                    record.webview->Reload();
                }
                break;
            case WindowAction::ToggleDevtools:
                // WebView2 can open its developer tools but not close them; they close with
                // their own window.
                if (record.webview) {
                    record.webview->OpenDevToolsWindow();
                }
                break;
        }
        return {};
    }

    std::expected<void, std::string> set_title(std::string_view label,
                                               const std::string& title) override {
        return with_window(label, [&](HWND hwnd) { SetWindowTextW(hwnd, widen(title).c_str()); });
    }
    // The size asked for is that of the client area in logical units. It is converted to pixels at
    // the window's DPI and then widened by the frame, since SetWindowPos takes the outer size.
    std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override {
        return with_window(label, [&](HWND hwnd) {
            const UINT dpi = dpi_of(hwnd);
            // At least one pixel each way, so a zero or negative request still gives a valid
            // client rectangle.
            RECT rect{0, 0, std::max(1, physical(size.width, dpi)),
                      std::max(1, physical(size.height, dpi))};
            // The rectangle grows outwards from 0,0, so left and top usually turn negative and the
            // size must be taken as a difference. With 8-pixel side borders, a 1200-pixel client
            // width becomes -8 to 1208, which is 1216. FALSE means the window has no menu bar.
            AdjustWindowRectExForDpi(&rect, GetWindowLongW(hwnd, GWL_STYLE), FALSE,
                                     GetWindowLongW(hwnd, GWL_EXSTYLE), dpi);
            SetWindowPos(hwnd, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        });
    }
    // The minimum is kept in logical units, without conversion to pixels here.
    std::expected<void, std::string> set_min_size(std::string_view label,
                                                  LogicalSize size) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        (*found)->min_inner_size = size;
        // Windows asks for the minimum again when the window is next sized; this asks now.
        RECT rect{};
        GetWindowRect((*found)->hwnd, &rect);
        SetWindowPos((*found)->hwnd, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return {};
    }
    // Unlike set_size, this applies no DPI scaling: x and y are the outer corner in screen
    // coordinates, as window_info reports them. Halves round away from zero, so 10.5 becomes 11
    // and -10.5 becomes -11.
    std::expected<void, std::string> set_position(std::string_view label, double x,
                                                  double y) override {
        return with_window(label, [&](HWND hwnd) {
            SetWindowPos(hwnd, nullptr, static_cast<int>(std::lround(x)),
                         static_cast<int>(std::lround(y)), 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        });
    }
    std::expected<void, std::string> set_resizable(std::string_view label, bool on) override {
        return with_window(label, [&](HWND hwnd) {
            LONG style = GetWindowLongW(hwnd, GWL_STYLE);
            // The sizing border and the maximize button change together, and the other style bits
            // stay as they were. The border bit is also what window_info reads for resizable.
            style = on ? (style | WS_THICKFRAME | WS_MAXIMIZEBOX)
                       : (style & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
            SetWindowLongW(hwnd, GWL_STYLE, style);
            // Windows caches the frame, so a new style shows only after SWP_FRAMECHANGED makes it
            // recalculate. The other flags keep position, size, stacking order and activation
            // untouched.
            SetWindowPos(
                hwnd, nullptr, 0, 0, 0, 0,
                SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        });
    }
    std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        // The window's own full screen, which F11 and the state kept at close share.
        set_full_screen(**found, on);
        return {};
    }
    std::expected<void, std::string> set_zoom(std::string_view label, double zoom) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        if ((*found)->controller) {
            (*found)->controller->put_ZoomFactor(zoom);
        }
        return {};
    }
    std::expected<void, std::string> navigate(std::string_view label,
                                              const url::Url& target) override {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        // A missing web view is an error here, not a quiet success as in set_zoom, so the caller
        // learns that the address was not loaded.
        if (!(*found)->webview) {
            return std::unexpected(std::string("la vista web aún no está lista"));
        }
        (*found)->webview->Navigate(widen(target.href()).c_str());
        return {};
    }

    void show_app() override {
        // ShowWindow can run the window procedure before it returns, so nothing handled there may
        // remove a window from this list during the loop.
        for (const auto& window : backend_.windows) {
            ShowWindow(window->hwnd, SW_SHOW);
        }
    }
    void hide_app() override {
        for (const auto& window : backend_.windows) {
            ShowWindow(window->hwnd, SW_HIDE);
        }
    }
    // Ends the loop the way closing the last window does, so the exit event still comes.
    void exit_app(int status) override {
        // Without a running loop the quit message would wait in the thread's queue and end the
        // next loop as soon as it started. PostQuitMessage acts on the calling thread, so this
        // must run on the loop's own.
        if (backend_.loop_running) {
            PostQuitMessage(status);
        }
    }

    void deliver_event(std::string_view label, std::uint64_t, const json& message) override {
        auto found = find(label);
        if (!found || !(*found)->webview) {
            return;
        }
        // The page receives an object with the single key "shell:event". The replace handler puts
        // U+FFFD in place of invalid UTF-8, where the default would throw out of this method.
        const std::string text =
            json{{"shell:event", message}}.dump(-1, ' ', false, json::error_handler_t::replace);
        (*found)->webview->PostWebMessageAsJson(widen(text).c_str());
    }

  private:
    // On success the pointer is never null, which is why callers write **found without a further
    // test. The record still belongs to the backend, so don't keep the pointer beyond the call.
    std::expected<WindowRecord*, std::string> find(std::string_view label) const {
        WindowRecord* record = backend_.find(label);
        if (record == nullptr) {
            return std::unexpected("no existe la ventana \"" + std::string(label) + "\"");
        }
        return record;
    }

    // Runs f only for a known label and ignores what it returns. Success therefore means that the
    // window was found, not that the Win32 call inside f worked.
    template <class F>
    std::expected<void, std::string> with_window(std::string_view label, F&& f) {
        auto found = find(label);
        if (!found) {
            return std::unexpected(found.error());
        }
        f((*found)->hwnd);
        return {};
    }

    static UINT dpi_of(HWND hwnd) {
        const UINT dpi = GetDpiForWindow(hwnd);
        return dpi != 0 ? dpi : DEFAULT_DPI;
    }

    // Not owned: the backend must outlive this host. command_bridge stores the host in that same
    // backend.
    Backend& backend_;
};

}  // namespace

// Creates the bridge on the first call and returns that same one afterwards, so `app` matters only
// the first time. There is no lock around the test and the assignment.
CommandBridge& command_bridge(App& app, Backend& backend) {
    if (!backend.bridge) {
        auto host = std::make_shared<Win32Host>(backend);
        // The bridge is given the host by reference, so the backend stores the host as well to
        // keep it alive. It must be dereferenced here, before the move below empties the local
        // pointer.
        backend.bridge = std::make_shared<CommandBridge>(app.config(), *host);
        backend.host = std::move(host);
    }
    return *backend.bridge;
}

}  // namespace shell::win32
