// The progress line on WebView2: a child window a few pixels high across the top of the window,
// above the web view's own, that never activates and takes no input (disabled, and transparent
// to the mouse).
//
// The runtime tells no progress of a navigation, only its steps: NavigationStarting (again,
// with the same id and IsRedirected, at each redirect), ContentLoading once the document
// arrives (the commit), and NavigationCompleted for every navigation that started, one that a
// newer navigation overtook or the host cancelled included (OPERATION_CANCELED). So the line
// goes forward on its own, slower as it goes and never past nine tenths, steps at each
// redirect, and goes at the commit or the completion of its own navigation: events carry the
// navigation's id, and an older navigation's completion, before or after the newer one's
// start, leaves the newer one's line alone.

#include <algorithm>
#include <cmath>
#include <optional>

#include "backend.hpp"
#include "system.hpp"

namespace shell::win32 {
namespace {

constexpr int DEFAULT_DPI = 96;
constexpr const wchar_t* LINE_CLASS = L"ShellProgressLine";
// Logical pixels: thin enough to hide nothing of the page's own controls.
constexpr int LINE_HEIGHT = 3;
// Amber, as on Linux: seen on a white page being made and on the till's dark ones alike.
constexpr COLORREF LINE_COLOUR = RGB(0xff, 0x9f, 0x1c);
// Where the line starts, how much each redirect adds, and how it creeps on meanwhile: a part of
// what is left to nine tenths at every tick.
constexpr double FIRST_SHOWN = 0.1;
constexpr double REDIRECT_STEP = 0.15;
constexpr double CREEP_LIMIT = 0.9;
constexpr double CREEP_SHARE = 0.06;
constexpr UINT CREEP_MS = 150;
constexpr UINT_PTR DUE_TIMER = 1;
constexpr UINT_PTR CREEP_TIMER = 2;

struct LoadingState {
    HWND line = nullptr;               // a child of the window, destroyed with it
    std::optional<UINT64> navigation;  // the navigation the line waits for or shows
    double fraction = 0.0;
};

void place(const WindowRecord& record, const LoadingState& state) {
    RECT client{};
    GetClientRect(record.hwnd, &client);
    const UINT dpi = GetDpiForWindow(record.hwnd);
    const int height =
        MulDiv(LINE_HEIGHT, dpi != 0 ? static_cast<int>(dpi) : DEFAULT_DPI, DEFAULT_DPI);
    const int width =
        std::max(1, static_cast<int>(std::lround((client.right - client.left) * state.fraction)));
    // On top of the web view's window, every time: the runtime may have put its own above.
    SetWindowPos(state.line, HWND_TOP, 0, 0, width, height, SWP_NOACTIVATE | SWP_SHOWWINDOW);
}

void end(LoadingState& state) {
    state.navigation.reset();
    if (state.line != nullptr) {
        KillTimer(state.line, DUE_TIMER);
        KillTimer(state.line, CREEP_TIMER);
        ShowWindow(state.line, SW_HIDE);
    }
}

LRESULT CALLBACK line_procedure(HWND line, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        SetWindowLongPtrW(
            line, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
        return DefWindowProcW(line, message, wparam, lparam);
    }
    auto* record = reinterpret_cast<WindowRecord*>(GetWindowLongPtrW(line, GWLP_USERDATA));
    switch (message) {
        case WM_NCHITTEST:
            return HTTRANSPARENT;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case WM_TIMER: {
            if (record == nullptr) {
                return 0;
            }
            auto& state = record->slots.slot<LoadingState>();
            if (wparam == DUE_TIMER) {
                KillTimer(line, DUE_TIMER);
                state.fraction = FIRST_SHOWN;
                SetTimer(line, CREEP_TIMER, CREEP_MS, nullptr);
            } else if (wparam == CREEP_TIMER) {
                state.fraction += (CREEP_LIMIT - state.fraction) * CREEP_SHARE;
            }
            place(*record, state);
            return 0;
        }
        default:
            return DefWindowProcW(line, message, wparam, lparam);
    }
}

bool register_line_class() {
    static const bool registered = [] {
        WNDCLASSEXW line_class{};
        line_class.cbSize = sizeof(line_class);
        line_class.lpfnWndProc = line_procedure;
        line_class.hInstance = GetModuleHandleW(nullptr);
        line_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // The class's brush paints the whole line; it lives as long as the process.
        line_class.hbrBackground = CreateSolidBrush(LINE_COLOUR);
        line_class.lpszClassName = LINE_CLASS;
        return RegisterClassExW(&line_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

HRESULT on_starting(WindowRecord& record, ICoreWebView2NavigationStartingEventArgs* args) {
    auto& state = record.slots.slot<LoadingState>();
    UINT64 id = 0;
    BOOL redirected = FALSE;
    BOOL cancelled = FALSE;
    if (FAILED(args->get_NavigationId(&id))) {
        return S_OK;
    }
    if (SUCCEEDED(args->get_IsRedirected(&redirected)) && redirected && state.navigation == id) {
        if (IsWindowVisible(state.line)) {
            state.fraction = std::min(CREEP_LIMIT, state.fraction + REDIRECT_STEP);
            place(record, state);
        }
        return S_OK;
    }
    end(state);
    if (SUCCEEDED(args->get_Cancel(&cancelled)) && cancelled) {
        return S_OK;  // refused before it began: nothing is on its way
    }
    CoString uri;
    if (FAILED(args->get_Uri(uri.out())) || uri.get() == nullptr) {
        return S_OK;
    }
    const auto target = url::parse(narrow(uri.view()));
    if (!target) {
        return S_OK;
    }
    const auto after = record.loading->progress_line_after(*target);
    if (!after) {
        return S_OK;
    }
    state.navigation = id;
    const auto delay = std::clamp<std::chrono::milliseconds::rep>(
        after->count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(state.line, DUE_TIMER, static_cast<UINT>(delay), nullptr);
    return S_OK;
}

// The line's navigation has its document, or has ended however it ended.
template <class Args>
HRESULT on_done(WindowRecord& record, Args* args) {
    auto& state = record.slots.slot<LoadingState>();
    UINT64 id = 0;
    if (args != nullptr && SUCCEEDED(args->get_NavigationId(&id)) && state.navigation == id) {
        end(state);
    }
    return S_OK;
}

// Without a loading handler no navigation shows the line, and no window is made for it. Each
// web view the window gets subscribes anew; the line is the window's.
std::expected<void, std::string> attach_loading(WindowRecord& record) {
    if (record.loading == nullptr || !record.webview) {
        return {};
    }
    auto& state = record.slots.slot<LoadingState>();
    end(state);
    if (state.line == nullptr) {
        if (!register_line_class()) {
            return std::unexpected("No se pudo preparar la línea de progreso de la ventana (" +
                                   win32_error_text(GetLastError()) + ")");
        }
        state.line = CreateWindowExW(WS_EX_NOACTIVATE, LINE_CLASS, L"",
                                     WS_CHILD | WS_DISABLED | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                     record.hwnd, nullptr, GetModuleHandleW(nullptr), &record);
        if (state.line == nullptr) {
            return std::unexpected("No se pudo crear la línea de progreso de la ventana (" +
                                   win32_error_text(GetLastError()) + ")");
        }
    }

    auto current = record_of_this_webview(record);
    FailedLines failed;
    auto check = [&failed](HRESULT hr, const char* what) {
        if (FAILED(hr)) {
            failed.add(std::string("No se pudo seguir la carga de la página (") + what + ": " +
                       hresult_text(hr) + ")");
        }
    };
    EventRegistrationToken token{};
    check(record.webview->add_NavigationStarting(
              make_handler<ICoreWebView2NavigationStartingEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                      WindowRecord* record = current();
                      return record != nullptr && args != nullptr ? on_starting(*record, args)
                                                                  : S_OK;
                  })
                  .Get(),
              &token),
          "NavigationStarting");
    check(record.webview->add_ContentLoading(
              make_handler<ICoreWebView2ContentLoadingEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                      WindowRecord* record = current();
                      return record != nullptr ? on_done(*record, args) : S_OK;
                  })
                  .Get(),
              &token),
          "ContentLoading");
    check(record.webview->add_NavigationCompleted(
              make_handler<ICoreWebView2NavigationCompletedEventHandler>(
                  [current](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                      WindowRecord* record = current();
                      return record != nullptr ? on_done(*record, args) : S_OK;
                  })
                  .Get(),
              &token),
          "NavigationCompleted");
    return failed.result();
}

}  // namespace

const WindowFeature loading_feature{"loading", false, attach_loading};

void fit_progress_line(WindowRecord& record) {
    auto* state = record.slots.find<LoadingState>();
    if (state != nullptr && state->line != nullptr && IsWindowVisible(state->line)) {
        place(record, *state);
    }
}

}  // namespace shell::win32
