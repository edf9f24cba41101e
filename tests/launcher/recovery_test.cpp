// How the main window comes back from engine failures and failed loads, through the main
// window's own hooks on the headless shell: what is reloaded, when the error page takes over,
// what an unresponsive page gets, and what each failed load shows and logs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>

#include <os/process.hpp>
#include <shell/headless.hpp>

#include "main-window.hpp"
#include "recovery.hpp"
#include "server-process.hpp"
#include "startup.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using shell::headless::PageRecord;
using testing::ScopedEnv;
using testing::TempDir;

// A window of the launcher's own, with its log in a scratch data folder.
class MainWindowRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        ASSERT_TRUE(create_main_window(*app_).has_value());
        page_ = shell::headless::page("main");
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override { shell::headless::reset(); }

    std::vector<std::string> log() const {
        return testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    }
    void fail(const std::string& address, shell::LoadError error, const std::string& detail) {
        shell::headless::report_load_failure("main", {address, error, detail});
    }

    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", appdata.path().string()};
    std::optional<shell::App> app_;
    PageRecord* page_ = nullptr;
};

TEST_F(MainWindowRecovery, AnEndedProcessReloadsTheLocalPageOnShowOrElseTheServersFirstPage) {
    struct Case {
        shell::PageProblem problem;
        std::string on_show;
        std::string reloaded;
        std::string line;
    };
    const Case cases[] = {
        {{shell::PageTrouble::ProcessEnded, shell::ProcessEnd::Crashed},
         "http://127.0.0.1:8788/mesas?sala=2",
         "http://127.0.0.1:8788/mesas?sala=2",
         "El proceso de la página terminó (fallo del proceso); se vuelve a cargar "
         "http://127.0.0.1:8788/mesas?sala=2."},
        {{shell::PageTrouble::ProcessEnded, shell::ProcessEnd::OutOfMemory},
         "http://localhost:8788/caja",
         "http://localhost:8788/caja",
         "El proceso de la página terminó (falta de memoria); se vuelve a cargar "
         "http://localhost:8788/caja."},
        // Not one of this machine's pages: the till's own first page instead.
        {{shell::PageTrouble::ProcessEnded, shell::ProcessEnd::Killed},
         "about:blank",
         "http://127.0.0.1:8788/",
         "El proceso de la página terminó (terminado desde fuera); se vuelve a cargar "
         "http://127.0.0.1:8788/."},
        {{shell::PageTrouble::BrowserEnded, shell::ProcessEnd::Unknown},
         "http://127.0.0.1:8788/caja",
         "http://127.0.0.1:8788/",
         "El proceso principal del motor web terminó (motivo desconocido); se vuelve a cargar "
         "http://127.0.0.1:8788/."},
        {{shell::PageTrouble::BrowserEnded, shell::ProcessEnd::LaunchFailed},
         "http://127.0.0.2:8788/",
         "http://127.0.0.1:8788/",
         "El proceso principal del motor web terminó (no pudo arrancar); se vuelve a cargar "
         "http://127.0.0.1:8788/."},
        // Windows ended the engine for a session end that was then called off.
        {{shell::PageTrouble::BrowserEnded, shell::ProcessEnd::Orderly},
         "http://127.0.0.1:8788/caja",
         "http://127.0.0.1:8788/",
         "El proceso principal del motor web terminó (cierre ordenado con la página abierta); se "
         "vuelve a cargar http://127.0.0.1:8788/."},
    };
    for (const auto& c : cases) {
        // A window each: every case is its first failure.
        SetUp();
        page_->address = c.on_show;
        shell::headless::report_page_problem("main", c.problem);
        EXPECT_EQ(page_->loads, std::vector<std::string>{c.reloaded}) << c.on_show;
        EXPECT_TRUE(page_->error_pages.empty());
        EXPECT_EQ(page_->processes_ended, 0);
        ASSERT_FALSE(log().empty());
        EXPECT_EQ(log().back(), c.line);
    }
}

// The guard alone, on a clock of the test's: the third failure within two minutes of the first
// of them trips it; older ones no longer count.
TEST(CrashLoopGuard, TheThirdFailureWithinTwoMinutesTripsIt) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        std::vector<std::chrono::seconds> failures;
        bool last_trips;
    };
    const Case cases[] = {
        {{0s, 1s, 2s}, true},     {{0s, 60s, 119s}, true},
        {{0s, 60s, 120s}, false},  // the first is two minutes old: two in the period
        {{0s, 61s, 122s}, false}, {{0s, 100s, 130s, 140s}, true},
        {{0s, 1s}, false},
    };
    for (const auto& c : cases) {
        CrashLoopGuard guard;
        bool tripped = false;
        for (const auto at : c.failures) {
            tripped = guard.count_failure(t0 + at);
        }
        EXPECT_EQ(tripped, c.last_trips)
            << c.failures.size() << " failures, last at " << c.failures.back().count() << " s";
    }
}

