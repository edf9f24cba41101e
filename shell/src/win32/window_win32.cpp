// The win32 backend's windows: a plain top-level window per request, sized in physical pixels
// at its monitor's DPI, whose client area the web view fills.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "../app_impl.hpp"
#include "backend.hpp"
#include "system.hpp"

namespace shell {
namespace win32 {

std::expected<std::optional<Monitor>, std::string> monitor_record(HMONITOR handle);

namespace {

constexpr const wchar_t* WINDOW_CLASS = L"ShellWebViewWindow";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;
constexpr DWORD WINDOW_EX_STYLE = 0;
constexpr UINT DEFAULT_DPI = 96;
// The application icon in the executable's resources.
constexpr WORD APPLICATION_ICON = 32512;

// The size Windows would pick for a window that asks for none.
constexpr LogicalSize FALLBACK_INNER_SIZE{800.0, 600.0};

// A minimum client size in physical pixels, rounded up so the client area never ends up
// smaller than asked.
int minimum_physical(double logical, UINT dpi) {
    return static_cast<int>(std::ceil(std::max(0.0, logical) * dpi / DEFAULT_DPI));
}

struct Placement {
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    int outer_width = 0, outer_height = 0;
};

// How much the frame (borders and title bar) adds around a client area at a DPI.
RECT frame_extents(UINT dpi) {
    RECT frame{0, 0, 0, 0};
    AdjustWindowRectExForDpi(&frame, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
    return frame;
}

Placement place(const WindowRequest& request, const std::optional<Monitor>& monitor) {
    const UINT dpi = monitor && monitor->scale_factor > 0
                         ? static_cast<UINT>(std::lround(monitor->scale_factor * DEFAULT_DPI))
                         : DEFAULT_DPI;
    const LogicalSize inner = request.inner_size.value_or(FALLBACK_INNER_SIZE);
    int inner_width = std::max(1, physical(inner.width, dpi));
    int inner_height = std::max(1, physical(inner.height, dpi));
    const RECT frame = frame_extents(dpi);
    const int frame_width = frame.right - frame.left;
    const int frame_height = frame.bottom - frame.top;  // the title bar included

    Placement placement;
    if (monitor && request.overflow_margin) {
        // The whole window, frame and title bar counted, stays inside the work area less the
        // margin; the client area gives up what does not fit.
        const int room_width =
            static_cast<int>(monitor->work_width) - physical(request.overflow_margin->width, dpi);
        const int room_height =
            static_cast<int>(monitor->work_height) - physical(request.overflow_margin->height, dpi);
        inner_width = std::max(1, std::min(inner_width, room_width - frame_width));
        inner_height = std::max(1, std::min(inner_height, room_height - frame_height));
    }
    if (request.min_inner_size) {
        // Windows holds every window to its minimum, the first size included; a margin that
        // would cut below it gives way. Working that out here keeps the centring true.
        inner_width = std::max(inner_width, minimum_physical(request.min_inner_size->width, dpi));
        inner_height =
            std::max(inner_height, minimum_physical(request.min_inner_size->height, dpi));
    }
    placement.outer_width = inner_width + frame_width;
    placement.outer_height = inner_height + frame_height;
    if (monitor && request.center) {
        // A window larger than the work area keeps its title bar on the screen.
        placement.x =
            monitor->work_x +
            std::max(0, (static_cast<int>(monitor->work_width) - placement.outer_width) / 2);
        placement.y =
            monitor->work_y +
            std::max(0, (static_cast<int>(monitor->work_height) - placement.outer_height) / 2);
    }
    return placement;
}

// The executable's application icon at one of the system's icon sizes, or none.
HICON resource_icon(int metric_x, int metric_y) {
    return static_cast<HICON>(LoadImageW(
        GetModuleHandleW(nullptr), MAKEINTRESOURCEW(APPLICATION_ICON), IMAGE_ICON,
        GetSystemMetrics(metric_x), GetSystemMetrics(metric_y), LR_DEFAULTCOLOR | LR_SHARED));
}

// The configuration's default window icon at one of the system's icon sizes, for a program
// whose executable carries no icon of its own. The caller destroys it.
HICON configured_icon(const RgbaImage& image, int metric_x, int metric_y) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() < std::size_t{image.width} * image.height * 4) {
        return nullptr;
    }
    // A top-down (negative height) 32-bit DIB with alpha; Windows keeps its pixels as BGRA.
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) {
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(bits);
    const auto& in = image.pixels;
    for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
        out[i * 4 + 0] = in[i * 4 + 2];
        out[i * 4 + 1] = in[i * 4 + 1];
        out[i * 4 + 2] = in[i * 4 + 0];
        out[i * 4 + 3] = in[i * 4 + 3];
    }
    HBITMAP mask =
        CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(color);
    if (icon == nullptr) {
        return nullptr;
    }
    HICON sized = static_cast<HICON>(CopyImage(icon, IMAGE_ICON, GetSystemMetrics(metric_x),
                                               GetSystemMetrics(metric_y), LR_COPYDELETEORG));
    return sized != nullptr ? sized : icon;
}

// One class for every window of the process, registered with the first one.
std::expected<void, std::string> register_window_class() {
    static bool registered = false;
    if (registered) {
        return {};
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = resource_icon(SM_CXICON, SM_CYICON);
    window_class.hIconSm = resource_icon(SM_CXSMICON, SM_CYSMICON);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return std::unexpected("RegisterClassExW: " + win32_error_text(GetLastError()));
    }
    registered = true;
    return {};
}

WindowRecord* record_of(HWND hwnd) {
    return reinterpret_cast<WindowRecord*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

}  // namespace

int physical(double logical, UINT dpi) {
    return static_cast<int>(std::lround(logical * dpi / DEFAULT_DPI));
}

void WindowRecord::close_webview() {
    closing = true;
    drop_webview();
}

void WindowRecord::drop_webview() {
    drop_print_copies(*this);
    if (controller) {
        controller->Close();
    }
    webview.Reset();
    controller.Reset();
    environment.Reset();
}

void WindowRecord::focus_webview() const {
    if (controller && GetActiveWindow() == hwnd) {
        controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

void WindowRecord::fit_webview() const {
    if (!controller) {
        return;
    }
    RECT client{};
    GetClientRect(hwnd, &client);
    controller->put_Bounds(client);
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_SHELL_AFTER_EVENT) {
        run_posted(lparam);
        return 0;
    }
    if (message == WM_NCCREATE) {
        auto* record =
            static_cast<WindowRecord*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        record->hwnd = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record));
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    WindowRecord* record = record_of(hwnd);
    if (record == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    switch (message) {
        case WM_BRING_TO_FRONT:
            bring_window_to_front(hwnd);
            return 0;
        case WM_TIMER:
            if (static_cast<UINT_PTR>(wparam) == RESTART_TIMER) {
                KillTimer(hwnd, RESTART_TIMER);
                restart_now(*record);
                return 0;
            }
            run_page_timer(*record, static_cast<UINT_PTR>(wparam));
            return 0;
        case WM_COMMAND:
            if (LOWORD(wparam) == RETRY_BUTTON && HIWORD(wparam) == BN_CLICKED) {
                restart_now(*record);
                return 0;
            }
            return DefWindowProcW(hwnd, message, wparam, lparam);
        case WM_GETMINMAXINFO: {
            if (record->min_inner_size) {
                // The minimum is a client-area size in logical pixels; Windows wants the whole
                // window's, at the DPI the window has now.
                UINT dpi = GetDpiForWindow(hwnd);
                dpi = dpi != 0 ? dpi : DEFAULT_DPI;
                const RECT frame = frame_extents(dpi);
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize.x = minimum_physical(record->min_inner_size->width, dpi) +
                                         (frame.right - frame.left);
                info->ptMinTrackSize.y = minimum_physical(record->min_inner_size->height, dpi) +
                                         (frame.bottom - frame.top);
            }
            return 0;
        }
        case WM_DPICHANGED: {
            // Windows suggests where the window goes at the new DPI, keeping its logical size.
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE: {
            // Hidden while minimised, as WebView2 asks (ICoreWebView2Controller IsVisible);
            // back from minimised, whether restored or maximised, the page is drawn again
            // and takes the keys, since the activation came while the window was still
            // minimised and gave it none.
            const bool minimised = wparam == SIZE_MINIMIZED;
            const bool restored = std::exchange(record->minimised, minimised) && !minimised;
            if (record->controller) {
                record->controller->put_IsVisible(!minimised);
            }
            record->fit_webview();
            fit_engine_down_panel(*record);
            fit_progress_line(*record);
            if (restored) {
                record->focus_webview();
                redraw_page(*record, RedrawCause::Restored);
            }
            return 0;
        }
        case WM_POWERBROADCAST:
            // Once per wake, whether or not someone is at the machine.
            if (wparam == PBT_APMRESUMEAUTOMATIC) {
                redraw_page(*record, RedrawCause::Resumed);
            }
            return TRUE;
        case WM_MOVE:
            if (record->controller) {
                record->controller->NotifyParentWindowPositionChanged();
            }
            return 0;
        case WM_SETFOCUS:
            if (record->controller) {
                record->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            }
            return 0;
        case WM_ACTIVATE:
            // Activated (not minimised): the page takes the keys at once. Left to
            // DefWindowProc, the focus would go to this window, around the page.
            if (LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0 && record->controller) {
                record->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                return 0;
            }
            return DefWindowProcW(hwnd, message, wparam, lparam);
        case WM_CLOSE:
            // Its state is read while the window is still on show.
            report_placement(*record);
            // The web view goes before its window, as WebView2 asks.
            record->close_webview();
            DestroyWindow(hwnd);
            return 0;
        case WM_QUERYENDSESSION:
            // The end is never refused, only held while WM_ENDSESSION's work is done.
            hold_session_end(*record);
            return TRUE;
        case WM_ENDSESSION:
            if (wparam) {
                // The process may be ended as soon as this returns: everything is done here.
                record->backend->end_session();
            } else {
                release_session_end(*record->backend);
            }
            return 0;
        case WM_DESTROY:
            // A window destroyed without a close (the command bridge, the end of the run).
            report_placement(*record);
            return 0;
        case WM_NCDESTROY: {
            Backend* backend = record->backend;
            record->close_webview();
            for (HICON icon : {record->big_icon, record->small_icon}) {
                if (icon != nullptr) {
                    DestroyIcon(icon);
                }
            }
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            // Work posted to this window still runs: a hand-over the user asked for is not
            // lost because the window closed meanwhile.
            MSG posted;
            while (PeekMessageW(&posted, hwnd, WM_SHELL_AFTER_EVENT, WM_SHELL_AFTER_EVENT,
                                PM_REMOVE)) {
                // A pending WM_QUIT comes out whatever the filter: it goes back for the loop
                // it belongs to (a session end re-posts one it met while it waited).
                if (posted.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(posted.wParam));
                    break;
                }
                run_posted(posted.lParam);
            }
            backend->window_gone(hwnd);  // frees the record
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
    }
}

}  // namespace win32

std::expected<Window, std::string> WindowBuilder::build() {
    auto* backend = static_cast<win32::Backend*>(app_.impl().backend.get());
    if (backend == nullptr) {
        return std::unexpected(std::string("la aplicación no tiene escritorio"));
    }
    const WindowRequest& request = request_;
    if (backend->find(request.label) != nullptr) {
        return std::unexpected("ya existe una ventana \"" + request.label + "\"");
    }
    backend->app = &app_;
    if (auto registered = win32::register_window_class(); !registered) {
        return std::unexpected(registered.error());
    }

    // A failing monitor query only costs the placement: the window opens all the same.
    std::optional<Monitor> monitor;
    if (auto queried = app_.primary_monitor()) {
        monitor = *queried;
    }
    const win32::Placement placement = win32::place(request, monitor);

    auto record = std::make_unique<win32::WindowRecord>();
    record->backend = backend;
    record->label = request.label;
    record->min_inner_size = request.min_inner_size;
    // Each concern's handler, asked for once.
    record->client = request.client;
    record->navigation = record->client->navigation();
    record->downloads = record->client->downloads();
    record->page = record->client->page();
    record->print = record->client->print();
    record->zoom = record->client->zoom();
    record->menu = record->client->menu();
    record->placement = record->client->placement();
    record->loading = record->client->loading();
    record->start_address = std::string(request.url.href());
    win32::WindowRecord& window = *record;
    backend->windows.push_back(std::move(record));

    const HWND hwnd = CreateWindowExW(
        win32::WINDOW_EX_STYLE, win32::WINDOW_CLASS, win32::widen(request.title).c_str(),
        win32::WINDOW_STYLE, placement.x, placement.y, placement.outer_width,
        placement.outer_height, nullptr, nullptr, GetModuleHandleW(nullptr), &window);
    if (hwnd == nullptr) {
        const DWORD error = GetLastError();
        std::erase_if(backend->windows, [&](const auto& w) { return w.get() == &window; });
        return std::unexpected("CreateWindowExW: " + win32::win32_error_text(error));
    }
    // Without an icon in the executable the class has none; the configuration's stands in.
    if (const auto& icon = app_.config().default_window_icon;
        icon && win32::resource_icon(SM_CXICON, SM_CYICON) == nullptr) {
        window.big_icon = win32::configured_icon(*icon, SM_CXICON, SM_CYICON);
        window.small_icon = win32::configured_icon(*icon, SM_CXSMICON, SM_CYSMICON);
        SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window.big_icon));
        SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window.small_icon));
    }
    win32::start_webview(app_, window);
    ShowWindow(hwnd, win32::open_placement(window));
    UpdateWindow(hwnd);
    win32::front_window_shown(*backend, hwnd);
    return Window(request.label);
}

}  // namespace shell
