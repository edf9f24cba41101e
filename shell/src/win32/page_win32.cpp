// The page of a win32 window as the page hooks see it: where it is, its history, whether it
// responds, and what the hooks may ask of it. Anything asked while the window is between two
// web views waits for the new one.

#include <algorithm>

#include "backend.hpp"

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
    return !record_.unresponsive && !record_.redraw_unanswered;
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
    // one is made on the same environment; the hook hears nothing of it, and a load asked for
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
