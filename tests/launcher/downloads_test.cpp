// Where the main window's downloads go: the name made safe, a free name beside what is already
// in the folder and held from the start, and one launcher-log line per outcome, through the main
// window's own hooks on the headless shell.

#include <gtest/gtest.h>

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
