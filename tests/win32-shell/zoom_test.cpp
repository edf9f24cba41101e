// The page's zoom on the stand-in runtime: put before the first page, held in its bounds and put
// again after each navigation; against what the runtime does with it by itself; and the zoom's
// and the context menu's subscriptions when the runtime refuses them.

#include <algorithm>
#include <string>
#include <vector>

#include "stand_in_fixture.hpp"

namespace {

using stand_in::outcome_of;
using stand_in::parse;
using stand_in::pump_until;
using stand_in::setup_outcome;
using stand_in::Win32Shell;
using stand_in::window_titled;

// Ctrl with or without its key held, for this thread's key state (GetKeyState).
void hold_control(bool down) {
    BYTE keys[256];
    GetKeyboardState(keys);
    keys[VK_CONTROL] = down ? 0x80 : 0;
    SetKeyboardState(keys);
}

class Zoom : public stand_in::Run {};

// The runtime remembers the last zoom the user chose for each site in its profile and applies it
// when a page of that site loads, raising ZoomFactorChanged right after ContentLoading. That is
// no choice of the cashier's: nothing is saved and the till's zoom comes back, so a zoom left
// from another day, or one Ctrl+0 undid, never returns by itself.
TEST_F(Zoom, AZoomTheRuntimeRemembersForTheSiteIsPutBackAndNeverSaved) {
    (*fake.site_zooms)[L"http://127.0.0.1:8788"] = 1.5;  // from an earlier run
    std::vector<double> saved;
    run(
        [&](shell::App& app) {
            return outcome_of(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("zoom-sitio")
                    .zoom({1.25, 0.5, 3.0, [&](double factor) { saved.push_back(factor); }})
                    .build());
        },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = *controller.webview.Get();
            ASSERT_TRUE(fakes::settle());
            // The start page loaded, the runtime applied the site's 150 % on its own, and the
            // till's 125 % came back.
            ASSERT_TRUE(webview.loads.front().completed);
            EXPECT_EQ(controller.zoom, 1.25);
            EXPECT_TRUE(saved.empty());

            // The cashier's own choices are saved, and the runtime remembers the last one.
            controller.user_zoom(2.0);
            hold_control(true);
            EXPECT_TRUE(controller.press_key('0'));
            hold_control(false);
            EXPECT_EQ(saved, (std::vector{2.0, 1.0}));
            EXPECT_EQ((*fake.site_zooms)[L"http://127.0.0.1:8788"], 2.0);

            // The next page of the site: the runtime brings back 200 %, the till stays at 100 %.
            webview.page_navigate(L"http://127.0.0.1:8788/mesas");
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/mesas");
            EXPECT_EQ(controller.zoom, 1.0);
            EXPECT_EQ(saved, (std::vector{2.0, 1.0}));
            PostMessageW(window_titled(L"zoom-sitio"), WM_CLOSE, 0, 0);
        });
}

