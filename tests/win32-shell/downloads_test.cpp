// Exports on the stand-in runtime, through the launcher's own main window: a link whose answer
// is a file, a download the runtime pauses or resumes, and a run that ends during one.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main-window.hpp"
#include "stand_in_run.hpp"

namespace {

using stand_in::window_titled;
using Order = fakes::WebView::DownloadOrder;

std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Exports : public stand_in::Run {
  protected:
    void TearDown() override {
        for (const auto& path : made) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        stand_in::Run::TearDown();
    }
    const std::filesystem::path downloads = stand_in::downloads_folder();
    std::vector<std::filesystem::path> made;  // removed after the test
};

// The runtime completes a navigation that became a download as a failure (CONNECTION_ABORTED,
// no HTTP status), before or after DownloadStarting: the sales page stays, no error page
// replaces it, and one file is saved.
TEST_F(Exports, AnExportBehindALinkLeavesTheSalesPageWhicheverEventComesFirst) {
    for (const Order order : {Order::NavigationCompletedFirst, Order::DownloadStartingFirst}) {
        SCOPED_TRACE(order == Order::NavigationCompletedFirst ? "NavigationCompleted first"
                                                              : "DownloadStarting first");
        fakes::WebView::download_order = order;
        fake.environments.clear();
        const std::wstring name = stand_in::unique_name(L"ventas");
        const auto saved = downloads / (name + L".csv");
        made.push_back(saved);
        run(quillora::create_main_window, [&](shell::App&) {
            auto& webview = fake.only_webview();
            webview.attachment = [&](const std::wstring& uri) -> std::optional<std::wstring> {
                if (uri == L"http://127.0.0.1:8788/exportar") {
                    return L"C:\\Temp\\" + name + L".csv";
                }
                return std::nullopt;
            };
            const std::size_t navigated = webview.navigations.size();
            webview.page_navigate(L"http://127.0.0.1:8788/exportar");
            ASSERT_TRUE(fakes::settle());
            const auto& export_load = webview.loads.back();
            EXPECT_EQ(export_load.events.back(), order == Order::NavigationCompletedFirst
                                                     ? "DownloadStarting"
                                                     : "NavigationCompleted");
            EXPECT_EQ(export_load.failed, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
            // Longer than a failure is held back for its download.
            stand_in::pump_for(1500);
            EXPECT_EQ(webview.navigations.size(), navigated);  // no error page was asked for
            EXPECT_EQ(std::count(webview.resource_filters.begin(), webview.resource_filters.end(),
                                 L"http://127.0.0.1:8788/exportar"),
                      0);  // nor prepared
            EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/");
            ASSERT_EQ(webview.navigation_downloads.size(), 1u);
            EXPECT_FALSE(webview.navigation_downloads[0].cancelled);
            EXPECT_EQ(webview.navigation_downloads[0].result_path, saved.wstring());
            webview.navigation_downloads[0].operation->end(
                COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE,
                "mesa;importe\n");
            PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
        });
        EXPECT_EQ(content_of(saved), "mesa;importe\n");
        EXPECT_FALSE(std::filesystem::exists(downloads / (name + L" (1).csv")));
    }
}

// The same status from a connection that really broke is a failure: once no download came for
// it, the launcher's page takes the address's place. A download of another address meanwhile
// changes nothing.
TEST_F(Exports, AConnectionThatBrokeStillShowsOurErrorPage) {
    const std::wstring name = stand_in::unique_name(L"otra");
    made.push_back(downloads / (name + L".csv"));
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        bool broken_once = false;
        webview.network =
            [&](const std::wstring& uri) -> std::optional<COREWEBVIEW2_WEB_ERROR_STATUS> {
            if (uri == L"http://127.0.0.1:8788/ventas" && !broken_once) {
                broken_once = true;
                return COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
            }
            return std::nullopt;
        };
        webview.page_navigate(L"http://127.0.0.1:8788/ventas");
        ASSERT_TRUE(fakes::settle());
        webview.start_download(L"http://127.0.0.1:8788/exportar", L"C:\\Temp\\" + name + L".csv");
        ASSERT_TRUE(stand_in::pump_until([&] { return webview.navigations.size() == 2; }));
        EXPECT_EQ(webview.navigations.back(), L"http://127.0.0.1:8788/ventas");
        ASSERT_TRUE(fakes::settle());
        const auto& shown = webview.loads.back();
        ASSERT_TRUE(shown.served.has_value());  // our page, answered in place of the address
        const std::string body(shown.served->body.begin(), shown.served->body.end());
        EXPECT_NE(body.find("No se pudo cargar la página"), std::string::npos);
        EXPECT_EQ(webview.source, L"http://127.0.0.1:8788/ventas");
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
}

// An interruption the runtime comes back from, or a pause, is not the end: the export keeps its
// name, so another export of the same name cannot take it and be overwritten when the first
// resumes. Cancelled, the name goes back.
TEST_F(Exports, APausedOrResumableExportKeepsItsNameUntilItReallyEnds) {
    const std::wstring name = stand_in::unique_name(L"cierre");
    const auto first = downloads / (name + L".csv");
    const auto second = downloads / (name + L" (1).csv");
    const auto third = downloads / (name + L" (2).csv");
    made = {first, second, third};
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const std::wstring suggested = L"C:\\Temp\\" + name + L".csv";
        auto resumed = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        EXPECT_EQ(resumed.result_path, first.wstring());
        resumed.operation->interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED);
        EXPECT_TRUE(std::filesystem::exists(first));  // still held

        auto paused = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        EXPECT_EQ(paused.result_path, second.wstring());
        paused.operation->interrupt(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_PAUSED);
        EXPECT_TRUE(std::filesystem::exists(second));

        auto later = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        EXPECT_EQ(later.result_path, third.wstring());

        resumed.operation->resume();
        resumed.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                               COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "primera");
        later.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "tercera");
        paused.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(content_of(first), "primera");
    EXPECT_EQ(content_of(third), "tercera");
    EXPECT_FALSE(std::filesystem::exists(second));  // cancelled: its name given back
}

// Closing the window releases the download's handlers, so nobody hears how it ended and its
// empty file stays; the next start clears it, and leaves a file with content alone.
TEST_F(Exports, AnExportCutShortByTheEndOfTheRunIsClearedAtTheNextStart) {
    const std::wstring name = stand_in::unique_name(L"caja");
    const auto cut_short = downloads / (name + L".csv");
    const auto kept = downloads / (name + L" (1).csv");
    made = {cut_short, kept};
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const std::wstring suggested = L"C:\\Temp\\" + name + L".csv";
        EXPECT_EQ(webview.start_download(L"http://127.0.0.1:8788/exportar", suggested).result_path,
                  cut_short.wstring());
        EXPECT_EQ(webview.start_download(L"http://127.0.0.1:8788/exportar", suggested).result_path,
                  kept.wstring());
        std::ofstream(kept) << "escrita";  // written, the run ended before it was heard of
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    EXPECT_TRUE(std::filesystem::exists(cut_short));
    fake.environments.clear();
    run(quillora::create_main_window,
        [&](shell::App&) { PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0); });
    EXPECT_FALSE(std::filesystem::exists(cut_short));
    EXPECT_EQ(content_of(kept), "escrita");
}

}  // namespace
