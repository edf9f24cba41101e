// Where the main window's downloads go: the name made safe, a free name beside what is already
// in the folder and held from the start, and one launcher-log line per outcome, through the main
// window's own hooks on the headless shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <shell/headless.hpp>

#include "downloads.hpp"
#include "main-window.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SafeDownloadName, KeepsTheLastComponentMadeSafeForEitherSystem) {
    const std::string long_stem(300, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"ventas.csv", "ventas.csv"},
        {"Año 2026 — cierre de caja.csv", "Año 2026 — cierre de caja.csv"},
        // Folders, parents and absolute paths name nothing outside the download folder.
        {"../../.bashrc", "bashrc"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\caja\\ventas.csv", "ventas.csv"},
        // Nothing usable left: the default name.
        {"", "descarga"},
        {"..", "descarga"},
        {"...", "descarga"},
        {"informes/", "descarga"},
        {" . ", "descarga"},
        // Characters a Windows file name cannot hold, and control characters.
        {"informe: caja 1?.pdf", "informe_ caja 1_.pdf"},
        {"a<b>c|d*e\"f.txt", "a_b_c_d_e_f.txt"},
        {std::string("cierre\x01\n.csv"), "cierre__.csv"},
        // What Windows would trim off, and its device names.
        {"nota.txt. . ", "nota.txt"},
        {"con.txt", "_con.txt"},
        {"NUL", "_NUL"},
        {"console.txt", "console.txt"},
        // Text that is not UTF-8 is repaired, not passed on.
        {std::string("\xff") + ".csv", "\xEF\xBF\xBD.csv"},
        // Too long: the stem is cut, the extension kept.
        {long_stem + ".csv", std::string(196, 'a') + ".csv"},
    };
    for (const auto& [suggested, expected] : cases) {
        EXPECT_EQ(safe_download_name(suggested), expected) << suggested;
    }
}

TEST(ReserveDownloadPath, HoldsEachNameWithAnEmptyFileAndNumbersTheNext) {
    TempDir folder;
    // Two downloads of one name that start together: each gets a name of its own, held at once.
    EXPECT_EQ(reserve_download_path(folder.path(), "ventas.csv"), folder.path() / "ventas.csv");
    EXPECT_EQ(reserve_download_path(folder.path(), "ventas.csv"), folder.path() / "ventas (1).csv");
    EXPECT_EQ(testing::read_file(folder.path() / "ventas.csv"), "");
    EXPECT_EQ(testing::read_file(folder.path() / "ventas (1).csv"), "");
    std::ofstream(folder.path() / "ventas (2).csv") << "tercera";
    EXPECT_EQ(reserve_download_path(folder.path(), "ventas.csv"), folder.path() / "ventas (3).csv");

    std::ofstream(folder.path() / "LEEME") << "x";
    EXPECT_EQ(reserve_download_path(folder.path(), "LEEME"), folder.path() / "LEEME (1)");
    // A link to nothing holds its name as well, and so does a folder.
    std::filesystem::create_symlink(folder.path() / "no-existe", folder.path() / "caja.pdf");
    EXPECT_EQ(reserve_download_path(folder.path(), "caja.pdf"), folder.path() / "caja (1).pdf");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "no-existe"));
    std::filesystem::create_directory(folder.path() / "cierre.csv");
    EXPECT_EQ(reserve_download_path(folder.path(), "cierre.csv"), folder.path() / "cierre (1).csv");
    // The files already there are untouched.
    EXPECT_EQ(testing::read_file(folder.path() / "ventas (2).csv"), "tercera");
    // A folder nobody can create files in: the reason, not a name.
    const auto missing = reserve_download_path(folder.path() / "no" / "hay", "x.csv");
    EXPECT_FALSE(missing.has_value());
}

class MainWindowDownloads : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        shell::headless::settings().download_dir = downloads.path();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        ASSERT_TRUE(create_main_window(*app_).has_value());
    }
    void TearDown() override { shell::headless::reset(); }

    std::vector<std::string> log() const {
        return testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    }

    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    TempDir downloads;
    std::optional<shell::App> app_;
};

TEST_F(MainWindowDownloads, GoToTheDownloadFolderUnderAFreeSafeNameWithOneLogLinePerOutcome) {
    const shell::DownloadRequest export_request{"http://127.0.0.1:8788/exportar", "ventas.csv"};
    const auto first = shell::headless::start_download("main", export_request);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, downloads.path() / "ventas.csv");
    std::ofstream(*first) << "a;b\n";
    const auto notice = shell::headless::finish_download("main", {*first, std::nullopt});
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->text, "Descarga guardada: ventas.csv");
    EXPECT_EQ(notice->open_folder, "Abrir carpeta");

    // The same export again: a new name, the first file kept. It fails, and the name it held
    // is free again.
    const auto second = shell::headless::start_download("main", export_request);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, downloads.path() / "ventas (1).csv");
    EXPECT_TRUE(std::filesystem::exists(*second));  // held from the start
    EXPECT_EQ(
        shell::headless::finish_download("main", {*second, std::string("la conexión se cortó")}),
        std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(*second));
    EXPECT_EQ(testing::read_file(*first), "a;b\n");

    const auto hostile =
        shell::headless::start_download("main", {"blob:http://127.0.0.1:8788/x", "../../.bashrc"});
    ASSERT_TRUE(hostile.has_value());
    EXPECT_EQ(*hostile, downloads.path() / "bashrc");

    EXPECT_EQ(log(),
              (std::vector<std::string>{
                  "Descarga guardada en " + (downloads.path() / "ventas.csv").string(),
                  "No se pudo guardar la descarga " +
                      (downloads.path() / "ventas (1).csv").string() + ": la conexión se cortó",
              }));
}

