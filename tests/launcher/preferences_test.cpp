// The till's preferences file, read and written through the OS layer of the platform the test
// is built for (Wine runs the Windows build of this same file).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "data-dir.hpp"
#include "preferences.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A data folder of its own per test, APPDATA pointing above it so the log lands there too.
class PreferencesFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        base_ = fs::temp_directory_path() / ("quillora-prefs-" + std::to_string(random()));
        fs::create_directories(base_);
#ifdef _WIN32
        SetEnvironmentVariableW(L"APPDATA", base_.wstring().c_str());
#else
        ::setenv("APPDATA", base_.c_str(), 1);
#endif
        data_ = app_data_dir();
        file_ = data_ / "preferencias.json";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    void write(const std::string& bytes) {
        fs::create_directories(data_);
        write_bytes(file_, bytes);
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(data_ / "servidor-local.log", std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.substr(line.find("] ") + 2));
        }
        return lines;
    }

    fs::path base_, data_, file_;
};

TEST_F(PreferencesFile, IsPreferenciasJsonInTheDataFolderBesideTheLog) {
    EXPECT_EQ(preferences_path(), base_ / "Quillora Local" / "preferencias.json");
}

struct ReadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Preferences expected;
    std::optional<std::string> fault;  // a part of the fault's text, when there must be one
};

TEST_F(PreferencesFile, ReadsValuesOrNamesTheFault) {
    const Preferences defaults{};
    const Preferences on_caja{true, "Caja"};
    const ReadCase cases[] = {
        {"no file", std::nullopt, defaults, std::nullopt},
        {"empty object", "{}", defaults, std::nullopt},
        {"both keys", R"({"impresion_directa": true, "impresora": "Caja"})", on_caja, std::nullopt},
        {"unknown keys beside", R"({"tema": "oscuro", "impresora": "Caja", "x": [1, {"y": null}],
            "impresion_directa": true})",
         on_caja, std::nullopt},
        {"byte-order mark, as Notepad writes",
         "\xEF\xBB\xBF{\"impresion_directa\": true}",
         {true, std::nullopt},
         std::nullopt},
        {"null and empty printer are the default printer",
         R"({"impresion_directa": null, "impresora": ""})", defaults, std::nullopt},
        {"accented printer name",
         R"({"impresora": "Cocina – Térmica"})",
         {false, "Cocina – Térmica"},
         std::nullopt},
        {"zoom", R"({"zoom": 1.5})", {false, std::nullopt, 1.5}, std::nullopt},
        {"whole-number zoom", R"({"zoom": 2})", {false, std::nullopt, 2.0}, std::nullopt},
        {"zoom as text", R"({"zoom": "150 %"})", defaults,
         "\"zoom\" debe ser un número mayor que 0 (1.0 es 100 %)"},
        {"zoom of nothing", R"({"zoom": 0})", defaults, "\"zoom\" debe ser un número mayor que 0"},
        {"empty file", "", defaults, "no es JSON válido (línea 1, columna 1)"},
        {"trailing comma", "{\n  \"impresion_directa\": true,\n}\n", defaults,
         "no es JSON válido (línea 3, columna 1)"},
        {"comment", "{\"impresora\": \"Caja\" // la de la barra\n}", defaults,
         "no es JSON válido (línea 1, columna 22)"},
        {"invalid UTF-8 in a text", "{\"impresora\": \"Caj\xE1\"}", defaults, "no es JSON válido"},
        {"array", R"([{"impresion_directa": true}])", defaults, "no es un objeto JSON"},
        {"text for a yes/no", R"({"impresion_directa": "true", "impresora": "Caja"})", defaults,
         "\"impresion_directa\" debe ser true o false"},
        {"number for a printer", R"({"impresion_directa": true, "impresora": 3})", defaults,
         "\"impresora\" debe ser un texto"},
        {"both wrong, both named", R"({"impresion_directa": 1, "impresora": false})", defaults,
         "\"impresion_directa\" debe ser true o false; \"impresora\" debe ser un texto"},
        {"too large", "{\"x\": \"" + std::string(70 * 1024, 'a') + "\"}", defaults,
         "no se pudo leer: ocupa más de 65536 bytes"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(file_, ec);
        if (c.content) {
            write(*c.content);
        }
        const PreferencesReading reading = read_preferences(file_);
        EXPECT_EQ(reading.values, c.expected) << c.name;
        if (c.fault) {
            ASSERT_TRUE(reading.fault) << c.name;
            EXPECT_NE(reading.fault->find(*c.fault), std::string::npos)
                << c.name << ": " << *reading.fault;
        } else {
            EXPECT_FALSE(reading.fault) << c.name << ": " << reading.fault.value_or("");
        }
    }
}