TEST_F(MainWindowRecovery, ThreeFailuresInARowShowTheErrorPageInsteadOfAThirdReload) {
    page_->address = "http://127.0.0.1:8788/caja";
    page_->can_go_back = true;
    for (int i = 0; i < 3; ++i) {
        shell::headless::report_page_problem(
            "main", {shell::PageTrouble::ProcessEnded, shell::ProcessEnd::Crashed});
    }
    EXPECT_EQ(page_->loads.size(), 2u);
    ASSERT_EQ(page_->error_pages.size(), 1u);
    const auto& shown = page_->error_pages.front();
    EXPECT_EQ(shown.address, "http://127.0.0.1:8788/caja");
    EXPECT_NE(shown.html.find("La página se cerró inesperadamente varias veces"),
              std::string::npos);
    EXPECT_NE(shown.html.find(">Reintentar</button>"), std::string::npos);
    EXPECT_NE(shown.html.find(">Volver</button>"), std::string::npos);
    // It waits for the cashier: nothing loads by itself.
    EXPECT_EQ(shown.html.find("setInterval"), std::string::npos);
    EXPECT_EQ(log().back(),
              "El proceso de la página terminó (fallo del proceso) por 3ª vez en 2 minutos; se "
              "muestra la página de error en lugar de volver a cargar.");
}

// A window with the page-problem hook alone, on a clock of the test's.
class ClockedWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        ASSERT_TRUE(shell::WindowBuilder(*app_, "w", *url::parse("http://127.0.0.1:8788/caja"))
                        .on_page_problem(page_problem_handler([this] { return now; }))
                        .build()
                        .has_value());
        page_ = shell::headless::page("w");
        ASSERT_NE(page_, nullptr);
    }
    void TearDown() override { shell::headless::reset(); }
    void unresponsive() {
        shell::headless::report_page_problem("w", {shell::PageTrouble::Unresponsive});
    }
    std::vector<std::string> log() const {
        return testing::log_messages(appdata.path() / "Quillora Local" / "servidor-local.log");
    }

    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    TempDir appdata;
    ScopedEnv appdata_env{"APPDATA", appdata.path().string()};
    ScopedEnv data_home{"XDG_DATA_HOME", appdata.path().string()};
    std::optional<shell::App> app_;
    PageRecord* page_ = nullptr;
};

TEST_F(ClockedWindow, APageStillUnresponsiveThirtySecondsLaterIsEndedAndReloaded) {
    unresponsive();
    EXPECT_EQ(log().back(), "La página no responde: http://127.0.0.1:8788/caja");
    EXPECT_EQ(page_->processes_ended, 0);
    page_->responsive = false;
    now += 30s;
    EXPECT_EQ(shell::headless::run_timers("w"), std::vector<std::chrono::milliseconds>{30s});
    EXPECT_EQ(page_->processes_ended, 1);
    EXPECT_EQ(page_->loads, std::vector<std::string>{"http://127.0.0.1:8788/caja"});
    EXPECT_EQ(log().back(),
              "La página sigue sin responder tras 30 s; se termina su proceso; se vuelve a "
              "cargar http://127.0.0.1:8788/caja.");
}

TEST_F(ClockedWindow, APageThatAnswersAgainWithinTheGraceIsLeftAlone) {
    unresponsive();
    // Reports while a check is due add none.
    unresponsive();
    EXPECT_EQ(page_->timers.size(), 1u);
    now += 30s;
    shell::headless::run_timers("w");
    EXPECT_EQ(page_->processes_ended, 0);
    EXPECT_TRUE(page_->loads.empty());
    EXPECT_EQ(log().back(), "La página vuelve a responder.");
}

