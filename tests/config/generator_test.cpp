// The configuration generator on small fixtures: a valid set builds, and every kind of broken
// input stops it with a message that names the file at fault and the problem.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Missing parent folders are made first, since opening a stream makes none, and a file already
// there is replaced. Binary mode keeps the bytes as given. The stream is a temporary, so it is
// flushed and closed at the end of the statement, before the generator is run on the file.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Throws when the text does not parse, so it serves only for files that are still valid JSON; the
// tests of malformed input go through `write` instead.
json read(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// A copy of the real configuration in a scratch folder: app/app.json, app/grants/main.json,
// app/icons/icon.ico and frontend/index.html.
class Generator : public ::testing::Test {
  protected:
    // The folder's name joins the process id and the test's name, so tests run side by side, in
    // one process or several, never share files. Whatever an earlier process with the same id left
    // there is removed first. The folders must exist before the copies, as `copy_file` makes none.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("generator-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "app/grants");
        fs::create_directories(root_ / "app/icons");
        fs::create_directories(root_ / "frontend");
        fs::copy_file(SOURCE_DIR "/launcher/app.json", config_file());
        fs::copy_file(SOURCE_DIR "/launcher/grants/main.json", grant_file());
        fs::copy_file(SOURCE_DIR "/launcher/icons/icon.ico", root_ / "app/icons/icon.ico");
        fs::copy_file(SOURCE_DIR "/frontend/index.html", root_ / "frontend/index.html");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path config_file() const { return root_ / "app/app.json"; }
    fs::path grant_file() const { return root_ / "app/grants/main.json"; }
    // SetUp does not make this folder: a test starts with no tables, which is what lets
    // `expect_failure` read a file here as output of the generator.
    fs::path output() const { return root_ / "out/tables.cpp"; }

    // Works on the parsed value, so a test changes one member and the rest stays valid. The file
    // has to be valid JSON beforehand, and its layout is not kept.
    void edit(const fs::path& file, const std::function<void(json&)>& change) {
        json value = read(file);
        change(value);
        write(file, value.dump(2));
    }

    // Runs the generator; returns its exit status and what it wrote to stderr.
    std::pair<int, std::string> run() {
        fs::create_directories(output().parent_path());
        const fs::path err = root_ / "stderr.txt";
        // Each path is in single quotes, so the command shell passes spaces through unchanged; a
        // path holding a single quote would break the command. The error output goes to a file
        // because `std::system` gives back only a status.
        const std::string command = std::string("'") + GENERATE_CONFIG + "' --config '" +
                                    config_file().string() + "' --grant '" + grant_file().string() +
                                    "' --output '" + output().string() + "' 2> '" + err.string() +
                                    "'";
        const int status = std::system(command.c_str());
        std::ifstream in(err);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // `std::system` returns a wait status, not the exit code: on Linux an exit with 1 arrives
        // as 256, and WEXITSTATUS gets the 1 back. An end without a normal exit becomes -1, which
        // matches neither the 0 nor the 1 the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }

    // Asks for status 1 exactly, so a crash does not pass for a refusal. `blamed` must be spelled
    // as the generator prints it, followed by ": error: ", while `problem` may be any part of the
    // message. No tables may be left behind either, so in a loop one case that wrongly succeeds
    // also fails the cases after it.
    void expect_failure(const fs::path& blamed, const std::string& problem) {
        auto [status, message] = run();
        EXPECT_EQ(status, 1) << message;
        EXPECT_NE(message.find(blamed.string() + ": error: "), std::string::npos) << message;
        EXPECT_NE(message.find(problem), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(output()));
    }

    fs::path root_;
};

// The names are searched with their quotes, so only a whole command name matches. The absent
// "window:set_title" shows that the tables hold the commands granted, not every command there is.
TEST_F(Generator, ValidInputGivesTablesWithThePackedPage) {
    auto [status, message] = run();
    ASSERT_EQ(status, 0) << message;
    std::ifstream in(output());
    const std::string tables((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(tables.find("{\"/index.html\", FILE_0}"), std::string::npos);
    EXPECT_NE(tables.find("\"window:title\""), std::string::npos);
    EXPECT_EQ(tables.find("\"window:set_title\""), std::string::npos);
    EXPECT_NE(tables.find("IDENTIFIER = \"com.quillora.local\""), std::string::npos);
}

TEST_F(Generator, DeniedCommandsLeaveTheGrant) {
    // The braces make a JSON list of one text, not a plain text.
    edit(grant_file(), [](json& g) { g["denied"] = {"window:title"}; });
    auto [status, message] = run();
    ASSERT_EQ(status, 0) << message;
    std::ifstream in(output());
    const std::string tables((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(tables.find("\"window:title\""), std::string::npos);
    // A neighbour in the same group stays: the denial takes out one command, not the group's whole
    // set.
    EXPECT_NE(tables.find("\"window:inner_size\""), std::string::npos);
}

TEST_F(Generator, ConfigurationThatIsNotJson) {
    write(config_file(), "{\"product_name\": \"Quillora Local\",");
    expect_failure(config_file(), "JSON no válido");
}

TEST_F(Generator, GrantThatIsNotJson) {
    write(grant_file(), "{ permissions: [] }");
    expect_failure(grant_file(), "JSON no válido");
}

TEST_F(Generator, UnknownPermissions) {
    // Each entry fails at a different point: a known group with an unknown command, a known group
    // with an unknown set, an unknown group, and a name with no colon to part a group from the
    // rest.
    const std::pair<const char*, const char*> cases[] = {
        {"window:allow-teleport", "permiso desconocido: \"window:allow-teleport\""},
        {"window:everything", "permiso desconocido: \"window:everything\""},
        {"clipboard:default", "grupo de órdenes desconocido en el permiso \"clipboard:default\""},
        {"default", "permiso sin grupo: \"default\""},
    };
    for (const auto& [permission, problem] : cases) {
        SCOPED_TRACE(permission);
        edit(grant_file(), [&](json& g) { g["permissions"].push_back(permission); });
        expect_failure(grant_file(), problem);
        // The bad entry was pushed last, so erasing the last index restores the list. Left in, it
        // could be the one reported in the next case.
        edit(grant_file(), [](json& g) { g["permissions"].erase(g["permissions"].size() - 1); });
    }
}

// A misspelt denial has to stop the build: if it were ignored, the command meant to be denied
// would stay granted.
TEST_F(Generator, UnknownDeniedCommand) {
    edit(grant_file(), [](json& g) { g["denied"] = {"window:fly"}; });
    expect_failure(grant_file(), "orden desconocida \"window:fly\"");
}

TEST_F(Generator, GrantShapeProblems) {
    const std::pair<std::function<void(json&)>, const char*> cases[] = {
        {[](json& g) { g.erase("windows"); }, "falta \"windows\""},
        {[](json& g) { g["windows"] = "main"; }, "\"windows\" debe ser una lista"},
        {[](json& g) { g["windows"] = json::array(); }, "no nombra ninguna ventana"},
        {[](json& g) { g["origins"]["remote"] = {"http://127.0.0.1:8788"}; },
         "no concede órdenes a direcciones remotas"},
        {[](json& g) { g["scopes"] = {json::object()}; }, "no admite ámbitos"},
        {[](json& g) { g["permisions"] = json::array(); }, "miembro desconocido \"permisions\""},
    };
    // Kept whole because a change such as erasing "windows" cannot be undone by a fixed step; each
    // case then starts from valid input and has a single fault.
    const json original = read(grant_file());
    for (const auto& [change, problem] : cases) {
        SCOPED_TRACE(problem);
        edit(grant_file(), change);
        expect_failure(grant_file(), problem);
        write(grant_file(), original.dump());
    }
}

TEST_F(Generator, ConfigurationShapeProblems) {
    const std::pair<std::function<void(json&)>, const char*> cases[] = {
        {[](json& c) { c["version"] = "1.0"; }, "\"version\": versión \"1.0\""},
        {[](json& c) { c["identifier"] = "Quillora"; }, "\"identifier\" debe ser un dominio"},
        {[](json& c) { c.erase("identity"); }, "falta \"identity\""},
        {[](json& c) { c["identity"]["authors"] = 7; }, "\"identity.authors\" debe ser un texto"},
        {[](json& c) {
             // Three levels of braces: the inner pair is a member, the middle one an object, the
             // outer one a list, giving [{"label": "main"}].
             c["windows"] = {{{"label", "main"}}};
         },
         "\"windows\""},
        {[](json& c) { c["plugins"]["shell"] = json::object(); }, "plugin desconocido \"shell\""},
        {[](json& c) { c["security"]["messaging"] = "bridged"; }, "\"security.messaging\""},
        // Security settings the shell does not implement.
        {[](json& c) { c["security"]["freeze_prototype"] = true; },
         "\"security.freeze_prototype\": este shell no congela"},
        {[](json& c) { c["security"]["messaging"] = "isolated"; },
         "\"security.messaging\": este shell no tiene mensajería aislada"},
        {[](json& c) { c["security"]["global_command_object"] = true; },
         "\"security.global_command_object\": este shell no expone"},
        {[](json& c) { c["security"]["local_file_protocol"] = true; },
         "\"security.local_file_protocol\": este shell no sirve archivos locales"},
        {[](json& c) { c["security"]["csp"] = nullptr; }, "miembro desconocido \"security.csp\""},
        {[](json& c) { c["bundle"]["icons"] = {"icons/icon.png"}; }, "\"bundle.icons\""},
    };
    const json original = read(config_file());
    for (const auto& [change, problem] : cases) {
        SCOPED_TRACE(problem);
        edit(config_file(), change);
        expect_failure(config_file(), problem);
        write(config_file(), original.dump());
    }
}

TEST_F(Generator, InlineGrantIsCheckedLikeAGrantFile) {
    // The inline grant starts as a copy of the valid one, so its permission is the only fault. The
    // grant file itself stays valid and is still passed to the generator.
    edit(config_file(), [this](json& c) {
        json grant = read(grant_file());
        grant["permissions"] = {"menu:allow-nothing"};
        c["security"]["grants"] = {grant};
    });
    // The configuration file is blamed, since the grant sits inside it, and the index [0] tells
    // which grant of the list is wrong.
    expect_failure(config_file(), "\"security.grants[0].permissions\": permiso desconocido");
}

TEST_F(Generator, MissingFrontendFolder) {
    fs::remove_all(root_ / "frontend");
    expect_failure(config_file(), "\"build.frontend\": la carpeta");
}

TEST_F(Generator, FrontendFolderWithoutStartPage) {
    // Renaming keeps the folder present and not empty, so this reaches the check for the start
    // page rather than the one for a missing folder.
    fs::rename(root_ / "frontend/index.html", root_ / "frontend/start.html");
    expect_failure(config_file(), "no contiene index.html");
}

TEST_F(Generator, MissingIcon) {
    fs::remove(root_ / "app/icons/icon.ico");
    // A missing icon is blamed on the configuration that names it; an icon with the wrong content,
    // in the next test, is blamed on itself.
    expect_failure(config_file(), "no se puede leer");
}

TEST_F(Generator, IconThatIsNotAnIco) {
    // A PNG signature under the .ico name: the content has to decide, not the extension.
    write(root_ / "app/icons/icon.ico", "\x89PNG\r\n\x1a\n not an icon");
    expect_failure(root_ / "app/icons/icon.ico", "no es un archivo de icono");
}

}  // namespace
