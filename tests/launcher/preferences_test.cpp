// The till's preferences file, read and written through the OS layer of the platform the test
// is built for (Wine runs the Windows build of this same file).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "data-dir.hpp"
#include "preferences.hpp"

namespace quillora {

// Found by gtest through the type's namespace, so that a failed comparison shows the values.
static void PrintTo(const Preferences& values, std::ostream* out) {
    *out << "{impresion_directa: " << values.impresion_directa
         << ", impresora: " << (values.impresora ? "\"" + *values.impresora + "\"" : "none")
         << ", zoom: " << values.zoom << "}";
}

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
    EXPECT_EQ(read_bytes(file_), "{\n  \"zoom\": 1.25\n}\n");
    EXPECT_EQ(read_preferences(file_).values.zoom, 1.25);
    preferences.change([](Preferences& p) { p.zoom = 1.0; });
    EXPECT_EQ(read_bytes(file_), "{}\n");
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

// A technician may edit the file while the till runs: a write sets only the keys the program
// changed since its last write, and the run's other values follow the file.
TEST_F(PreferencesFile, AWriteSetsOnlyTheKeysTheProgramChangedAndTheRunFollowsHandEdits) {
    using Step = std::function<void(TillPreferences&)>;
    const Step nothing = [](TillPreferences&) {};
    const auto zoom_at_once = [](double zoom) {
        return [zoom](TillPreferences& p) { p.change([zoom](Preferences& v) { v.zoom = zoom; }); };
    };
    struct Case {
        const char* name;
        const char* start;
        Step before_edit;
        const char* hand_edit;
        Step after_edit;
        const char* written;
        Preferences values;
    };
    const Case cases[] = {
        {"a zoom change keeps a printer renamed by hand and adds no other key",
         R"({"impresora": "Caja 1", "tema": "oscuro"})",
         nothing,
         R"({"impresora": "Caja 2", "tema": "oscuro"})",
         zoom_at_once(1.25),
         R"({"impresora":"Caja 2","tema":"oscuro","zoom":1.25})",
         {false, "Caja 2", 1.25}},
        {"a key the program wrote before the edit is the technician's again",
         R"({"impresora": "Caja 1"})",
         [](TillPreferences& p) { p.change([](Preferences& v) { v.impresion_directa = true; }); },
         R"({"impresora": "Caja 1", "impresion_directa": false})",
         zoom_at_once(1.5),
         R"({"impresora":"Caja 1","impresion_directa":false,"zoom":1.5})",
         {false, "Caja 1", 1.5}},
        {"keys removed by hand stay removed and go back to their defaults",
         R"({"impresion_directa": true, "impresora": "Caja 1", "zoom": 2})",
         nothing,
         R"({"zoom": 2})",
         zoom_at_once(1.0),
         "{}",
         {false, std::nullopt, 1.0}},
        {"a zoom still settling wins over a hand edit of the zoom",
         R"({"zoom": 1.5})",
         [](TillPreferences& p) { p.change_when_settled([](Preferences& v) { v.zoom = 1.25; }); },
         R"({"zoom": 2, "impresora": "Caja 3"})",
         nothing,
         R"({"zoom":1.25,"impresora":"Caja 3"})",
         {false, "Caja 3", 1.25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.start);
        // Quiet far longer than the test: only flush() writes a change still settling.
        TillPreferences preferences(file_, std::chrono::hours(24));
        c.before_edit(preferences);
        write(c.hand_edit);
        c.after_edit(preferences);
        preferences.flush();
        EXPECT_EQ(read_preferences(file_).document.dump(), c.written);
        EXPECT_EQ(preferences.values(), c.values);
    }
    EXPECT_TRUE(log_lines().empty());
}

// A Ctrl+wheel turn is many zoom steps: none is written by the call that makes it; where the
// zooming stopped is written once it has been quiet a while, or at once when the till closes.
TEST_F(PreferencesFile, ZoomStepsAreWrittenOnceTheyStopOrAtTheClose) {
    const std::string start = "{\"tema\": \"oscuro\"}";
    const auto turn = [](TillPreferences& preferences) {
        for (const double zoom : {1.1, 1.25, 1.5, 1.75, 1.5}) {
            preferences.change_when_settled([zoom](Preferences& p) { p.zoom = zoom; });
        }
    };
    const std::string settled = R"({"tema":"oscuro","zoom":1.5})";
    {
        write(start);
        TillPreferences preferences(file_, std::chrono::hours(24));
        turn(preferences);
        EXPECT_EQ(read_bytes(file_), start) << "written by the caller";
        // Nor by the writer before the quiet period: a while later, still nothing. (It cannot fail
        // a right writer, whose quiet period here is a day.)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(read_bytes(file_), start) << "written before it settled";
        EXPECT_EQ(preferences.values().zoom, 1.5);
        preferences.flush();
        EXPECT_EQ(read_preferences(file_).document.dump(), settled) << "flushed";
        // After the close a step is written at once.
        preferences.change_when_settled([](Preferences& p) { p.zoom = 2.5; });
        EXPECT_EQ(read_preferences(file_).values.zoom, 2.5) << "after the close";
    }
    {
        write(start);
        {
            TillPreferences preferences(file_, std::chrono::hours(24));
            turn(preferences);
        }
        EXPECT_EQ(read_preferences(file_).document.dump(), settled) << "destroyed";
    }
    {
        write(start);
        TillPreferences preferences(file_);  // the till's own quiet period
        turn(preferences);
        // Waited for, not timed: a minute is only the point at which the test gives up.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (read_bytes(file_) == start && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(read_preferences(file_).document.dump(), settled) << "settled";
    }
    EXPECT_TRUE(log_lines().empty());
}

// The menu's switch writes at once while the zoom's writer may be writing: one writer at a time
// (both would use the same temporary file), and the file ends with the last of each.
TEST_F(PreferencesFile, TheMenuAndTheZoomWriterTakeTurns) {
    write(R"({"tema": "oscuro"})");
    TillPreferences preferences(file_, std::chrono::milliseconds(0));
    for (int step = 1; step <= 200; ++step) {
        preferences.change_when_settled([step](Preferences& p) { p.zoom = 1.0 + step / 100.0; });
        preferences.change([step](Preferences& p) { p.impresion_directa = step % 2 == 1; });
    }
    preferences.flush();
    // In whichever order the two writers first put their keys.
    EXPECT_EQ(
        nlohmann::json::parse(read_bytes(file_)),
        nlohmann::json::parse(R"({"tema": "oscuro", "zoom": 3.0, "impresion_directa": false})"));
    EXPECT_EQ(names_in(data_), (std::vector<std::string>{"preferencias.json"}));
    EXPECT_TRUE(log_lines().empty());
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

std::string current_process_id() {
#ifdef _WIN32
    return std::to_string(GetCurrentProcessId());
#else
    return std::to_string(::getpid());
#endif
}

// A change that cannot be written says so in the log, holds for the run, and leaves the file
// as it was with nothing beside it.
TEST_F(PreferencesFile, AChangeThatCannotBeWrittenIsLoggedAndTheOldFileStays) {
    const std::string old_bytes = "{\n  \"impresion_directa\": false,\n  \"zoom\": 1.5\n}\n";
    write(old_bytes);
    const std::string temporary = "preferencias.json." + current_process_id() + ".tmp";
    fs::create_directory(data_ / temporary);
    TillPreferences preferences(file_);

    preferences.change([](Preferences& p) { p.impresion_directa = true; });
    EXPECT_EQ(preferences.values(), (Preferences{true, std::nullopt, 1.5}));
    EXPECT_EQ(read_bytes(file_), old_bytes);
    EXPECT_EQ(names_in(data_),
              (std::vector<std::string>{"preferencias.json", temporary, "servidor-local.log"}));
    const std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string start = "ERROR: no se pudo guardar " + file_.string() + ": ";
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), start.size()) << "no reason given";
}

#ifndef _WIN32
// Runs `body` in a child process, where a namespace or a dropped privilege stays with the child;
// `body` returns what it saw, one text per observation, or nullopt with a reason in `skip` when
// the child could not set up the failure.
std::optional<std::vector<std::string>> observed_in_child(
    const std::function<std::optional<std::vector<std::string>>(std::string& skip)>& body,
    std::string& skip) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        skip = "no pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string reason;
        const auto seen = body(reason);
        std::string message = seen ? "V" : "S" + reason;
        for (const std::string& text : seen.value_or(std::vector<std::string>{})) {
            message += '\0' + text;
        }
        for (std::size_t at = 0; at < message.size();) {
            const ssize_t wrote = ::write(pipe_fds[1], message.data() + at, message.size() - at);
            if (wrote <= 0) {
                ::_exit(2);
            }
            at += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty()) {
        skip = "the child ended without an answer (status " + std::to_string(status) + ")";
        return std::vector<std::string>{};
    }
    if (message[0] == 'S') {
        skip = message.substr(1);
        return std::nullopt;
    }
    std::vector<std::string> seen;
    for (std::size_t at = 1; at < message.size();) {
        const std::size_t end = std::min(message.find('\0', at + 1), message.size());
        seen.push_back(message.substr(at + 1, end - at - 1));
        at = end;
    }
    return seen;
}