// A page that answered and stopped again gets its full grace from the latest report.
TEST_F(ClockedWindow, TheGraceCountsFromTheLatestReport) {
    page_->responsive = false;
    unresponsive();
    now += 20s;
    unresponsive();
    now += 10s;
    EXPECT_EQ(shell::headless::run_timers("w"), std::vector<std::chrono::milliseconds>{30s});
    EXPECT_EQ(page_->processes_ended, 0);
    now += 20s;
    EXPECT_EQ(shell::headless::run_timers("w"), std::vector<std::chrono::milliseconds>{20s});
    EXPECT_EQ(page_->processes_ended, 1);
    EXPECT_EQ(page_->loads, std::vector<std::string>{"http://127.0.0.1:8788/caja"});
}

// However the first hang ended (its process ended, or the page answered again), the next hang
// gets a check of its own.
TEST_F(ClockedWindow, APageThatHangsAgainIsCheckedAgain) {
    for (const bool first_ended : {true, false}) {
        SCOPED_TRACE(first_ended ? "first hang ended" : "first hang answered again");
        SetUp();
        page_->responsive = !first_ended;
        unresponsive();
        now += 30s;
        shell::headless::run_timers("w");
        ASSERT_EQ(page_->processes_ended, first_ended ? 1 : 0);

        now += 5min;
        page_->responsive = false;
        unresponsive();
        now += 30s;
        // Slip caught: the first check leaving its "check due" mark set, so none is made now.
        EXPECT_EQ(shell::headless::run_timers("w"), std::vector<std::chrono::milliseconds>{30s});
        EXPECT_EQ(page_->processes_ended, first_ended ? 2 : 1);
        EXPECT_EQ(log().back(),
                  "La página sigue sin responder tras 30 s; se termina su proceso; se vuelve a "
                  "cargar http://127.0.0.1:8788/caja.");
    }
}

// After the page was drawn again it gets ten seconds to answer: one that does is left alone,
// one that does not is loaded again; several reasons to draw it at once make one check.
TEST_F(ClockedWindow, APageDrawnAgainIsReloadedOnlyWhenItDoesNotAnswer) {
    struct Case {
        shell::PageProblem problem;
        bool answers;
        std::string first_line;
        std::string last_line;
    };
    const std::string asked =
        "; se pide al motor web que vuelva a dibujar la página y se comprueba que responde.";
    const Case cases[] = {
        {{shell::PageTrouble::Redrawn, {}, shell::RedrawCause::Resumed},
         true,
         "El equipo volvió de la suspensión" + asked,
         "La página responde tras volver a dibujarse."},
        {{shell::PageTrouble::Redrawn, {}, shell::RedrawCause::Restored},
         false,
         "La ventana volvió de minimizada" + asked,
         "La página no respondió en 10 s tras volver a dibujarse; se vuelve a cargar "
         "http://127.0.0.1:8788/caja."},
        {{shell::PageTrouble::Redrawn, {}, shell::RedrawCause::GraphicsProcessEnded, 34},
         false,
         "El proceso gráfico del motor web terminó (código 34)" + asked,
         "La página no respondió en 10 s tras volver a dibujarse; se vuelve a cargar "
         "http://127.0.0.1:8788/caja."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        SetUp();
        page_->responsive = c.answers;
        shell::headless::report_page_problem("w", c.problem);
        EXPECT_EQ(log().back(), c.first_line);
        shell::headless::report_page_problem("w", c.problem);
        EXPECT_EQ(shell::headless::run_timers("w"), std::vector<std::chrono::milliseconds>{10s});
        EXPECT_EQ(page_->loads, c.answers ? std::vector<std::string>{}
                                          : std::vector<std::string>{"http://127.0.0.1:8788/caja"});
        EXPECT_EQ(page_->processes_ended, 0);
        EXPECT_EQ(log().back(), c.last_line);
    }
}

// Ending a hung page is a recovery like any other: it counts towards the bound.
TEST_F(ClockedWindow, EndingAHungPageCountsTowardsTheCrashLoopBound) {
    shell::headless::report_page_problem(
        "w", {shell::PageTrouble::ProcessEnded, shell::ProcessEnd::Crashed});
    shell::headless::report_page_problem(
        "w", {shell::PageTrouble::BrowserEnded, shell::ProcessEnd::Crashed});
    page_->responsive = false;
    unresponsive();
    now += 30s;
    shell::headless::run_timers("w");
    EXPECT_EQ(page_->processes_ended, 1);
    EXPECT_EQ(page_->loads.size(), 2u);
    EXPECT_EQ(page_->error_pages.size(), 1u);
}

// How long, as the page's script says, the retry by itself waits between tries: the last
// argument of its setInterval call (empty when the page has none).
std::string retry_interval(const std::string& html) {
    static const std::regex call(R"(setInterval\(.*,\s*(\d+)\s*\))");
    std::smatch found;
    return std::regex_search(html, found, call) ? found[1].str() : "";
}

TEST_F(MainWindowRecovery, AFailedLoadShowsOurPageWithTheAddressAndAWayOn) {
    struct Case {
        std::string address;
        shell::LoadError error;
        bool can_go_back;
        std::string title;
        bool retries_by_itself;
        std::string line;
    };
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
        SetUp();
        page_->can_go_back = c.can_go_back;
        fail(c.address, c.error, "conexión rechazada");
        ASSERT_EQ(page_->error_pages.size(), 1u) << c.address;
        const auto& shown = page_->error_pages.front();
        EXPECT_EQ(shown.address, c.address);
        EXPECT_NE(shown.html.find("<h1>" + c.title + "</h1>"), std::string::npos) << c.address;
        EXPECT_NE(shown.html.find("<p class=\"address\">" + c.address + "</p>"), std::string::npos);
        EXPECT_NE(shown.html.find(">Reintentar</button>"), std::string::npos);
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

TEST_F(MainWindowRecovery, AFileTheEngineWillNotOpenLeavesThePageOnShow) {
    fail("file:///home/caja/cierre.html", shell::LoadError::Refused, "");
    EXPECT_TRUE(page_->error_pages.empty());
    EXPECT_TRUE(page_->loads.empty());
    EXPECT_EQ(log().back(),
              "No se abrió file:///home/caja/cierre.html en la ventana: el motor web no abre esta "
              "dirección. La página sigue.");
}

TEST_F(MainWindowRecovery, TheAddressCannotBreakOutOfThePage) {
    // The serializer already escapes < > and " in a path; ' and & pass, and the query's '.
    const std::string address = "http://127.0.0.1:8788/a'b&c=\"</script><b>?x='&y=</script>";
    fail(address, shell::LoadError::Unreachable, "<script>alert(1)</script>");
    ASSERT_EQ(page_->error_pages.size(), 1u);
    const std::string& html = page_->error_pages.front().html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // Only the page's own script element ends.
    EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));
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
    EXPECT_TRUE(spawned.has_value());
    return spawned ? std::move(spawned->process) : os::ProcessHandle();
}

