/*
 * Turns each problem the page reports into a reload, an error page or a delayed check, and logs
 * what was done. An ended process goes straight to `recover`, while a hang or a redraw first
 * schedules a check with `page.after` and reaches `recover` only if the page still does not
 * respond. The handler and its scheduled checks share one `RecoveryState`. Every recovery passes
 * through the same `CrashLoopGuard`, so failures of different kinds add up towards the error page.
 */
#include "recovery.hpp"

#include <algorithm>
#include <optional>

#include "data-dir.hpp"
#include "error-pages.hpp"
#include "navigation.hpp"

namespace quillora {

// What one window's handler remembers between reports.
struct RecoveryState {
    // Must hold a callable before the first problem is handled: calling an empty `std::function`
    // throws.
    Clock clock;
    CrashLoopGuard guard;
    // When the page last reported it stopped responding, while a check is due.
    std::optional<std::chrono::steady_clock::time_point> unresponsive_since;
    // True while a `check_unresponsive` call is scheduled. Further reports then only move
    // `unresponsive_since`, so a page that reports often still has a single check pending.
    bool check_due = false;
    // A page drawn again is checked once, however many reasons to draw it came meanwhile.
    bool redraw_check_due = false;
};

namespace {

std::string seconds_text(std::chrono::seconds seconds) {
    return std::to_string(seconds.count()) + " s";
}

// Loads `address` again, or once failures come too often, shows the error page in its place.
void recover(RecoveryState& state, shell::Page& page, const url::Url& address,
             const std::string& what_happened) {
    // Asking also records the failure, so this must run exactly once for each recovery. With
    // failures at 0 s, 50 s and 100 s, the first two reload and the third shows the error page.
    if (state.guard.count_failure(state.clock())) {
        append_launcher_log(what_happened + " por " + std::to_string(CRASH_LOOP_FAILURES) +
                            "ª vez en " + std::to_string(CRASH_LOOP_PERIOD.count()) +
                            " minutos; se muestra la página de error en lugar de volver a cargar.");
        // The guard keeps its entries here: another failure while two earlier ones are still
        // within the period shows the error page again.
        page.show_error_page(error_page_html(crash_loop_page(page.can_go_back()), address),
                             address);
        return;
    }
    append_launcher_log(what_happened + "; se vuelve a cargar " + std::string(address.href()) +
                        ".");
    page.load(address);
}

void check_unresponsive(const std::shared_ptr<RecoveryState>& state, shell::Page& page) {
    // Cleared first, because the scheduled call has now been spent. Left true on the early
    // returns, it would keep later hangs from ever getting a check.
    state->check_due = false;
    // The test for a missing time also protects the dereference below.
    if (page.responsive() || !state->unresponsive_since) {
        state->unresponsive_since.reset();
        append_launcher_log("La página vuelve a responder.");
        return;
    }
    // It may have answered and stopped again since the first report: the grace counts from
    // the latest one.
    const auto waited = state->clock() - *state->unresponsive_since;
    // For reports at 0 s and 20 s, the check at 30 s finds only 10 s waited and schedules itself
    // again for 20 s later, at 50 s.
    if (waited < UNRESPONSIVE_GRACE) {
        state->check_due = true;
        // Rounded up to whole milliseconds: rounding down could run the check just short of the
        // grace and need yet another one.
        page.after(std::chrono::ceil<std::chrono::milliseconds>(UNRESPONSIVE_GRACE - waited),
                   [state](shell::Page& later) { check_unresponsive(state, later); });
        return;
    }
    // The watch is closed before recovering, so that the next hang is timed from its own report
    // and `check_redrawn` does not take this one for a hang still being watched.
    state->unresponsive_since.reset();
    page.end_process();
    recover(*state, page, recovery_address(page.address()),
            "La página sigue sin responder tras " + seconds_text(UNRESPONSIVE_GRACE) +
                "; se termina su proceso");
}

// Why the page was drawn again, for the log.
std::string redraw_text(const shell::PageProblem& problem) {
    switch (problem.redraw) {
        case shell::RedrawCause::Resumed:
            return "El equipo volvió de la suspensión";
        case shell::RedrawCause::Restored:
            return "La ventana volvió de minimizada";
        case shell::RedrawCause::GraphicsProcessEnded:
            return "El proceso gráfico del motor web terminó (código " +
                   (problem.exit_code ? std::to_string(*problem.exit_code)
                                      : std::string("desconocido")) +
                   ")";
    }
    // Reached only by a value outside the listed causes.
    return "Se volvió a dibujar la página";
}

// Runs REDRAW_CHECK after the first of a group of redraw reports. Clearing the flag at the start
// lets a later redraw schedule a new check, whatever this one decides.
void check_redrawn(const std::shared_ptr<RecoveryState>& state, shell::Page& page) {
    state->redraw_check_due = false;
    if (page.responsive()) {
        append_launcher_log("La página responde tras volver a dibujarse.");
        return;
    }
    // Recovering here would cut the 30 s grace short and could count one hang twice in the guard.
    if (state->unresponsive_since) {
        return;  // a hang meanwhile: its own watch decides
    }
    recover(*state, page, recovery_address(page.address()),
            "La página no respondió en " + seconds_text(REDRAW_CHECK) + " tras volver a dibujarse");
}

}  // namespace

// Keeps a sliding window: old entries go before the new one is added, and one exactly two minutes
// old is already out. Failures at 0 s, 60 s and 119 s return true at the third; at 0 s, 60 s and
// 120 s the first is dropped, two remain and the result is false.
bool CrashLoopGuard::count_failure(std::chrono::steady_clock::time_point now) {
    std::erase_if(recent_, [&](auto at) { return now - at >= CRASH_LOOP_PERIOD; });
    recent_.push_back(now);
    return recent_.size() >= CRASH_LOOP_FAILURES;
}

// Text that does not parse and addresses that are not local both fall back to the first address,
// so a recovery never reloads an outside page.
url::Url recovery_address(std::string_view current) {
    if (auto address = url::parse(current); address && is_local_page(*address)) {
        return *address;
    }
    return server_first_address();
}

std::string process_end_text(shell::ProcessEnd reason) {
    switch (reason) {
        case shell::ProcessEnd::Crashed:
            return "fallo del proceso";
        case shell::ProcessEnd::OutOfMemory:
            return "falta de memoria";
        case shell::ProcessEnd::Killed:
            return "terminado desde fuera";
        case shell::ProcessEnd::LaunchFailed:
            return "no pudo arrancar";
        case shell::ProcessEnd::Orderly:
            return "cierre ordenado con la página abierta";
        // Shares the text after the switch with any value outside the enumeration.
        case shell::ProcessEnd::Unknown:
            break;
    }
    return "motivo desconocido";
}

PageRecovery::PageRecovery(shell::App& app, Clock clock)
    : app_(app), state_(std::make_shared<RecoveryState>()) {
    state_->clock = std::move(clock);
}

// Does not touch the guard: failed loads do not count towards a crash loop.
void PageRecovery::load_failed(shell::Page& page, const shell::LoadFailure& failure) {
    show_load_failure(app_, page, failure);
}

void PageRecovery::problem(shell::Page& page, const shell::PageProblem& problem) {
    // The lambdas below capture this by value, which copies the shared pointer itself. A scheduled
    // check therefore keeps the state alive even if this handler is destroyed first.
    const std::shared_ptr<RecoveryState>& state = state_;
    switch (problem.trouble) {
        case shell::PageTrouble::ProcessEnded:
            recover(*state, page, recovery_address(page.address()),
                    "El proceso de la página terminó (" + process_end_text(problem.reason) + ")");
            return;
        case shell::PageTrouble::BrowserEnded:
            // A new web view starts from the till's first page, as at start-up.
            recover(*state, page, server_first_address(),
                    "El proceso principal del motor web terminó (" +
                        process_end_text(problem.reason) + ")");
            return;
        case shell::PageTrouble::Unresponsive:
            append_launcher_log("La página no responde: " + page.address());
            // Overwritten by each report, even with a check pending, so the grace is measured from
            // the latest one.
            state->unresponsive_since = state->clock();
            if (!state->check_due) {
                state->check_due = true;
                page.after(UNRESPONSIVE_GRACE,
                           [state](shell::Page& later) { check_unresponsive(state, later); });
            }
            return;
        case shell::PageTrouble::Redrawn:
            append_launcher_log(redraw_text(problem) +
                                "; se pide al motor web que vuelva a dibujar la página y se "
                                "comprueba que responde.");
            if (!state->redraw_check_due) {
                state->redraw_check_due = true;
                page.after(REDRAW_CHECK,
                           [state](shell::Page& later) { check_redrawn(state, later); });
            }
            return;
    }
}

}  // namespace quillora
