// The command bridge with a recording host: allowed calls reach the window, refused ones do
// nothing at all, and events go to the frames that listen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app-config.hpp"
#include "bridge.hpp"

namespace {

using json = nlohmann::json;

// Stands in for the real windows. Queries return fixed values and the changing calls append a line
// to `calls`, so a test can see which host call ran and that none did. Among the queries only
// window_info records itself: an empty `calls` says nothing about webview_info, the monitor
// queries or resource_dir.
struct RecordingHost : shell::CommandHost {
    std::vector<std::string> calls;
    std::vector<std::tuple<std::string, std::uint64_t, json>> delivered;

    // The label goes into the record so that a test can see which window was asked about. Title,
    // inner size and maximised state all come from this one struct.
    std::expected<shell::WindowInfo, std::string> window_info(std::string_view label) override {
        calls.push_back("window_info " + std::string(label));
        shell::WindowInfo info;
        info.title = "Quillora Local";
        info.inner_width = 1280;
        info.inner_height = 800;
        info.maximized = true;
        return info;
    }
    std::expected<shell::WebviewInfo, std::string> webview_info(std::string_view) override {
        return shell::WebviewInfo{.title = "t", .url = "app://localhost/"};
    }
    // Success holding an empty optional: having no current monitor is an answer, not an error, and
    // the page is expected to receive null for it.
    std::expected<std::optional<shell::Monitor>, std::string> current_monitor(
        std::string_view) override {
        return std::optional<shell::Monitor>{};
    }
    // The one query here that fails, so that a test can check that the host's own error text
    // reaches the caller unchanged.
    std::expected<std::optional<shell::Monitor>, std::string> primary_monitor() override {
        return std::unexpected("sin pantalla");
    }
    std::expected<std::vector<shell::Monitor>, std::string> monitors() override {
        return std::vector<shell::Monitor>{{.name = "A"}, {.name = "B"}};
    }
    std::expected<std::filesystem::path, std::string> resource_dir() override {
        return std::filesystem::path("/opt/quillora");
    }
    // The action is recorded as its enumerator's number. The "action main 0" expected after
    // window:toggle_maximize therefore depends on the value of that enumerator, and reordering the
    // enum would change the text.
    std::expected<void, std::string> window_action(std::string_view label,
                                                   shell::WindowAction action) override {
        calls.push_back("action " + std::string(label) + " " + std::to_string(int(action)));
        return {};
    }
    std::expected<void, std::string> set_title(std::string_view, const std::string& t) override {
        calls.push_back("set_title " + t);
        return {};
    }
    std::expected<void, std::string> set_size(std::string_view, shell::LogicalSize) override {
        calls.push_back("set_size");
        return {};
    }
    std::expected<void, std::string> set_min_size(std::string_view, shell::LogicalSize) override {
        calls.push_back("set_min_size");
        return {};
    }
    std::expected<void, std::string> set_position(std::string_view, double, double) override {
        calls.push_back("set_position");
        return {};
    }
    std::expected<void, std::string> set_resizable(std::string_view, bool) override {
        calls.push_back("set_resizable");
        return {};
    }
    std::expected<void, std::string> set_fullscreen(std::string_view, bool) override {
        calls.push_back("set_fullscreen");
        return {};
    }
    std::expected<void, std::string> set_zoom(std::string_view, double) override {
        calls.push_back("set_zoom");
        return {};
    }
    std::expected<void, std::string> navigate(std::string_view, const url::Url&) override {
        calls.push_back("navigate");
        return {};
    }
    void show_app() override { calls.push_back("show_app"); }
    void hide_app() override { calls.push_back("hide_app"); }
    void exit_app(int status) override { calls.push_back("exit " + std::to_string(status)); }
    // Keeps copies of the label and the message, in order of delivery, so tests can read them
    // after the emitting call has returned.
    void deliver_event(std::string_view label, std::uint64_t frame, const json& m) override {
        delivered.emplace_back(std::string(label), frame, m);
    }
};

// GoogleTest builds a new fixture for each test, so records and listeners start empty every time.
// The bridge is constructed from config and host, so both must stay declared above it.
class Bridge : public ::testing::Test {
  protected:
    shell::AppConfiguration config = quillora::materialise_configuration(quillora::packed_assets());
    RecordingHost host;
    shell::CommandBridge bridge{config, host};

