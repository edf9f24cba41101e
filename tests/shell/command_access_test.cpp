// Who may call what, on the application's own resolved grant.

#include <gtest/gtest.h>

#include <shell/commands.hpp>

#include "app-config.hpp"

namespace {

// The application origin: a scheme of the shell's own with WebKitGTK, an http host under
// .localhost with WebView2.
#ifdef _WIN32
const std::string ORIGIN = "http://app.localhost";
#else
// Has no trailing slash, so each row adds its own path, starting with "/".
const std::string ORIGIN = "app://localhost";
#endif

// Built on the first call and then shared by every row. The tests only read the grants, so sharing
// can't carry state from one to another.
const shell::AppConfiguration& config() {
    static const shell::AppConfiguration c =
        quillora::materialise_configuration(quillora::packed_assets());
    return c;
}

// The comparison at the end is ordered, so adding, removing or moving a group in the catalogue
// means changing this list too. The ASSERT inside the loop guards the dereference after it.
TEST(CommandCatalogue, NineGroupsEachWithADefaultSet) {
    std::vector<std::string> names;
    for (const auto& group : shell::command_catalogue()) {
        names.emplace_back(group.name);
        auto defaults = shell::expand_permission(std::string(group.name) + ":default");
        ASSERT_TRUE(defaults.has_value());
        EXPECT_FALSE(defaults->empty()) << group.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app", "event", "image", "menu", "path", "resources",
                                               "tray", "webview", "window"}));
}

// An allow- permission expands to the one command it names. The lookups that follow each spoil one
// part of app:exit (command, group, or the group being there at all) to show that names must match
// whole.
TEST(CommandCatalogue, PermissionExpansion) {
    EXPECT_EQ(shell::expand_permission("window:allow-set_title"),
              (std::vector<std::string>{"window:set_title"}));
    EXPECT_TRUE(shell::is_known_command("app:exit"));
    EXPECT_FALSE(shell::is_known_command("app:exits"));
    EXPECT_FALSE(shell::is_known_command("apps:exit"));
    EXPECT_FALSE(shell::is_known_command("exit"));
    // A missing command or group name is an error, not an empty set of commands, so a mistyped
    // permission can't pass as one that grants nothing.
    EXPECT_FALSE(shell::expand_permission("window:allow-").has_value());
    EXPECT_FALSE(shell::expand_permission(":default").has_value());
}