TEST_F(PreferencesFile, AFolderInTheFilesPlaceIsAFault) {
    fs::create_directories(file_);
    const PreferencesReading reading = read_preferences(file_);
    EXPECT_EQ(reading.values, Preferences{});
    ASSERT_TRUE(reading.fault);
    EXPECT_EQ(reading.fault->rfind("no se pudo leer: ", 0), 0u) << *reading.fault;
}

TEST_F(PreferencesFile, AChangeIsWrittenWholeKeepingOtherKeysAndTheirOrder) {
    write(R"({"zoom": 1.25, "impresora": "Caja", "notas": {"de": "Ana", "n": [1, 2]}})");
    TillPreferences preferences(file_);
    EXPECT_EQ(preferences.values(), (Preferences{false, "Caja", 1.25}));

    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    EXPECT_EQ(read_bytes(file_), R"({
  "zoom": 1.25,
  "impresora": "Caja",
  "notas": {
    "de": "Ana",
    "n": [
      1,
      2
    ]
  },
  "impresion_directa": true
}
)");
    // Renamed into place: no temporary file is left beside it, and the log has nothing to say.
    EXPECT_EQ(names_in(data_), (std::vector<std::string>{"preferencias.json"}));

    // No printer named is the key's absence, not an empty name.
    preferences.change([](Preferences& p) { p.impresora.reset(); });
    EXPECT_EQ(read_preferences(file_).document.dump(),
              R"({"zoom":1.25,"notas":{"de":"Ana","n":[1,2]},"impresion_directa":true})");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(PreferencesFile, TheZoomIsWrittenAsANumberAnd100PercentAsNoKey) {
    TillPreferences preferences(file_);
    preferences.change([](Preferences& p) { p.zoom = 1.25; });
    EXPECT_EQ(read_bytes(file_), "{\n  \"impresion_directa\": false,\n  \"zoom\": 1.25\n}\n");
    EXPECT_EQ(read_preferences(file_).values.zoom, 1.25);
    preferences.change([](Preferences& p) { p.zoom = 1.0; });
    EXPECT_EQ(read_bytes(file_), "{\n  \"impresion_directa\": false\n}\n");
}

TEST_F(PreferencesFile, ItsFolderIsMadeWhenTheFirstChangeIsWritten) {
    TillPreferences preferences(file_);
    EXPECT_EQ(preferences.values(), Preferences{});
    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    EXPECT_EQ(read_bytes(file_), "{\n  \"impresion_directa\": true\n}\n");
}

TEST_F(PreferencesFile, KeysAddedByHandWhileRunningAreKept) {
    write(R"({"impresion_directa": false})");
    TillPreferences preferences(file_);
    write(R"({"impresion_directa": false, "tema": "claro"})");
    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    EXPECT_EQ(read_preferences(file_).document.dump(),
              R"({"impresion_directa":true,"tema":"claro"})");
}

TEST_F(PreferencesFile, AFileThatCannotBeUsedIsLoggedOnceAndNeverWritten) {
    const std::string malformed = "{\"impresion_directa\": tru}\n";
    write(malformed);
    TillPreferences preferences(file_);
    EXPECT_EQ(preferences.values(), Preferences{});
    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    preferences.change([](Preferences& p) { p.impresora = "Caja"; });

    // The change holds for the run; the file keeps its bytes.
    EXPECT_EQ(preferences.values(), (Preferences{true, "Caja"}));
    EXPECT_EQ(read_bytes(file_), malformed);
    EXPECT_EQ(names_in(data_),
              (std::vector<std::string>{"preferencias.json", "servidor-local.log"}));
    const std::string not_kept = "El cambio de preferencias vale hasta cerrar: " + file_.string() +
                                 " no se pudo usar al iniciar y no se modifica.";
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "No se pudo usar " + file_.string() +
                      ": no es JSON válido (línea 1, columna 26); se usan las preferencias por "
                      "defecto y el archivo no se modifica.",
                  not_kept, not_kept}));
}

TEST_F(PreferencesFile, AFileSpoiledWhileRunningIsNotWrittenOver) {
    write(R"({"impresion_directa": false})");
    TillPreferences preferences(file_);
    const std::string spoiled = R"({"impresion_directa": "sí"})";
    write(spoiled);
    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    preferences.change([](Preferences& p) { p.impresion_directa = false; });
    EXPECT_EQ(read_bytes(file_), spoiled);
    EXPECT_TRUE(preferences.values() == Preferences{});
    ASSERT_EQ(log_lines().size(), 2u);
    EXPECT_NE(log_lines()[0].find("\"impresion_directa\" debe ser true o false"), std::string::npos)
        << log_lines()[0];
}

}  // namespace
}  // namespace quillora
