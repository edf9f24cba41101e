// How the main window comes back from engine failures, through the main window's own page
// handler on the headless shell: what is reloaded, when the error page takes over, and what an
// unresponsive page or one drawn again gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <shell/headless.hpp>

#include "main_window_fixture.hpp"
#include "recovery.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using shell::headless::PageRecord;
using testing::ScopedEnv;
using testing::TempDir;

using MainWindowRecovery = testing::MainWindowFixture;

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

// A window with the launcher's page handler alone, on a clock of the test's.
class ClockedWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::headless::reset();
        auto app = shell::Builder().build(shell::AppConfiguration{});
        ASSERT_TRUE(app.has_value());
        app_.emplace(std::move(*app));
        // The page handler alone, as a client that leaves every other concern to the engine.
        struct RecoveryOnly final : shell::WindowClient {
            RecoveryOnly(shell::App& app, Clock clock) : recovery(app, std::move(clock)) {}
            shell::PageHandler* page() override { return &recovery; }
            PageRecovery recovery;
        };
        ASSERT_TRUE(shell::WindowBuilder(*app_, "w", *url::parse("http://127.0.0.1:8788/caja"))
                        .client(std::make_shared<RecoveryOnly>(*app_, [this] { return now; }))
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

}  // namespace
}  // namespace quillora
