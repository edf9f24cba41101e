// Receipts through the main window's own hooks on the headless shell: which prints go straight
// to the printer, the log line of each, and the context menu's switch with the file it writes.

#include <gtest/gtest.h>

#include <shell/headless.hpp>

#include "main-window.hpp"
#include "printing.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each test calls open itself instead of relying on SetUp, because the preference file has to be
// in place before the main window is created.
class MainWindowPrinting : public ::testing::Test {
  protected:
    // With nullopt no file is written, which is how a first start without preferences is tested.
    // It returns void because the ASSERT_ macros need that.
    void open(const std::optional<std::string>& preferences) {
        if (preferences) {
            std::filesystem::create_directories(data());
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before anything can read the file.
            std::ofstream(data() / "preferencias.json", std::ios::binary) << *preferences;
        }
        shell::headless::reset();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        ASSERT_TRUE(create_main_window(*app_).has_value());
        // The shell was reset above, so a count of one means that create_main_window asked for
        // exactly one window, and front() below is that one.
        ASSERT_EQ(shell::headless::window_requests().size(), 1u);
        ASSERT_NE(shell::headless::window_requests().front().client->print(), nullptr);
    }
    // Also called by hand between table cases, so it has to bear running twice: resetting an empty
    // app_ does nothing.
    void TearDown() override {
        app_.reset();
        shell::headless::reset();
    }
    std::filesystem::path data() const { return appdata.path() / "Quillora Local"; }
    std::vector<std::string> log() const {
        return testing::log_messages(data() / "servidor-local.log");
    }
    shell::PrintChoice print(const std::string& address) const {
        // value() throws when the shell gives no choice, so a missing answer fails the test
        // instead of passing as "not direct".
        return shell::headless::request_print("main", {address, "Ticket mesa 4"}).value();
    }

    // Declaration order matters: the directory must exist before appdata_env takes its path, and
    // on destruction app_ goes first, while both still stand.
    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    std::optional<shell::App> app_;
};

TEST_F(MainWindowPrinting, OnlyTheServersPagesPrintDirectlyAndOnlyWithThePreference) {
    struct Case {
        const char* name;
        std::optional<std::string> preferences;
        const char* address;
        bool direct;
        // Empty both when the print is not direct and when it is direct to the default printer;
        // direct tells the two apart.
        std::string printer;
    };
    const std::string on = R"({"impresion_directa": true})";
    const std::string on_caja = R"({"impresion_directa": true, "impresora": "Caja"})";
    // Scheme, host and port must all match, while path, query and fragment may vary. With on_caja,
    // port 8789 gives direct false and an empty printer, although the file names Caja.
    const Case cases[] = {
        {"no file", std::nullopt, "http://127.0.0.1:8788/mesas/4", false, ""},
        {"off, printer named", R"({"impresion_directa": false, "impresora": "Caja"})",
         "http://127.0.0.1:8788/", false, ""},
        {"on, default printer", on, "http://127.0.0.1:8788/mesas/4?cerrar=1#ticket", true, ""},
        {"on, printer named", on_caja, "http://127.0.0.1:8788/", true, "Caja"},
        {"malformed file", "{\"impresion_directa\": true,}", "http://127.0.0.1:8788/", false, ""},
        {"another port", on_caja, "http://127.0.0.1:8789/", false, ""},
        {"another host", on_caja, "http://127.0.0.2:8788/", false, ""},
        {"another scheme", on_caja, "https://127.0.0.1:8788/", false, ""},
        {"the engine's blank page", on_caja, "about:blank", false, ""},
        {"no address", on_caja, "", false, ""},
    };
    for (const auto& c : cases) {
        // open writes only when given preferences, so a file left by the previous case would
        // otherwise reach a case that has none.
        std::filesystem::remove_all(data());
        open(c.preferences);
        const shell::PrintChoice choice = print(c.address);
        EXPECT_EQ(choice.direct, c.direct) << c.name;
        EXPECT_EQ(choice.printer, c.printer) << c.name;
        TearDown();
    }
}

TEST_F(MainWindowPrinting, EachDirectPrintIsOneLogLine) {
    open(std::nullopt);
    using shell::PrintFailure;
    // An empty title is logged as "(sin título)" and an empty printer as the default one; the last
    // field is the engine's own text, shown in parentheses.
    const shell::PrintResult results[] = {
        {"Caja", "Ticket mesa 4", std::nullopt, ""},
        {"PDF", "", std::nullopt, ""},
        {"Cocina", "Ticket mesa 4", PrintFailure::NoSuchPrinter, ""},
        {"", "Ticket mesa 4", PrintFailure::NoDefaultPrinter, ""},
        {"Caja", "Ticket mesa 4", PrintFailure::Engine, "Printer not found"},
    };
    for (const auto& result : results) {
        shell::headless::finish_print("main", result);
    }
    // Comparing the whole log also proves the order, and that opening the window adds no line.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "Impreso en Caja: Ticket mesa 4",
                         "Impreso en PDF: (sin título)",
                         "No se pudo imprimir en Cocina: no existe esa impresora; se abre el "
                         "diálogo de impresión.",
                         "No se pudo imprimir en la impresora predeterminada: el sistema no tiene "
                         "impresora predeterminada; se abre el diálogo de impresión.",
                         "No se pudo imprimir en Caja: la impresión falló (Printer not found); se "
                         "abre el diálogo de impresión.",
                     }));
}

TEST_F(MainWindowPrinting, TheMenuSwitchWritesThePreferenceAndTakesEffectAtOnce) {
    // The switch's key is absent here, which must read as off; zoom is there to show that a toggle
    // keeps unrelated values.
    open(R"({"impresora": "Caja", "zoom": 1.1})");
    const std::vector<shell::MenuCheck> items = shell::headless::menu_checks("main");
    ASSERT_EQ(items.size(), 1u);
    const shell::MenuCheck& item = items.front();
    EXPECT_EQ(item.label, "Imprimir sin diálogo");
    EXPECT_FALSE(item.checked());
    EXPECT_FALSE(print("http://127.0.0.1:8788/").direct);

    // The same window stays open, so the next print must see the new value without a restart.
    item.toggled(true);
    EXPECT_TRUE(item.checked());
    const shell::PrintChoice choice = print("http://127.0.0.1:8788/");
    EXPECT_TRUE(choice.direct);
    EXPECT_EQ(choice.printer, "Caja");
    // Exact text: existing keys keep their order, the new one goes last, and the file ends with a
    // newline.
    EXPECT_EQ(
        testing::read_file(data() / "preferencias.json"),
        "{\n  \"impresora\": \"Caja\",\n  \"zoom\": 1.1,\n  \"impresion_directa\": true\n}\n");

    item.toggled(false);
    EXPECT_FALSE(item.checked());
    EXPECT_FALSE(print("http://127.0.0.1:8788/").direct);
    EXPECT_EQ(read_preferences(data() / "preferencias.json").values,
              (Preferences{false, "Caja", 1.1}));
    // Two toggles give two lines; the print requests in between log nothing.
    EXPECT_EQ(log(), (std::vector<std::string>{"Impresión sin diálogo activada.",
                                               "Impresión sin diálogo desactivada."}));
}

}  // namespace
}  // namespace quillora
