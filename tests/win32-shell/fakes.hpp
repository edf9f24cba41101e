#pragma once
// Fake WebView2 objects for the win32 shell's tests. Each implements the SDK's own interface
// (through the generated E_NOTIMPL bases), records what the shell did to it, and lets a test
// raise the events a real web view would. One header per interface group, one source file per
// group of behaviour (fakes_*.cpp).

#include "fakes_common.hpp"
#include "fakes_downloads.hpp"
#include "fakes_environment.hpp"
#include "fakes_print.hpp"
#include "fakes_webview.hpp"

namespace fakes {

// Puts back every switch that holds for all the stand-in's objects (the static ones) as a test
// found it.
inline void reset_switches() {
    Environment::hold_controllers = false;
    Environment::browser_exit_delay_ms = 0;
    Environment::refused_while_ending = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    Environment::newest = 9;
    WebView::newest = 22;
    WebView::failing.clear();
    WebView::download_order = WebView::DownloadOrder::NavigationCompletedFirst;
    WebView::overtake_order = WebView::OvertakeOrder::OlderCompletesFirst;
}

}  // namespace fakes
