// Downloads on the stand-in runtime: exports through the launcher's own main window (a link whose
// answer is a file, a download the runtime pauses or resumes, a run that ends during one), and a
// window's downloads put to its hooks (the path asked for, how each ended, two of one name).

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main-window.hpp"
#include "stand_in_fixture.hpp"

namespace {

using stand_in::parse;
using stand_in::wide;
using stand_in::Win32Shell;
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

TEST_F(Win32Shell, TheMainWindowsDownloadGoesToANumberedPathInDownloadsAndKeepsTheList) {
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
    const std::filesystem::path downloads(known);
    CoTaskMemFree(known);
    std::filesystem::create_directories(downloads);
    // A name of this run's own, already taken by an earlier export. Wine links Downloads to the
    // same folder of the machine for every screen run's prefix, and process ids repeat across
    // prefixes, so the name is random.
    const std::wstring name = L"ventas-" + std::to_wstring(std::random_device{}());
    const auto earlier = downloads / (name + L".csv");
    std::ofstream(earlier) << "primera";
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const auto answer = webview.start_download(L"http://127.0.0.1:8788/exportar",
                                                   L"C:\\otra\\carpeta\\" + name + L".csv");
        EXPECT_FALSE(answer.cancelled);
        EXPECT_FALSE(answer.handled);  // WebView2's own download list shows it
        EXPECT_EQ(answer.result_path, (downloads / (name + L" (1).csv")).wstring());
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    std::ifstream first(earlier);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "primera");
    first.close();
    std::filesystem::remove(earlier);
    // The name it was given is held from the start, empty until WebView2 writes the file.
    const auto held = downloads / (name + L" (1).csv");
    EXPECT_TRUE(std::filesystem::exists(held));
    std::filesystem::remove(held);
}

TEST_F(Win32Shell, DownloadsAskTheHookForAPathAndReportHowTheyEnded) {
    std::vector<shell::DownloadRequest> asked;
    std::vector<shell::DownloadResult> ended;
    run(
        [&](shell::App& app) {
            auto built = hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                             .title("descargas")
                             .on_download(
                                 [&](const shell::DownloadRequest& request)
                                     -> std::optional<std::filesystem::path> {
                                     asked.push_back(request);
                                     if (request.suggested_name == "no.csv") {
                                         return std::nullopt;
                                     }
                                     return std::filesystem::path(L"D:\\Descargas") /
                                            std::filesystem::path(wide(request.suggested_name));
                                 },
                                 [&](const shell::DownloadResult& result) {
                                     ended.push_back(result);
                                     return std::optional<shell::DownloadNotice>{};
                                 })
                             .build();
            if (!built) {
                return std::expected<void, std::string>(std::unexpected(built.error()));
            }
            return std::expected<void, std::string>{};
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            const auto refused =
                webview.start_download(L"http://127.0.0.1:8788/no", L"C:\\x\\no.csv");
            EXPECT_TRUE(refused.cancelled);

            const auto saved =
                webview.start_download(L"http://127.0.0.1:8788/si", L"C:\\x\\si.csv");
            EXPECT_FALSE(saved.cancelled);
            EXPECT_EQ(saved.result_path, L"D:\\Descargas\\si.csv");
            EXPECT_TRUE(ended.empty());  // nothing until it ends
            saved.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);

            const auto broken =
                webview.start_download(L"blob:http://127.0.0.1:8788/1", L"C:\\x\\roto.csv");
            broken.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                                  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED);
            PostMessageW(window_titled(L"descargas"), WM_CLOSE, 0, 0);
        });
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].source, "http://127.0.0.1:8788/no");
    EXPECT_EQ(asked[0].suggested_name, "no.csv");
    EXPECT_EQ(asked[2].source, "blob:http://127.0.0.1:8788/1");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].path, std::filesystem::path(L"D:\\Descargas\\si.csv"));
    EXPECT_EQ(ended[0].error, std::nullopt);
    EXPECT_EQ(ended[1].path, std::filesystem::path(L"D:\\Descargas\\roto.csv"));
    ASSERT_TRUE(ended[1].error.has_value());
    EXPECT_EQ(*ended[1].error,
              "la descarga se interrumpió (motivo " +
                  std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED) + ")");
}

// Two exports of one name that start together: each gets a name of its own before WebView2
// writes anything (it writes at completion, over any file of that name), both files end up
// whole, and one that fails gives its name back.
TEST_F(Win32Shell, TwoDownloadsOfOneNameAtOnceKeepBothFiles) {
    wchar_t* known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &known), S_OK);
    const std::filesystem::path downloads(known);
    CoTaskMemFree(known);
    std::filesystem::create_directories(downloads);
    const std::wstring name = L"ventas-" + std::to_wstring(std::random_device{}());
    const auto first_path = downloads / (name + L".csv");
    const auto second_path = downloads / (name + L" (1).csv");
    const auto third_path = downloads / (name + L" (2).csv");
    run(quillora::create_main_window, [&](shell::App&) {
        auto& webview = fake.only_webview();
        const std::wstring suggested = L"C:\\otra\\" + name + L".csv";
        auto first = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        auto second = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        auto third = webview.start_download(L"http://127.0.0.1:8788/exportar", suggested);
        EXPECT_EQ(first.result_path, first_path.wstring());
        EXPECT_EQ(second.result_path, second_path.wstring());
        EXPECT_EQ(third.result_path, third_path.wstring());
        second.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                              COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "segunda");
        first.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED,
                             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE, "primera");
        third.operation->end(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED,
                             COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
        PostMessageW(window_titled(L"Quillora Local"), WM_CLOSE, 0, 0);
    });
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(first_path), "primera");
    EXPECT_EQ(read(second_path), "segunda");
    EXPECT_FALSE(std::filesystem::exists(third_path));  // its name was given back
    std::filesystem::remove(first_path);
    std::filesystem::remove(second_path);
}

}  // namespace