// What keeps the page working, the zoom's upkeep and the menu's own check item, is logged when
// it cannot be subscribed, and the window goes on without it: the page shows, the menu keeps
// its other items, and an item that would do nothing is not shown.
TEST_F(Zoom, ZoomAndMenuSubscriptionsThatFailAreLoggedAndTheWindowGoesOn) {
    fakes::WebView::failing = {"ZoomFactorChanged", "AcceleratorKeyPressed", "ContentLoading",
                               "CustomItemSelected"};
    std::vector<std::wstring> menu;
    const int status = run(
        [&](shell::App& app) {
            return outcome_of(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("zoom-sin-eventos")
                    .zoom({1.25, 0.5, 3.0, [](double) {}})
                    .menu_check({"Imprimir sin diálogo", [] { return false; }, [](bool) {}})
                    .build());
        },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = *controller.webview.Get();
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");
            EXPECT_EQ(controller.zoom, 1.25);  // put all the same
            menu = webview.context_menu({L"copy", L"paste", L"-", L"reload"});
            PostMessageW(window_titled(L"zoom-sin-eventos"), WM_CLOSE, 0, 0);
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(menu, (std::vector<std::wstring>{L"copy", L"paste", L"-", L"reload"}));
    for (const std::string expected :
         {"No se pudo vigilar el zoom de la vista web (ZoomFactorChanged: 0x80004005)",
          "No se pudo vigilar el zoom de la vista web (AcceleratorKeyPressed: 0x80004005)",
          "No se pudo vigilar el zoom de la vista web (ContentLoading: 0x80004005)",
          "No se pudo añadir «Imprimir sin diálogo» al menú contextual (CustomItemSelected: "
          "0x80004005)"}) {
        EXPECT_EQ(std::count(notices.begin(), notices.end(), expected), 1) << expected;
    }
}

TEST_F(Win32Shell, TheZoomIsPutBeforeTheFirstPageHeldInItsBoundsAndPutAgainAfterEachNavigation) {
    std::vector<double> changes;
    run(
        [&](shell::App& app) {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("zoom")
                    .zoom({1.25, 0.5, 3.0, [&](double factor) { changes.push_back(factor); }})
                    .build());
        },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = *controller.webview.Get();
            // The first page already shows at the window's zoom.
            const auto& journal = webview.journal;
            const auto put = std::find(journal.begin(), journal.end(), "put ZoomFactor");
            ASSERT_NE(put, journal.end());
            EXPECT_LT(put, std::find(journal.begin(), journal.end(), "Navigate"));
            EXPECT_EQ(controller.zoom, 1.25);
            EXPECT_TRUE(changes.empty());

            // The user's changes, held within the bounds and put back as the default.
            struct Case {
                double user, kept;
            };
            for (const Case c : {Case{1.5, 1.5}, Case{4.0, 3.0}, Case{0.25, 0.5}, Case{2.0, 2.0}}) {
                SCOPED_TRACE(c.user);
                controller.user_zoom(c.user);
                ASSERT_FALSE(changes.empty());
                EXPECT_EQ(changes.back(), c.kept);
                EXPECT_EQ(controller.zoom, c.kept);
            }
            EXPECT_EQ(changes, (std::vector{1.5, 3.0, 0.5, 2.0}));

            // Every navigation ends with the window's zoom, whatever the runtime made of it.
            for (const wchar_t* address :
                 {L"http://127.0.0.1:8788/mesas", L"http://127.0.0.1:8788/"}) {
                controller.zoom = 1.0;
                EXPECT_FALSE(webview.main_frame_navigation_cancelled(address));
                webview.complete_navigation(webview.last_navigation_id, true);
                EXPECT_EQ(controller.zoom, 2.0);
            }
            EXPECT_EQ(changes.size(), 4u);  // nothing the user did

            // A new web view starts at it too.
            fake.environments.back()->crash_browser(fakes::Environment::Order::ProcessFailedFirst);
            ASSERT_TRUE(pump_until([&] {
                const auto& made = fake.environments.back()->controllers;
                return !made.empty() && made.back().Get() != &controller;
            }));
            ASSERT_TRUE(fakes::settle());
            auto& next = *fake.environments.back()->controllers.back().Get();
            ASSERT_FALSE(next.zoom_puts.empty());
            EXPECT_EQ(next.zoom_puts.front(), 2.0);

            // Ctrl+0 is the window's: back to 100 %, not to the zoom the user chose. A 0
            // without Ctrl is the page's.
            EXPECT_FALSE(next.press_key('0'));
            EXPECT_EQ(next.zoom, 2.0);
            hold_control(true);
            EXPECT_TRUE(next.press_key('0'));
            EXPECT_TRUE(next.press_key(VK_NUMPAD0));
            hold_control(false);
            EXPECT_EQ(next.zoom, 1.0);
            EXPECT_EQ(changes, (std::vector{1.5, 3.0, 0.5, 2.0, 1.0}));
            PostMessageW(window_titled(L"zoom"), WM_CLOSE, 0, 0);
        });
}

}  // namespace