// A run that ends during a download never hears how it ended, and the empty file that held
// its name would stay in the download folder for good. The next start clears it, and nothing
// that is not still the empty file this program made.
TEST(DownloadReservationRecord, TheNextStartClearsOnlyTheEmptyFilesOfDownloadsThatNeverEnded) {
    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    TempDir downloads;
    const auto log = [&] {
        return testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    };
    // One run of the program: the window's hooks hold on to the application, which stays put
    // until the run ends (reset).
    std::optional<shell::App> running;
    auto start = [&] {
        running.reset();
        shell::headless::reset();
        shell::headless::settings().download_dir = downloads.path();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        running.emplace(std::move(*app));
        ASSERT_TRUE(create_main_window(*running).has_value());
    };
    auto download = [](std::string name) {
        return *shell::headless::start_download("main", {"http://127.0.0.1:8788/exportar", name});
    };
    std::filesystem::path cut_short, finished, written_unheard, given_back;
    {
        start();
        cut_short = download("ventas.csv");  // the run ends during it
        finished = download("cierre.csv");
        std::ofstream(finished) << "total;9000\n";
        shell::headless::finish_download("main", {finished, std::nullopt});
        // Written by the engine, but the run ended before it heard.
        written_unheard = download("mesas.csv");
        std::ofstream(written_unheard) << "mesa;1\n";
        // A name given back when its download failed, taken since by an empty file of
        // somebody else's.
        given_back = download("ajeno.csv");
        shell::headless::finish_download("main", {given_back, std::string("cancelada")});
        std::ofstream{given_back};
        running.reset();
    }
    const auto foreign = downloads.path() / "notas.txt";
    std::ofstream{foreign};

    {
        start();
        EXPECT_FALSE(std::filesystem::exists(cut_short));
        EXPECT_EQ(testing::read_file(finished), "total;9000\n");
        EXPECT_EQ(testing::read_file(written_unheard), "mesa;1\n");
        EXPECT_TRUE(std::filesystem::exists(foreign));
        EXPECT_TRUE(std::filesystem::exists(given_back));
        // The name is free again for the next export.
        EXPECT_EQ(download("ventas.csv"), downloads.path() / "ventas.csv");
        running.reset();
    }
    const std::string cleared =
        "Se quitó el archivo vacío de una descarga que no terminó: " + cut_short.string();
    auto times_cleared = [&] {
        const auto lines = log();
        return std::count(lines.begin(), lines.end(), cleared);
    };
    EXPECT_EQ(times_cleared(), 1);

    // The second run ended during its own export: the third start clears that one only.
    start();
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "ventas.csv"));
    running.reset();
    shell::headless::reset();
    EXPECT_EQ(times_cleared(), 2);  // the same name, once more
    EXPECT_TRUE(std::filesystem::exists(foreign));
}

TEST(DownloadReservationRecord, ARecordThatCannotBeReadIsLoggedAndLeftAsItIs) {
    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    TempDir downloads;
    const auto record = appdata.path() / "Quillora Local" / RESERVATIONS_FILE_NAME;
    std::filesystem::create_directories(record.parent_path());
    // Larger than any record we write: not read at all.
    const std::string huge(RESERVATIONS_MAX_BYTES + 1, 'x');
    std::ofstream(record) << huge;
    shell::headless::reset();
    shell::headless::settings().download_dir = downloads.path();
    auto app = shell::Builder().build(shell::AppConfiguration{});
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(create_main_window(*app).has_value());
    const auto held = shell::headless::start_download("main", {"http://127.0.0.1:8788/x", "a.csv"});
    EXPECT_EQ(held, downloads.path() / "a.csv");
    EXPECT_EQ(testing::read_file(record), huge);
    const auto lines =
        testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("ERROR: no se pudo leer " + record.string() + ": "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; se deja como está.")) << lines[0];
    shell::headless::reset();
}

TEST_F(MainWindowDownloads, WithoutADownloadFolderTheDownloadIsRefusedAndLogged) {
    shell::headless::settings().download_dir =
        std::unexpected(std::string("no se conoce la carpeta de descargas"));
    EXPECT_EQ(shell::headless::start_download("main", {"http://127.0.0.1:8788/x", "caja.pdf"}),
              std::nullopt);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "No se pudo guardar la descarga caja.pdf: no se conoce la carpeta de "
                         "descargas"}));
}

}  // namespace
}  // namespace quillora