    // Both callers sit in the window "main", so a difference in what they may do comes from the
    // page address and not from the label. Their frame numbers differ too, which lets a delivered
    // event be traced to its frame.
    const shell::CallerFrame local{"main", "app://localhost/index.html", 1};
    const shell::CallerFrame remote{"main", "http://127.0.0.1:8788/", 2};
};

TEST_F(Bridge, GrantedQueriesAnswer) {
    EXPECT_EQ(bridge.invoke(local, "window:title", {}), json("Quillora Local"));
    EXPECT_EQ(bridge.invoke(local, "window:inner_size", {}),
              json({{"width", 1280}, {"height", 800}}));
    EXPECT_EQ(bridge.invoke(local, "window:is_maximized", {}), json(true));
    EXPECT_EQ(bridge.invoke(local, "app:name", {}), json("Quillora Local"));
    EXPECT_EQ(bridge.invoke(local, "app:version", {}), json("1.0.0"));
    EXPECT_EQ(bridge.invoke(local, "app:identifier", {}), json("com.quillora.local"));
    EXPECT_EQ(bridge.invoke(local, "window:current_monitor", {}), json(nullptr));
    EXPECT_EQ(bridge.invoke(local, "window:available_monitors", {}).value().size(), 2u);
    EXPECT_EQ(bridge.invoke(local, "window:primary_monitor", {}).error(), "sin pantalla");
    EXPECT_TRUE(bridge.invoke(local, "window:toggle_maximize", {}).has_value());
    // The queries above have already left window_info lines in `calls`, so only the last entry is
    // compared.
    EXPECT_EQ(host.calls.back(), "action main 0");
}

// Covers three separate grounds for refusal: a local page asking for a command outside the grant,
// a remote page asking for commands a local one may run, and a local page in a window the grant
// doesn't name.
TEST_F(Bridge, RefusedCallsDoNothing) {
    // An empty {} in the last column makes a null json value, not an empty object; those rows must
    // be refused without their arguments mattering.
    const std::tuple<shell::CallerFrame, const char*, json> refused[] = {
        {local, "window:set_title", {{"title", "x"}}},
        {local, "window:close", {}},
        {local, "app:exit", {{"code", 3}}},
        {local, "app:hide", {}},
        {local, "webview:navigate", {{"url", "https://example.com/"}}},
        {remote, "window:title", {}},
        {remote, "window:toggle_maximize", {}},
        {remote, "event:emit", {{"event", "x"}}},
        {{"other", "app://localhost/", 3}, "window:title", {}},
    };
    for (const auto& [caller, command, args] : refused) {
        EXPECT_FALSE(bridge.invoke(caller, command, args).has_value()) << command;
    }
    // A window:title that got through would have left a window_info line, so this also shows that
    // refused queries never asked the host.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.delivered.empty());
}

TEST_F(Bridge, EventsReachListeningFramesOnly) {
    // The id returned here is what the delivered message carries as "listener" and what
    // event:unlisten takes.
    const auto id = bridge.invoke(local, "event:listen", {{"event", "mesa/abierta"}});
    ASSERT_TRUE(id.has_value());
    // A second frame of the same window listening to another event. If delivery went by window and
    // ignored the event name, the count below would be 2.
    const shell::CallerFrame other_frame{"main", "app://localhost/otra", 7};
    ASSERT_TRUE(bridge.invoke(other_frame, "event:listen", {{"event", "otra"}}).has_value());

    // The emitting frame is itself the listener, so an event also comes back to its sender.
    ASSERT_TRUE(bridge.invoke(local, "event:emit", {{"event", "mesa/abierta"}, {"payload", 4}})
                    .has_value());
    ASSERT_EQ(host.delivered.size(), 1u);
    EXPECT_EQ(std::get<0>(host.delivered[0]), "main");
    EXPECT_EQ(std::get<1>(host.delivered[0]), 1u);
    EXPECT_EQ(std::get<2>(host.delivered[0]),
              json({{"listener", *id}, {"event", "mesa/abierta"}, {"payload", 4}}));

    // Only the frame that listens may stop listening.
    EXPECT_EQ(bridge.invoke(other_frame, "event:unlisten", {{"id", *id}}), json(false));
    // The refused attempt above answered false, as a successful reply, and must have left the
    // listener in place; otherwise this would be false as well.
    EXPECT_EQ(bridge.invoke(local, "event:unlisten", {{"id", *id}}), json(true));
    // Emitting with nobody listening still succeeds, and the payload may be left out. The count
    // stays at the 1 from the first emit.
    ASSERT_TRUE(bridge.invoke(local, "event:emit", {{"event", "mesa/abierta"}}).has_value());
    EXPECT_EQ(host.delivered.size(), 1u);

    // An event name containing a space is rejected, and so is a call with no name at all.
    EXPECT_FALSE(bridge.invoke(local, "event:listen", {{"event", "a b"}}).has_value());
    EXPECT_FALSE(bridge.invoke(local, "event:listen", {}).has_value());
}

TEST_F(Bridge, EmitToOneWindow) {
    // Registered straight in the listener table, past the access check, so the window "second"
    // needs no grant of its own.
    bridge.listeners().listen("second", 9, "tick");
    ASSERT_TRUE(bridge.invoke(local, "event:listen", {{"event", "tick"}}).has_value());
    ASSERT_TRUE(bridge.invoke(local, "event:emit_to", {{"target", "second"}, {"event", "tick"}})
                    .has_value());
    // The frame in "main" listens to "tick" as well, so a single delivery shows that the target
    // narrowed the event to one window.
    ASSERT_EQ(host.delivered.size(), 1u);
    EXPECT_EQ(std::get<0>(host.delivered[0]), "second");
    bridge.listeners().forget_frame("second", 9);
    EXPECT_TRUE(bridge.listeners().listeners_of("tick", "second").empty());
}

// The bridge already exists when these variables are set, so the folders must be looked up during
// each call and not at construction.
TEST_F(Bridge, Paths) {
    ::setenv("XDG_DATA_HOME", "/datos", 1);
    ::setenv("XDG_CONFIG_HOME", "/conf", 1);
    // appData is the data folder with the application identifier appended, whereas config below is
    // the bare folder. The resource folder comes from the host.
    EXPECT_EQ(bridge.invoke(local, "path:resolve_directory", {{"directory", "appData"}}),
              json("/datos/com.quillora.local"));
    EXPECT_EQ(bridge.invoke(local, "path:resolve_directory", {{"directory", "config"}}),
              json("/conf"));
    EXPECT_EQ(bridge.invoke(local, "path:resolve_directory", {{"directory", "resource"}}),
              json("/opt/quillora"));
    EXPECT_FALSE(bridge.invoke(local, "path:resolve_directory", {{"directory", "nope"}}));
    // Joining also normalises: "b/.." cancels out, so /a, b/../c and d.txt become /a/c/d.txt.
    EXPECT_EQ(bridge.invoke(local, "path:join", {{"paths", {"/a", "b/../c", "d.txt"}}}),
              json("/a/c/d.txt"));
    // Only the last extension counts, and it comes without its dot: b.tar.gz gives gz.
    EXPECT_EQ(bridge.invoke(local, "path:extname", {{"path", "/a/b.tar.gz"}}), json("gz"));
    EXPECT_EQ(bridge.invoke(local, "path:basename", {{"path", "/a/b.txt"}}), json("b.txt"));
    EXPECT_EQ(bridge.invoke(local, "path:is_absolute", {{"path", "a/b"}}), json(false));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Bridge, UserFoldersFromUserDirs) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    const auto home =
        std::filesystem::temp_directory_path() / ("bridge-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".config");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the bridge reads it. One entry is relative to $HOME and the other absolute.
    std::ofstream(home / ".config/user-dirs.dirs")
        << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_MUSIC_DIR=\"/musica\"\n";
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // EXPECT and not ASSERT from here on: a failed check must still reach the lines that restore
    // HOME and remove the folder.
    EXPECT_EQ(bridge.invoke(local, "path:resolve_directory", {{"directory", "desktop"}}),
              json((home / "Escritorio").string()));
    EXPECT_EQ(bridge.invoke(local, "path:resolve_directory", {{"directory", "audio"}}),
              json("/musica"));
    // The file has no entry for videos, and the answer is an error, not a guessed folder.
    EXPECT_FALSE(bridge.invoke(local, "path:resolve_directory", {{"directory", "video"}}));
    ::setenv("HOME", old_home.c_str(), 1);
    std::filesystem::remove_all(home);
}

TEST_F(Bridge, CataloguedButUnbuiltCommandsSaySo) {
    // The wording matters: "no disponible" tells a command that can't be run here from one the
    // grant refuses, which says "no permitida".
    auto result = bridge.invoke(local, "tray:new", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("no disponible"), std::string::npos);
}

}  // namespace

