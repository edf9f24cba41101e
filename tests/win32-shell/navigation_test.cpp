// Where a window's page may go, on the stand-in runtime: main-frame navigations put to the hook
// and our own never cancelled, new windows, other programs' schemes, hand-overs after the
// handler has returned, permissions, the application origin's answers, and page messages
// checked by their sender.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/shell.hpp>

#include "stand_in_fixture.hpp"

namespace {

using stand_in::parse;
using stand_in::pump_messages;
using stand_in::setup_outcome;
using stand_in::wide;
using stand_in::Win32Shell;
using stand_in::window_titled;

TEST_F(Win32Shell, MainFrameNavigationsAskTheHookAndRefusalsAreCancelled) {
    struct Case {
        std::wstring address;
        bool cancelled;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {L"http://127.0.0.2/", true, {"http://127.0.0.2/"}},
        {L"http://localhost:8788/x", false, {"http://localhost:8788/x"}},
        {L"http://LOCALHOST:8788/", false, {"http://localhost:8788/"}},
        // The program's own origin is not the server's: it leaves the window too.
        {L"http://app.localhost/", true, {"http://app.localhost/"}},
        // An address our parser rejects is refused without asking.
        {L"http://[::1/", true, {}},
    };
    // One whose address cannot be read is refused without asking.
    run([&](shell::App& app) { return plain_window(app, "navegar"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                navigations.clear();
                EXPECT_EQ(webview.main_frame_navigation_cancelled(c.address), c.cancelled)
                    << shell::win32::narrow(c.address);
                EXPECT_EQ(navigations, c.asked) << shell::win32::narrow(c.address);
            }
            navigations.clear();
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.1:8788/", true));
            EXPECT_TRUE(navigations.empty());
            // Frames inside the page never ask, whatever their address.
            EXPECT_FALSE(webview.frame_navigation_cancelled(L"http://127.0.0.2/marco"));
            EXPECT_TRUE(navigations.empty());
            PostMessageW(window_titled(L"navegar"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, NewWindowRequestsAreHandledWithoutAWindowAndHandedOverOnce) {
    run([&](shell::App& app) { return plain_window(app, "ventanas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            navigations.clear();  // the start page's own
            const auto answer =
                webview.request_new_window(L"http://127.0.0.1:8788/ticket", SIZE{300, 200});
            EXPECT_TRUE(answer.handled);
            EXPECT_FALSE(answer.new_window_supplied);
            EXPECT_EQ(new_windows, std::vector<std::string>{"http://127.0.0.1:8788/ticket"});
            ASSERT_EQ(new_window_sizes.size(), 1u);
            EXPECT_EQ(new_window_sizes.front(), (shell::LogicalSize{300, 200}));
            EXPECT_TRUE(navigations.empty());
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(window_titled(L"ventanas"), WM_CLOSE, 0, 0);
        });
}

// The runtime raises NavigationStarting for our own Navigate and for every reload (F5, the
// page's own): a load that fails at once is followed by our Navigate to its error page at the
// same address, and F5 may come twice in a row. None of these is ever cancelled.
TEST_F(Win32Shell, OurOwnNavigationsAndReloadsAreNeverCancelled) {
    const std::wstring start = L"http://127.0.0.1:8788/";
    on_failure = [](shell::Page& page, const shell::LoadFailure& failure) {
        page.show_error_page("<p>Reintentar</p>", parse(failure.address));
    };
    run([&](shell::App& app) { return hooked_window(app, "recargas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            ASSERT_EQ(webview.loads.size(), 1u);
            EXPECT_EQ(webview.source, start);
            // Nothing listens on the port now: F5 fails, and the error page takes its place.
            webview.network =
                [&](const std::wstring& uri) -> std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> {
                if (uri == start) {
                    return COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
                }
                return std::nullopt;
            };
            webview.page_reload();
            ASSERT_TRUE(fakes::settle());
            ASSERT_EQ(failures.size(), 1u);
            ASSERT_EQ(webview.loads.size(), 3u);
            EXPECT_EQ(webview.loads[1].kind, COREWEBVIEW2_NAVIGATION_KIND_RELOAD);
            EXPECT_EQ(webview.loads[1].failed, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            const auto& error_page = webview.loads[2];
            EXPECT_EQ(error_page.uri, start);
            EXPECT_FALSE(error_page.cancelled);
            ASSERT_TRUE(error_page.served.has_value());
            EXPECT_EQ(std::string(error_page.served->body.begin(), error_page.served->body.end()),
                      "<p>Reintentar</p>");
            EXPECT_EQ(webview.source, start);

            // The server is back; F5 twice in a row, and our own Reload.
            webview.network = nullptr;
            webview.page_reload();
            webview.page_reload();
            ASSERT_TRUE(fakes::settle());
            ASSERT_TRUE(webview.Reload() == S_OK);
            ASSERT_TRUE(fakes::settle());
            ASSERT_EQ(webview.loads.size(), 6u);
            for (std::size_t i = 3; i < 6; ++i) {
                EXPECT_FALSE(webview.loads[i].cancelled) << i;
                EXPECT_EQ(webview.loads[i].kind, COREWEBVIEW2_NAVIGATION_KIND_RELOAD) << i;
            }
            // The first F5 gave way to the second, as in the runtime; the rest loaded.
            EXPECT_TRUE(webview.loads[3].overtaken);
            EXPECT_FALSE(webview.loads[4].failed.has_value());
            EXPECT_FALSE(webview.loads[5].failed.has_value());
            EXPECT_EQ(failures.size(), 1u);  // the runtime's own cancellation is no failure
            PostMessageW(window_titled(L"recargas"), WM_CLOSE, 0, 0);
        });
}

// The runtime raises LaunchingExternalUriScheme for the main frame only after a
// NavigationStarting that was let through, and for frames and scripts by itself.
TEST_F(Win32Shell, LaunchesOfOtherSchemesAreCancelledAndPutToTheHookOncePerNavigation) {
    run([&](shell::App& app) { return plain_window(app, "esquemas"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            navigations.clear();  // the start page's own
            // The page's main frame goes to another program's scheme; this window's hook lets
            // it through, so the runtime's launch follows: cancelled, and not asked again.
            webview.page_navigate(L"mailto:caja@localhost?attach=C:/x");
            ASSERT_TRUE(fakes::settle());
            EXPECT_EQ(navigations, std::vector<std::string>{"mailto:caja@localhost?attach=C:/x"});
            const auto& mail = webview.loads.back();
            EXPECT_EQ(mail.events,
                      (std::vector<std::string>{"NavigationStarting", "LaunchingExternalUriScheme",
                                                "NavigationCompleted"}));
            EXPECT_FALSE(mail.launched);  // no dialog of the runtime and no launch

            // A launch from a frame, or a script, with no NavigationStarting of its own: put to
            // the hook, even for the address just handled.
            navigations.clear();
            EXPECT_TRUE(webview.launch_external_scheme(L"tel:+34900000000", false));
            EXPECT_EQ(navigations, std::vector<std::string>{"tel:+34900000000"});
            EXPECT_TRUE(webview.launch_external_scheme(L"mailto:caja@localhost?attach=C:/x"));
            EXPECT_EQ(navigations.size(), 2u);
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");  // the page stayed
            PostMessageW(window_titled(L"esquemas"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, HandOversRunAfterTheWebViewsHandlerHasReturned) {
    std::vector<std::string> handed;
    bool inside_handler = false;
    std::vector<bool> ran_inside;
    auto hand_over = [&](const url::Url& target) {
        shell::after_current_event([&, text = std::string(target.href())] {
            handed.push_back(text);
            ran_inside.push_back(inside_handler);
        });
    };
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("diferido")
                    .on_navigation([&](const url::Url& target) {
                        hand_over(target);
                        return false;
                    })
                    .on_new_window([&](const url::Url& target, const shell::WindowFeatures&) {
                        hand_over(target);
                        return shell::NewWindowResponse::Deny;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            handed.clear();  // the start page's own, refused like the rest
            ran_inside.clear();
            inside_handler = true;
            EXPECT_TRUE(webview.main_frame_navigation_cancelled(L"http://127.0.0.2/a"));
            webview.request_new_window(L"http://127.0.0.2/b");
            EXPECT_TRUE(webview.launch_external_scheme(L"mailto:caja@localhost"));
            inside_handler = false;
            EXPECT_TRUE(handed.empty());  // nothing ran inside the events
            pump_messages();
            EXPECT_EQ(handed, (std::vector<std::string>{"http://127.0.0.2/a", "http://127.0.0.2/b",
                                                        "mailto:caja@localhost"}));
            EXPECT_EQ(ran_inside, (std::vector<bool>{false, false, false}));
            // Outside any event of the web view, the work runs at once.
            shell::after_current_event([&] { handed.push_back("ahora"); });
            EXPECT_EQ(handed.back(), "ahora");
            PostMessageW(window_titled(L"diferido"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, NewWindowsSayWhetherTheUserStartedThem) {
    std::vector<bool> by_user;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("emergentes")
                    .on_new_window([&](const url::Url&, const shell::WindowFeatures& f) {
                        by_user.push_back(f.user_initiated);
                        return shell::NewWindowResponse::Deny;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            EXPECT_TRUE(webview.request_new_window(L"http://127.0.0.2/a", {}, false).handled);
            EXPECT_TRUE(webview.request_new_window(L"http://127.0.0.2/b", {}, true).handled);
            EXPECT_EQ(by_user, (std::vector<bool>{false, true}));
            EXPECT_EQ(fake.controller_count(), 1u);
            PostMessageW(window_titled(L"emergentes"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, PermissionRequestsGoToTheHookAndAreNeverSavedInTheProfile) {
    std::vector<std::string> asked;
    bool grant = false;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("permisos")
                    .on_permission([&](const shell::PermissionRequest& request) {
                        asked.push_back(request.kind + " " + request.origin);
                        return grant;
                    })
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            auto answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION,
                                                     L"http://127.0.0.1:8788/mesas");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            EXPECT_FALSE(answer.saves_in_profile);
            answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ,
                                                L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            grant = true;  // what the hook says is what the page gets, still not saved
            answer = webview.request_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
                                                L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_ALLOW);
            EXPECT_FALSE(answer.saves_in_profile);
            EXPECT_EQ(asked, (std::vector<std::string>{"geolocation http://127.0.0.1:8788",
                                                       "clipboard-read http://127.0.0.1:8788",
                                                       "notifications http://127.0.0.1:8788"}));
            PostMessageW(window_titled(L"permisos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, WithoutAPermissionHookEveryRequestIsDenied) {
    run([&](shell::App& app) { return plain_window(app, "sin-permisos"); },
        [&](shell::App&) {
            const auto answer = fake.only_webview().request_permission(
                COREWEBVIEW2_PERMISSION_KIND_CAMERA, L"http://127.0.0.1:8788/");
            EXPECT_EQ(answer.state, COREWEBVIEW2_PERMISSION_STATE_DENY);
            EXPECT_FALSE(answer.saves_in_profile);
            PostMessageW(window_titled(L"sin-permisos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Shell, AnOlderRuntimeServesTheOriginThroughTheDocumentFilter) {
    fakes::WebView::newest = 21;
    run([&](shell::App& app) { return plain_window(app, "filtro"); },
        [&](shell::App&) {
            EXPECT_EQ(fake.only_webview().filter_sources,
                      (std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>>{
                          std::nullopt}));
            PostMessageW(window_titled(L"filtro"), WM_CLOSE, 0, 0);
        });
    fakes::WebView::newest = 22;
}

std::vector<std::uint8_t> file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Win32Shell, TheApplicationOriginAnswersEveryPathWithTheStartPage) {
    const auto page = file_bytes(FRONTEND_INDEX);
    ASSERT_FALSE(page.empty());
    run([&](shell::App& app) { return plain_window(app, "origen"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const wchar_t* address :
                 {L"http://app.localhost/", L"http://app.localhost/index.html",
                  L"http://app.localhost/a/b/c"}) {
                auto resource = webview.request_resource(address);
                ASSERT_TRUE(resource.has_value()) << shell::win32::narrow(address);
                EXPECT_EQ(resource->status, 200);
                EXPECT_EQ(resource->body, page) << shell::win32::narrow(address);
                EXPECT_EQ(resource->headers, L"Content-Type: text/html");
            }
            // The server's own pages are not the origin's to answer.
            EXPECT_FALSE(webview.request_resource(L"http://127.0.0.1:8788/").has_value());
            PostMessageW(window_titled(L"origen"), WM_CLOSE, 0, 0);
        });
}

using json = nlohmann::json;

TEST_F(Win32Shell, PageMessagesAreCheckedByTheirSendersAddressAndAnsweredToThatWebView) {
    struct Case {
        const char* name;
        std::wstring source;
        json message;
        bool ok;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"the server's page",
         L"http://127.0.0.1:8788/",
         {{"id", 1}, {"cmd", "app:name"}},
         false,
         "remoto"},
        // What a message says about itself plays no part.
        {"a claim inside the message",
         L"http://127.0.0.1:8788/",
         {{"id", 2}, {"cmd", "app:name"}, {"source", "http://app.localhost/"}},
         false,
         "remoto"},
        {"the application origin",
         L"http://app.localhost/",
         {{"id", 3}, {"cmd", "app:name"}},
         true,
         ""},
        {"a command outside the grant",
         L"http://app.localhost/",
         {{"id", 4}, {"cmd", "window:set_title"}, {"args", {{"title", "x"}}}},
         false,
         "no permitida"},
    };
    run([&](shell::App& app) { return plain_window(app, "mensajes"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            for (const Case& c : cases) {
                webview.posted.clear();
                webview.post_message(c.source, wide(c.message.dump()));
                ASSERT_EQ(webview.posted.size(), 1u) << c.name;
                const json reply = json::parse(shell::win32::narrow(webview.posted.front()));
                ASSERT_TRUE(reply.contains("shell:reply")) << c.name;
                const json& body = reply["shell:reply"];
                EXPECT_EQ(body["id"], c.message["id"]) << c.name;
                EXPECT_EQ(body["ok"], c.ok) << c.name;
                if (c.ok) {
                    EXPECT_EQ(body["value"], "Quillora Local") << c.name;
                } else {
                    EXPECT_NE(body["error"].get<std::string>().find(c.error_part),
                              std::string::npos)
                        << c.name << ": " << body["error"];
                }
            }

            // Too long to be read at all: no answer, though the call itself would be allowed.
            webview.posted.clear();
            const json oversized = {
                {"id", 5}, {"cmd", "app:name"}, {"pad", std::string(40000, 'x')}};
            webview.post_message(L"http://app.localhost/", wide(oversized.dump()));
            EXPECT_TRUE(webview.posted.empty());
            PostMessageW(window_titled(L"mensajes"), WM_CLOSE, 0, 0);
        });
}

}  // namespace