// Scheme, host, port and user part must all fit the application origin, while path, query and
// fragment play no role. Text that isn't an address at all, the empty string included, simply
// counts as not local.
TEST(AppOrigin, WhichPagesAreLocal) {
    const std::pair<const char*, bool> cases[] = {
#ifdef _WIN32
        {"http://app.localhost/", true},
        {"http://app.localhost/index.html", true},
        {"http://app.localhost/a/b/c?x=1#y", true},
        // Hosts of http addresses are case-blind, and 80 is http's own port.
        {"HTTP://APP.LOCALHOST/", true},
        {"http://app.localhost:80/", true},
        {"http://app.localhost:8080/", false},
        {"http://user@app.localhost/", false},
        {"https://app.localhost/", false},
        {"http://app.localhost.evil/", false},
        {"http://other.localhost/", false},
        {"app://localhost/", false},
#else
        {"app://localhost/", true},
        {"app://localhost/index.html", true},
        {"app://localhost/a/b/c?x=1#y", true},
        {"APP://localhost/", true},
        // The host of a non-special scheme keeps its case, so this is another origin.
        {"app://LOCALHOST/", false},
        {"app://localhost:8080/", false},
        {"app://user@localhost/", false},
        {"app://localhost.evil/", false},
        {"app://other/", false},
#endif
        {"http://localhost/", false},
        {"http://127.0.0.1:8788/", false},
        {"about:blank", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [page, local] : cases) {
        EXPECT_EQ(shell::is_app_page(page), local) << page;
    }
    // Without an argument the address ends in the slash; with a path, exactly one slash joins the
    // two.
    EXPECT_EQ(shell::app_url(), ORIGIN + "/");
    EXPECT_EQ(shell::app_url("index.html"), ORIGIN + "/index.html");
}

TEST(CommandAccess, Table) {
    // error_part is a piece of the expected message and stays empty for allowed rows. page is a
    // std::string because most rows build it from ORIGIN at run time.
    struct Case {
        const char* what;
        const char* command;
        const char* label;
        std::string page;
        bool allowed;
        const char* error_part;
    };
    // The remote rows ask for commands a local page in "main" may run, so the page alone causes
    // the refusal. "main2" and "mai" show that a plain label must match whole, neither longer nor
    // shorter.
    const Case cases[] = {
        {"local page in main reads the title", "window:title", "main", ORIGIN + "/", true, ""},
        {"deep local page", "app:version", "main", ORIGIN + "/a/b/c", true, ""},
        {"events", "event:emit", "main", ORIGIN + "/index.html", true, ""},
        {"toggle maximise", "window:toggle_maximize", "main", ORIGIN + "/", true, ""},
        {"setter", "window:set_title", "main", ORIGIN + "/", false, "no permitida"},
        {"exit", "app:exit", "main", ORIGIN + "/", false, "no permitida"},
        {"unknown command", "window:fly", "main", ORIGIN + "/", false, "no permitida"},
        {"another window", "window:title", "main2", ORIGIN + "/", false, "\"main2\""},
        {"empty label", "window:title", "", ORIGIN + "/", false, "ventana"},
        {"label prefix", "window:title", "mai", ORIGIN + "/", false, "ventana"},
        {"the local server's page", "window:title", "main", "http://127.0.0.1:8788/", false,
         "remoto"},
        {"the local server's page, read-only app query", "app:name", "main",
         "http://127.0.0.1:8788/ventas", false, "remoto"},
        {"cross-origin frame in a local page", "window:title", "main",
         "https://example.com/frame.html", false, "remoto"},
        {"opaque frame", "window:title", "main", "about:blank", false, "remoto"},
    };
    for (const Case& c : cases) {
        auto result = shell::check_command_access(config().command_grants, c.command,
                                                  {.window_label = c.label, .page_url = c.page});
        EXPECT_EQ(result.has_value(), c.allowed) << c.what;
        // error() may be read only after a refusal. A row refused against expectation passes the
        // search below, since an empty error_part is found in any text; the check above is what
        // reports it.
        if (!result) {
            EXPECT_NE(result.error().find(c.error_part), std::string::npos)
                << c.what << ": " << result.error();
        }
    }
}

TEST(CommandAccess, WindowPatterns) {
    // A grant made for this test, so the pattern rules are checked independently of the
    // application's configuration.
    const std::vector<shell::CommandGrant> grants = {
        {.command = "window:title", .windows = {"pos-*"}, .webviews = {}, .local = true}};
    // Command and page stay fixed, which leaves the label as the only thing that can change the
    // answer.
    const auto allowed = [&](const char* label) {
        return shell::check_command_access(grants, "window:title",
                                           {.window_label = label, .page_url = ORIGIN + "/"})
            .has_value();
    };
    EXPECT_TRUE(allowed("pos-1"));
    // A star also matches nothing, so "pos-" fits "pos-*", but "pos" lacks the dash. "xpos-1"
    // fails because the pattern is tied to the start of the label.
    EXPECT_TRUE(allowed("pos-"));
    EXPECT_FALSE(allowed("pos"));
    EXPECT_FALSE(allowed("xpos-1"));

    EXPECT_TRUE(shell::label_matches("*", ""));
    // The stars can take "X" and "YbZ", leaving the final c for the end of the label. The next
    // label has no c left to end on, so it fails.
    EXPECT_TRUE(shell::label_matches("a*b*c", "aXbYbZc"));
    EXPECT_FALSE(shell::label_matches("a*b*c", "aXbYbZ"));
    EXPECT_TRUE(shell::label_matches("main", "main"));
    EXPECT_FALSE(shell::label_matches("main", "Main"));
}

}  // namespace