namespace {

// `inner` wrapped in `levels` arrays.
std::string nested(std::size_t levels, const std::string& inner = "1") {
    // For example, nested(2) gives [[1]].
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

}  // namespace

// Every rejected text still gets a reply object. Its id is echoed when it could be read as a
// number or a string, and is null otherwise.
TEST_F(Bridge, CallTextsOfTheWrongSizeDepthOrShapeAreMalformed) {
    // Depth counts the call itself: args at depth 2, so 30 arrays inside args reach 32.
    const std::string padding(shell::MAX_CALL_BYTES, ' ');
    // The first text is a valid call plus MAX_CALL_BYTES spaces, so only its length can fail it.
    // With 31 arrays the depth is 2 + 31 = 33, one too many, and the reply's id is null although
    // the text has one. nested(100000) is 200001 bytes long and fails on size before depth
    // matters.
    const struct {
        std::string text;
        json id;
        const char* error;
    } cases[] = {
        {R"({"id":1,"cmd":"window:title","args":{}})" + padding, nullptr,
         "llamada demasiado grande"},
        {R"({"id":1,"cmd":"window:title","args":{"a":)" + nested(31) + "}}", nullptr,
         "llamada mal formada"},
        {nested(100000), nullptr, "llamada demasiado grande"},
        {R"(["window:title"])", nullptr, "llamada mal formada"},
        {R"({"id":1,"cmd":"window:title")", nullptr, "llamada mal formada"},
        {R"({"id":2,"cmd":5})", 2, "llamada mal formada"},
        {R"({"id":"x","args":{}})", "x", "llamada mal formada"},
        {R"({"id":3,"cmd":"window:title","args":[1]})", 3, "llamada mal formada"},
        {R"({"id":3,"cmd":"window:title","args":"x"})", 3, "llamada mal formada"},
        {R"({"id":{"a":1},"cmd":"window:title"})", nullptr, "llamada mal formada"},
    };
    for (const auto& c : cases) {
        const json reply = bridge.handle_call(local, c.text);
        EXPECT_EQ(reply, json({{"id", c.id}, {"ok", false}, {"error", c.error}}))
            << c.text.substr(0, 80);
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Bridge, CallTextsWithinTheBoundsRun) {
    // Exactly at the depth limit, brackets inside strings not counted, id and args optional.
    const std::string deepest =
        R"({"id":7,"cmd":"window:title","args":{"a":)" + nested(30) + R"(,"b":"[[[[{{{{"}})";
    EXPECT_EQ(bridge.handle_call(local, deepest),
              json({{"id", 7}, {"ok", true}, {"value", "Quillora Local"}}));
    EXPECT_EQ(bridge.handle_call(local, R"({"cmd":"app:name"})"),
              json({{"id", nullptr}, {"ok", true}, {"value", "Quillora Local"}}));
    // A refused call carries its id back and runs nothing.
    EXPECT_EQ(
        bridge.handle_call(remote, R"({"id":"r","cmd":"window:toggle_maximize"})"),
        json({{"id", "r"},
              {"ok", false},
              {"error", "orden no permitida para contenido remoto: window:toggle_maximize"}}));
    // Three calls, one record: app:name was answered without window_info, and the refused toggle
    // never reached the host.
    EXPECT_EQ(host.calls, std::vector<std::string>{"window_info main"});
}
