// The progress line on the stand-in runtime: a child window across the top of the main window,
// shown once a navigation of the server's has gone its delay without a document, moving on while
// it waits, and gone at the commit, at a failure and when a newer navigation cancels it, in
// either order of the events the reference leaves open. It never takes the focus.

#include <chrono>
#include <optional>
#include <string>

#include "stand_in_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using stand_in::parse;
using stand_in::pump_for;
using stand_in::pump_until;
using stand_in::setup_outcome;
using stand_in::Win32Shell;
using stand_in::window_titled;

constexpr const wchar_t* SLOW_PAGE = L"http://127.0.0.1:8788/lenta";

class ProgressLine : public Win32Shell {
  protected:
    // The main window, whose line shows after `delay` for the server's addresses only.
    std::expected<void, std::string> window(shell::App& app, const std::string& title,
                                            std::chrono::milliseconds delay) {
        return setup_outcome(
            hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                .title(title)
                .inner_size(640, 480)
                .on_navigation([](const url::Url&) { return true; })
                .progress_line(
                    [delay](const url::Url& target) -> std::optional<std::chrono::milliseconds> {
                        if (target.host().value_or("") == "127.0.0.1" && target.port() == 8788) {
                            return delay;
                        }
                        return std::nullopt;
                    })
                .build());
    }

    static HWND line_of(HWND hwnd) {
        return FindWindowExW(hwnd, nullptr, L"ShellProgressLine", nullptr);
    }

    static int line_width(HWND line) {
        RECT rect{};
        GetWindowRect(line, &rect);
        return rect.right - rect.left;
    }

    // The window's first page has loaded; the slow page is asked for and waits for its server.
    static UINT64 start_slow(fakes::WebView& webview) {
        webview.slow = [](const std::wstring& uri) { return uri == SLOW_PAGE; };
        EXPECT_TRUE(fakes::settle());
        webview.page_navigate(SLOW_PAGE);
        return webview.last_navigation_id;
    }
};

TEST_F(ProgressLine, ShowsAcrossTheTopAfterItsDelayMovesOnAndGoesAtTheCommit) {
    run([&](shell::App& app) { return window(app, "linea-commit", 300ms); },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"linea-commit");
            auto& webview = fake.only_webview();
            const HWND line = line_of(hwnd);
            ASSERT_NE(line, nullptr);
            const HWND active = GetActiveWindow();
            const UINT64 id = start_slow(webview);
            ASSERT_TRUE(pump_until([&] { return IsWindowVisible(line) != FALSE; }));
            ASSERT_FALSE(webview.load(id)->completed);

            // Three pixels at the window's DPI, at the top left, above every other child.
            RECT client{};
            GetClientRect(hwnd, &client);
            RECT rect{};
            GetWindowRect(line, &rect);
            MapWindowPoints(HWND_DESKTOP, hwnd, reinterpret_cast<POINT*>(&rect), 2);
            EXPECT_EQ(rect.left, 0);
            EXPECT_EQ(rect.top, 0);
            EXPECT_EQ(rect.bottom - rect.top,
                      MulDiv(3, static_cast<int>(GetDpiForWindow(hwnd)), 96));
            EXPECT_GT(rect.right, 0);
            EXPECT_LT(rect.right, client.right);
            EXPECT_EQ(GetWindow(hwnd, GW_CHILD), line);

            // Never the focus, never activated, no input.
            EXPECT_NE(GetFocus(), line);
            EXPECT_EQ(GetActiveWindow(), active);
            EXPECT_FALSE(IsWindowEnabled(line));

            // While the server keeps it waiting the line goes on.
            const int first = line_width(line);
            EXPECT_TRUE(pump_until([&] { return line_width(line) > first; }));

            // The document comes: the line is gone by the time ContentLoading has been heard,
            // before the navigation completes.
            std::optional<bool> shown_at_content;
            auto site_zoom = webview.content_loaded;
            webview.content_loaded = [&](const std::wstring& uri) {
                shown_at_content = IsWindowVisible(line) != FALSE;
                if (site_zoom) {
                    site_zoom(uri);
                }
            };
            webview.answer(id);
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(webview.source, SLOW_PAGE);
            ASSERT_TRUE(shown_at_content.has_value());
            EXPECT_FALSE(*shown_at_content);
            EXPECT_FALSE(IsWindowVisible(line));
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

// A load that commits within its delay shows nothing: its timer goes with the commit.
TEST_F(ProgressLine, ALoadThatCommitsInTimeNeverShowsIt) {
    run([&](shell::App& app) { return window(app, "linea-rapida", 800ms); },
        [&](shell::App&) {
            const HWND hwnd = window_titled(L"linea-rapida");
            auto& webview = fake.only_webview();
            ASSERT_TRUE(fakes::settle());
            webview.page_navigate(L"http://127.0.0.1:8788/mesas");
            ASSERT_TRUE(fakes::settle());
            pump_for(1200);
            EXPECT_FALSE(IsWindowVisible(line_of(hwnd)));
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        });
}

TEST_F(ProgressLine, GoesWhenTheLoadFailsOrAnotherOneCancelsIt) {
    using Order = fakes::WebView::OvertakeOrder;
    enum class End { Failure, CancelledByAPageWithoutLine, CancelledByAnotherSlowPage };
    struct Case {
        const char* name;
        End end;
        Order order;
    };
    for (const Case c :
         {Case{"fallo", End::Failure, Order::OlderCompletesFirst},
          Case{"cancelada-antes", End::CancelledByAPageWithoutLine, Order::OlderCompletesFirst},
          Case{"cancelada-despues", End::CancelledByAPageWithoutLine, Order::NewerStartsFirst},
          Case{"otra-lenta-antes", End::CancelledByAnotherSlowPage, Order::OlderCompletesFirst},
          Case{"otra-lenta-despues", End::CancelledByAnotherSlowPage, Order::NewerStartsFirst}}) {
        SCOPED_TRACE(c.name);
        fakes::WebView::overtake_order = c.order;
        fake.environments.clear();
        const std::string title = std::string("linea-") + c.name;
        run([&](shell::App& app) { return window(app, title, 300ms); },
            [&](shell::App&) {
                const HWND hwnd = window_titled(stand_in::wide(title));
                auto& webview = fake.only_webview();
                const HWND line = line_of(hwnd);
                const UINT64 id = start_slow(webview);
                ASSERT_TRUE(pump_until([&] { return IsWindowVisible(line) != FALSE; }));
                switch (c.end) {
                    case End::Failure:
                        webview.network = [](const std::wstring&) {
                            return std::optional(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET);
                        };
                        webview.answer(id);
                        break;
                    case End::CancelledByAPageWithoutLine:
                        webview.page_navigate(L"about:blank");
                        break;
                    case End::CancelledByAnotherSlowPage:
                        webview.page_navigate(SLOW_PAGE);
                        break;
                }
                ASSERT_TRUE(fakes::settle());
                ASSERT_TRUE(webview.load(id)->completed);
                if (c.end != End::CancelledByAnotherSlowPage) {
                    EXPECT_FALSE(IsWindowVisible(line));
                } else {
                    // The older navigation's end is not the newer one's: its line comes and
                    // stays until its own document does.
                    const UINT64 newer = webview.last_navigation_id;
                    ASSERT_NE(newer, id);
                    EXPECT_TRUE(pump_until([&] { return IsWindowVisible(line) != FALSE; }));
                    webview.answer(newer);
                    ASSERT_TRUE(fakes::settle());
                    EXPECT_FALSE(IsWindowVisible(line));
                }
                PostMessageW(hwnd, WM_CLOSE, 0, 0);
            });
    }
}

}  // namespace
