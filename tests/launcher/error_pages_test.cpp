// What the main window shows and logs for each failed load: our own page with the address and a
// way on, nothing for a file the engine will not open, and whether the server itself has ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <regex>
#include <utility>

#include <os/process.hpp>

#include "error-pages.hpp"
#include "main_window_fixture.hpp"
#include "server-end.hpp"
#include "server-process.hpp"
#include "startup.hpp"

namespace quillora {
namespace {

using MainWindowErrorPages = testing::MainWindowFixture;

// How long, as the page's script says, the retry by itself waits between tries: the last
// argument of its setInterval call (empty when the page has none).
std::string retry_interval(const std::string& html) {
    // The greedy `.*` runs to the last comma, number and closing parenthesis on the line, so
    // commas inside the callback do no harm: `setInterval(() => f(a, b), 3000)` yields "3000". A
    // dot does not match a line break here, so a call spread over several lines is found only if
    // nothing but blanks separates its last comma from the number.
    static const std::regex call(R"(setInterval\(.*,\s*(\d+)\s*\))");
    std::smatch found;
    return std::regex_search(html, found, call) ? found[1].str() : "";
}

TEST_F(MainWindowErrorPages, AFailedLoadShowsOurPageWithTheAddressAndAWayOn) {
    struct Case {
        std::string address;
        shell::LoadError error;
        bool can_go_back;
        std::string title;
        bool retries_by_itself;
        std::string line;
    };
    // The first two rows fail with the same error and differ in address: port 8788 gets the title
    // that names the server, port 3000 the general one. Unreachable and TimedOut pages retry by
    // themselves; Refused and Other pages do not.
    const Case cases[] = {
        {"http://127.0.0.1:8788/", shell::LoadError::Unreachable, false,
         "El servidor de Quillora Local no responde", true,
         "No se pudo cargar http://127.0.0.1:8788/: no responde (conexión rechazada)."},
        {"http://localhost:3000/informe", shell::LoadError::Unreachable, true,
         "No hay respuesta en esta dirección", true,
         "No se pudo cargar http://localhost:3000/informe: no responde (conexión rechazada)."},
        {"http://127.0.0.1:8788/lento", shell::LoadError::TimedOut, true,
         "La página tardó demasiado en responder", true,
         "No se pudo cargar http://127.0.0.1:8788/lento: tardó demasiado en responder "
         "(conexión rechazada)."},
        {"http://127.0.0.1:6000/", shell::LoadError::Refused, true,
         "Esta dirección no se puede abrir en Quillora Local", false,
         "No se pudo cargar http://127.0.0.1:6000/: el motor web no abre esta dirección "
         "(conexión rechazada)."},
        {"http://127.0.0.1:8788/x", shell::LoadError::Other, false, "No se pudo cargar la página",
         false, "No se pudo cargar http://127.0.0.1:8788/x: error de carga (conexión rechazada)."},
    };
    for (const auto& c : cases) {
        // GoogleTest has run this once already. Running it again for each row gives a fresh page,
        // which the count of exactly one error page below depends on.
        SetUp();
        // Must come after SetUp and before the failure, because the page's HTML is put together
        // while the failure is handled.
        page_->can_go_back = c.can_go_back;
        fail(c.address, c.error, "conexión rechazada");
        ASSERT_EQ(page_->error_pages.size(), 1u) << c.address;
        const auto& shown = page_->error_pages.front();
        EXPECT_EQ(shown.address, c.address);
        EXPECT_NE(shown.html.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.address;
        // The raw address can be searched for because no address in the table holds a character
        // that HTML escapes.
        EXPECT_NE(shown.html.find("<p class=\"address\">" + c.address + "</p>"), std::string::npos);
        EXPECT_NE(shown.html.find(">Reintentar</button>"), std::string::npos);
        // Comparing two truth values checks both directions: the button is there when the window
        // can go back and absent when it cannot.
        EXPECT_EQ(shown.html.find(">Volver</button>") != std::string::npos, c.can_go_back);
        EXPECT_EQ(shown.html.find("setInterval(") != std::string::npos, c.retries_by_itself)
            << c.address;
        if (c.retries_by_itself) {
            // Slip caught: the interval written in seconds where the page counts milliseconds.
            EXPECT_EQ(retry_interval(shown.html), "3000") << c.address;
        }
        EXPECT_EQ(log().back(), c.line);
    }
}

TEST_F(MainWindowErrorPages, AFileTheEngineWillNotOpenLeavesThePageOnShow) {
    // With an empty reason the logged line ends without the parentheses seen in the table above.
    fail("file:///home/caja/cierre.html", shell::LoadError::Refused, "");
    EXPECT_TRUE(page_->error_pages.empty());
    EXPECT_TRUE(page_->loads.empty());
    EXPECT_EQ(log().back(),
              "No se abrió file:///home/caja/cierre.html en la ventana: el motor web no abre esta "
              "dirección. La página sigue.");
}

TEST_F(MainWindowErrorPages, TheAddressCannotBreakOutOfThePage) {
    // The serializer already escapes < > and " in a path; ' and & pass, and the query's '.
    const std::string address = "http://127.0.0.1:8788/a'b&c=\"</script><b>?x='&y=</script>";
    // The reason carries markup too, so a reason copied unescaped into the page would add a second
    // closing script tag and fail the check below.
    fail(address, shell::LoadError::Unreachable, "<script>alert(1)</script>");
    ASSERT_EQ(page_->error_pages.size(), 1u);
    const std::string& html = page_->error_pages.front().html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // Only the page's own script element ends.
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
    // Two layers show here. The parsed address has %22, %3C and %3E in the path and %27 for the
    // quote in the query; HTML escaping then turns the path's remaining ' into &#39; and each &
    // into &amp;.
    EXPECT_NE(html.find("/a&#39;b&amp;c=%22%3C/script%3E%3Cb%3E?x=%27&amp;y=%3C/script%3E"),
              std::string::npos);
    EXPECT_NE(html.find("const address=\"http://127.0.0.1:8788/a\\u0027b\\u0026c=%22%3C/"),
              std::string::npos);
}

os::ProcessHandle spawn_shell(const std::string& script) {
    os::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    request.working_dir = std::filesystem::current_path();
    auto spawned = os::spawn(request);
    // EXPECT, not ASSERT, since ASSERT needs a function returning void. A failed spawn is recorded
    // and the caller gets an empty handle.
    EXPECT_TRUE(spawned.has_value());
    return spawned ? std::move(spawned->process) : os::ProcessHandle();
}

// Waits until the child has ended without reaping it, so the launcher is the one to see it.
void wait_ended(const os::ProcessHandle& process) {
    siginfo_t info{};
    // Blocks until the child ends. WNOWAIT leaves its status to be collected again, so the
    // launcher can still read, say, exit status 3. A failed ASSERT leaves this helper only, not
    // the calling test.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOWAIT), 0);
}

TEST_F(MainWindowErrorPages, AnEndedServerIsReportedOnceWithItsStatusAndNeverRestarted) {
    struct Case {
        std::string script;
        std::string line;
    };
    const Case cases[] = {
        {"exit 3", "El servidor local terminó con el estado 3."},
        {"kill -9 $$", "El servidor local terminó por la señal 9."},
    };
    for (const auto& c : cases) {
        SetUp();
        auto process = spawn_shell(c.script);
        // Read before the handle is moved into the server state; the check at the end needs the
        // pid.
        const auto pid = process.pid();
        // Without this wait the failure could arrive while the child still runs, and the page for
        // a server that does not answer would be shown instead.
        wait_ended(process);
        app_->manage(
            std::make_unique<LocalServerState>(ServerProcess(std::move(process), os::Handle())));

        fail("http://127.0.0.1:8788/", shell::LoadError::Unreachable, "conexión rechazada");
        // A second failure with the same ended server must show the page again without logging its
        // end again.
        fail("http://127.0.0.1:8788/caja", shell::LoadError::Unreachable, "conexión rechazada");
        ASSERT_EQ(page_->error_pages.size(), 2u);
        for (const auto& shown : page_->error_pages) {
            EXPECT_NE(shown.html.find("El servidor de Quillora Local se ha detenido"),
                      std::string::npos);
            EXPECT_NE(shown.html.find(">Volver a abrir Quillora Local</button>"),
                      std::string::npos);
            // Nothing to wait for, nothing to retry: it will not come back.
            EXPECT_EQ(shown.html.find("setInterval("), std::string::npos);
            EXPECT_EQ(shown.html.find(">Reintentar</button>"), std::string::npos);
        }
        // The child was reaped once, by the launcher; exiting sends nothing to its pid.
        on_run_event(*app_, shell::Exit{});
        const auto lines = log();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.script;
        errno = 0;
        // Signal 0 delivers nothing and only tests whether the pid exists. An ended child not yet
        // reaped still counts as existing, so ESRCH shows that it was reaped.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

// The accessibility check sees our pages through pages_we_show: a page the window can show that
// is not among them would go unchecked.
TEST_F(MainWindowErrorPages, EveryPageTheWindowShowsIsOneThatTheChecksSee) {
    page_->address = "http://127.0.0.1:8788/caja";
    page_->can_go_back = true;
    const std::pair<std::string, shell::LoadError> failures[] = {
        {"http://127.0.0.1:8788/", shell::LoadError::Unreachable},
        {"http://127.0.0.1:8788/caja", shell::LoadError::TimedOut},
        {"http://localhost:3000/informe", shell::LoadError::Unreachable},
        {"http://127.0.0.1:3000/", shell::LoadError::Other},
        {"http://127.0.0.2/", shell::LoadError::Unreachable},
        {"http://127.0.0.2/", shell::LoadError::TimedOut},
        {"https://127.0.0.2/", shell::LoadError::Refused},
        {"http://127.0.0.2/", shell::LoadError::Other},
    };
    for (const auto& [address, error] : failures) {
        fail(address, error, "conexión rechazada");
    }
    // Three reports of a crashed page process add one error page between them, as the total below
    // requires.
    for (int i = 0; i < 3; ++i) {
        shell::headless::report_page_problem(
            "main", {shell::PageTrouble::ProcessEnded, shell::ProcessEnd::Crashed});
    }
    // The ended server comes last, so the failures above are handled with no server managed and
    // give their own pages.
    auto process = spawn_shell("exit 3");
    wait_ended(process);
    app_->manage(
        std::make_unique<LocalServerState>(ServerProcess(std::move(process), os::Handle())));
    fail("http://127.0.0.1:8788/", shell::LoadError::Unreachable, "conexión rechazada");
    // Eight failures, one page for the crashes and one for the ended server: ten in all.
    ASSERT_EQ(page_->error_pages.size(), std::size(failures) + 2);

    const auto listed = pages_we_show(reopen_address(*app_));
    for (const auto& shown : page_->error_pages) {
        const auto address = url::parse(shown.address);
        ASSERT_TRUE(address) << shown.address;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const ShownPage& page) {
                                    // Each listed page is rendered again for the failed address
                                    // and compared whole, so any difference in text or buttons
                                    // counts as a page not listed.
                                    return error_page_html(page.page, *address) == shown.html;
                                }))
            << shown.address << " " << shown.html.substr(0, shown.html.find("</h1>"));
    }
}

TEST_F(MainWindowErrorPages, ARunningServerThatDoesNotAnswerGetsTheWaitingPage) {
    // `exec` puts sleep in the shell's place under the same pid, so ending that pid ends the sleep
    // too. If nothing ended it, it would exit after 30 seconds and the last check would fail
    // instead of hanging.
    auto process = spawn_shell("exec sleep 30");
    const auto pid = process.pid();
    app_->manage(
        std::make_unique<LocalServerState>(ServerProcess(std::move(process), os::Handle())));
    fail("http://127.0.0.1:8788/", shell::LoadError::Unreachable, "conexión rechazada");
    ASSERT_EQ(page_->error_pages.size(), 1u);
    EXPECT_NE(page_->error_pages.front().html.find("El servidor de Quillora Local no responde"),
              std::string::npos);
    // Exiting still ends it.
    on_run_event(*app_, shell::Exit{});
    siginfo_t info{};
    // Without WNOWAIT this reaps the child, and it succeeds only if the child has not been reaped
    // before.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
    // CLD_KILLED means a signal ended it; a sleep that ran its full time would give CLD_EXITED.
    EXPECT_EQ(info.si_code, CLD_KILLED);
}

}  // namespace
}  // namespace quillora
