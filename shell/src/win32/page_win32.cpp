// The page of a win32 window as its page handler sees it: where it is, its history, whether it
// responds, and what the handler may ask of it. Anything asked while the window is between two
// web views waits for the new one.
//
// The page's feature: trouble with the engine's processes (page_recovery_win32.cpp) and failed
// loads with our error pages (page_errors_win32.cpp), watched on every web view the window gets,
// with a page handler or without; the page drawn again is page_redraw_win32.cpp.

#include <algorithm>

#include "../app_impl.hpp"
#include "page_win32.hpp"

namespace shell::win32 {

std::string WindowPage::address() const {
    if (record_.pending) {
        return record_.pending->address;
    }
    if (record_.webview) {
        CoString source;
        if (SUCCEEDED(record_.webview->get_Source(source.out())) && !source.view().empty()) {
            return narrow(source.view());
        }
    }
    return record_.last_address;
}

bool WindowPage::can_go_back() const {
    BOOL back = FALSE;
    return record_.webview && SUCCEEDED(record_.webview->get_CanGoBack(&back)) && back;
}

bool WindowPage::responsive() const {
    const auto* hang = record_.slots.find<Responsiveness>();
    const auto* redraw = record_.slots.find<RedrawCheck>();
    return !(hang != nullptr && hang->unresponsive) && !(redraw != nullptr && redraw->unanswered);
}

void WindowPage::load(const url::Url& address) {
    const std::string target(address.href());
    drop_error_page(record_);
    record_.last_address = target;
    if (!record_.webview || record_.replacing) {
        record_.pending = WindowRecord::PendingPage{target, std::nullopt};
        return;
    }
    record_.pending.reset();
    record_.webview->Navigate(widen(target).c_str());
}

void WindowPage::show_error_page(const std::string& html, const url::Url& address) {
    const std::string target(address.href());
    record_.last_address = target;
    if (!record_.webview || record_.replacing) {
        drop_error_page(record_);
        record_.pending = WindowRecord::PendingPage{target, html};
        return;
    }
    record_.pending.reset();
    navigate_to_error_page(record_, html, target);
}

void WindowPage::end_process() {
    // The web view is closed, which ends the process that renders its page with it, and a new
    // one is made on the same environment; the handler hears nothing of it, and a load asked for
    // meanwhile waits for it. When it was the environment's last web view, its browser process
    // is on its way out and may refuse the new one: the window then restarts as after a crash.
    if (record_.webview && !record_.replacing) {
        replace_webview(record_, false, false);
    }
}

void WindowPage::after(std::chrono::milliseconds delay, std::function<void(Page&)> work) {
    const UINT_PTR id = record_.next_timer++;
    const auto ms = std::clamp<long long>(delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    if (SetTimer(record_.hwnd, id, static_cast<UINT>(ms), nullptr) == 0) {
        return;  // no timer left for this window: the work is dropped, as with the window
    }
    record_.timers[id] = std::move(work);
}

void report_problem(WindowRecord& record, const PageProblem& problem) {
    if (record.page != nullptr) {
        WindowPage page(record);
        record.page->problem(page, problem);
    }
}

void forget_page_of_webview(WindowRecord& record) {
    drop_error_page(record);
    auto& loads = record.slots.slot<LoadFailures>();
    loads.navigation_targets.clear();
    loads.error_navigation.reset();
    record.slots.slot<Responsiveness>().unresponsive = false;
    record.slots.slot<RedrawCheck>().unanswered = false;
}

namespace {

// What keeps the page working rather than safe: a subscription that fails says so in the log.
std::expected<void, std::string> attach_page(WindowRecord& record) {
    FailedLines failed;
    wire_recovery(record, failed);
    wire_load_failures(record, failed);
    return failed.result();
}

}  // namespace

const WindowFeature page_feature{"page", false, attach_page};

void run_page_timer(WindowRecord& record, UINT_PTR id) {
    KillTimer(record.hwnd, id);  // once
    auto found = record.timers.find(id);
    if (found == record.timers.end()) {
        return;
    }
    auto work = std::move(found->second);
    record.timers.erase(found);
    if (work) {
        WindowPage page(record);
        work(page);
    }
}

}  // namespace shell::win32
