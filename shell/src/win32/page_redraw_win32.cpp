// The page drawn again. WebView2 can leave its page blank or half drawn after the machine wakes
// from sleep (WebView2Feedback #2283, #3429), after the window comes back from minimised
// (#5171, #1130), and after its GPU process ended with a lost graphics context (#3817, exit
// code 34), which the runtime is meant to recover by itself and does not always. What brings
// it back in those reports is what the window does here: the web view hidden and shown again
// (IsVisible, which the runtime stops drawing for when false), its bounds put again, and
// NotifyParentWindowPositionChanged. Whether the page itself still runs is then checked as the
// hang watch does, with a script that does nothing, and the page handler decides what a page
// that does not answer gets.

#include "page_win32.hpp"

namespace shell::win32 {

void redraw_page(WindowRecord& record, RedrawCause cause, std::optional<int> exit_code) {
    // Nothing on show to draw: minimised (the restore comes back here), between two web
    // views (the new one is drawn fresh), or closing.
    if (record.closing || record.replacing || !record.controller || !record.webview ||
        IsIconic(record.hwnd)) {
        return;
    }
    record.controller->put_IsVisible(FALSE);
    record.controller->put_IsVisible(TRUE);
    record.fit_webview();
    record.controller->NotifyParentWindowPositionChanged();
    if (record.page == nullptr) {
        return;  // nobody to decide what a page that does not answer gets
    }
    auto& check = record.slots.slot<RedrawCheck>();
    const unsigned round = ++check.round;
    check.unanswered = true;
    // A call the runtime refuses leaves the check unanswered: the handler reloads the page.
    auto current = record_of_this_webview(record);
    record.webview->ExecuteScript(
        L"0", make_handler<ICoreWebView2ExecuteScriptCompletedHandler>([current, round](HRESULT hr,
                                                                                        LPCWSTR) {
                  WindowRecord* record = current();
                  if (record == nullptr || FAILED(hr)) {
                      return S_OK;
                  }
                  if (auto& check = record->slots.slot<RedrawCheck>(); check.round == round) {
                      check.unanswered = false;
                  }
                  return S_OK;
              }).Get());
    EventScope scope(record.hwnd);
    report_problem(record, {PageTrouble::Redrawn, ProcessEnd::Unknown, cause, exit_code});
}

}  // namespace shell::win32