bool write_proc(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return done;
}

// A tmpfs of one page over `folder`, in a mount namespace of the child's own (inside a user
// namespace, so that no privilege is needed and nothing reaches the machine's mounts).
std::string mount_small_disk(const fs::path& folder) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("no user and mount namespace: ") + std::strerror(errno);
    }
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "the namespace's user could not be mapped";
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0) {
        return std::string("no tmpfs: ") + std::strerror(errno);
    }
    return {};
}

// Root's power to write anywhere given up: the folder's own permission bits then decide, as
// they do for a cashier's account.
std::string drop_privileges() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        return std::string("capabilities not dropped: ") + std::strerror(errno);
    }
    return {};
}

TEST_F(PreferencesFile, AFolderThatCannotBeWrittenOrAFullDiskIsLoggedAndTheOldFileStays) {
    struct Case {
        const char* what;
        // In the child, before the till's file is written: the reason it could not, or "".
        std::function<std::string(const fs::path& folder)> arrange;
        // In the child, once the file is there.
        std::function<std::string(const fs::path& folder)> then;
        const char* error;  // errno's number as the kernel's errno.h gives it
    };
    const std::vector<Case> cases = {
        {"a folder without write permission", [](const fs::path&) { return std::string(); },
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec);
             return drop_privileges();
         },
         "(os error 13)"},
        {"a full disk", mount_small_disk, [](const fs::path&) { return std::string(); },
         "(os error 28)"},
    };
    // A file the size of the disk's one page would leave no room for the temporary file.
    const std::string old_bytes = "{\n  \"impresion_directa\": false,\n  \"zoom\": 1.5\n}\n";
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = data_ / "caja";
        fs::remove_all(data_);
        fs::create_directories(folder);
        const fs::path file = folder / "preferencias.json";
        std::string skip;
        const auto seen = observed_in_child(
            [&](std::string& reason) -> std::optional<std::vector<std::string>> {
                reason = c.arrange(folder);
                if (!reason.empty()) {
                    return std::nullopt;
                }
                write_bytes(file, old_bytes);
                reason = c.then(folder);
                if (!reason.empty()) {
                    return std::nullopt;
                }
                TillPreferences preferences(file);
                preferences.change([](Preferences& p) { p.zoom = 2.0; });
                std::string names;
                for (const std::string& name : names_in(folder)) {
                    names += name + " ";
                }
                std::vector<std::string> seen_here = {read_bytes(file), names,
                                                      std::to_string(preferences.values().zoom)};
                for (std::string& line : log_lines()) {
                    seen_here.push_back(std::move(line));
                }
                return seen_here;
            },
            skip);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
        if (!seen) {
            skipped += std::string(c.what) + ": " + skip + "; ";
            continue;
        }
        if (seen->size() != 4u) {
            ADD_FAILURE() << "no log line, or no answer from the child: "
                          << ::testing::PrintToString(*seen) << " " << skip;
            continue;
        }
        EXPECT_EQ((*seen)[0], old_bytes);
        EXPECT_EQ((*seen)[1], "preferencias.json ");
        EXPECT_EQ((*seen)[2], std::to_string(2.0)) << "the change holds for the run";
        const std::string start = "ERROR: no se pudo guardar " + file.string() + ": ";
        EXPECT_EQ((*seen)[3].rfind(start, 0), 0u) << (*seen)[3];
        EXPECT_NE((*seen)[3].find(c.error), std::string::npos) << (*seen)[3];
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}
#endif

}  // namespace
}  // namespace quillora