// Waits until the child has ended without reaping it, so the launcher is the one to see it.
void wait_ended(const os::ProcessHandle& process) {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOWAIT), 0);
}

TEST_F(MainWindowRecovery, AnEndedServerIsReportedOnceWithItsStatusAndNeverRestarted) {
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
        const auto pid = process.pid();
        wait_ended(process);
        app_->manage(
            std::make_unique<LocalServerState>(ServerProcess(std::move(process), os::Handle())));

        fail("http://127.0.0.1:8788/", shell::LoadError::Unreachable, "conexión rechazada");
        fail("http://127.0.0.1:8788/caja", shell::LoadError::Unreachable, "conexión rechazada");
        ASSERT_EQ(page_->error_pages.size(), 2u);
        for (const auto& shown : page_->error_pages) {
            EXPECT_NE(shown.html.find("El servidor de Quillora Local se ha detenido"),
                      std::string::npos);
            EXPECT_NE(shown.html.find("Cierre Quillora Local y vuelva a abrirlo"),
                      std::string::npos);
            // Nothing to wait for, nothing to retry: it will not come back.
            EXPECT_EQ(shown.html.find("setInterval("), std::string::npos);
            EXPECT_EQ(shown.html.find(">Reintentar</button>"), std::string::npos);
        }
        // The child was reaped once, by the launcher; exiting sends nothing to its pid.
        on_run_event(*app_, shell::RunEvent::Exit);
        const auto lines = log();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << c.script;
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(MainWindowRecovery, ARunningServerThatDoesNotAnswerGetsTheWaitingPage) {
    auto process = spawn_shell("exec sleep 30");
    const auto pid = process.pid();
    app_->manage(
        std::make_unique<LocalServerState>(ServerProcess(std::move(process), os::Handle())));
    fail("http://127.0.0.1:8788/", shell::LoadError::Unreachable, "conexión rechazada");
    ASSERT_EQ(page_->error_pages.size(), 1u);
    EXPECT_NE(page_->error_pages.front().html.find("El servidor de Quillora Local no responde"),
              std::string::npos);
    // Exiting still ends it.
    on_run_event(*app_, shell::RunEvent::Exit);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
}

}  // namespace
}  // namespace quillora
