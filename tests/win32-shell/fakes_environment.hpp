#pragma once
// The environment (fakes_environment.cpp; its browser process in fakes_process.cpp, its print
// settings and menu items with printing and the menu) and the loader that hands environments out.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes_common.hpp"
#include "fakes_webview.hpp"
#include "loader.hpp"

namespace fakes {

class Environment final : public ComObject<ICoreWebView2Environment9Stub> {
  public:
    // Answers for ICoreWebView2Environment up to the version nine interface.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override;
    HRESULT STDMETHODCALLTYPE
    add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                             EventRegistrationToken* token) override;

    // The environment's BrowserProcessExited, raised now (for a test that wants the event by
    // itself).
    void end_browser_process(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND kind);
    // The browser process crashes, as the runtime reports it: its web views' calls fail from
    // now on, each web view's ProcessFailed (BROWSER_PROCESS_EXITED) and the environment's
    // BrowserProcessExited (FAILED) are posted in the order `order` says (the reference leaves
    // it open), and the data folder stays in use until the latter has been raised.
    enum class Order { ProcessFailedFirst, BrowserExitedFirst };
    void crash_browser(Order order);
    // Whether this environment's BrowserProcessExited has been raised since its crash.
    bool released = true;
    std::wstring folder;
    // The zoom the user last chose for each site (scheme://host:port), kept in the profile.
    std::shared_ptr<std::map<std::wstring, double>> site_zooms =
        std::make_shared<std::map<std::wstring, double>>();
    // The data folders whose ended browser process has not released them yet, shared with the
    // loader that made this environment.
    std::shared_ptr<std::set<std::wstring>> folders_in_use;
    // Delivers the controllers held back (hold_controllers), in order.
    void complete_held_controllers();

    // For every environment: whether controllers come only on complete_held_controllers(), as
    // the runtime's come later from the message loop.
    static inline bool hold_controllers = false;

    // --- the browser process's own end ---
    // Once the last web view of the environment is closed and none is being made, its browser
    // process ends by itself and BrowserProcessExited (NORMAL) comes from the message loop this
    // long afterwards, never from inside Close(); nullopt: it does not end (a hung runtime).
    static inline std::optional<UINT> browser_exit_delay_ms = 0;
    void controller_closed();
    bool browser_running() const { return browser_running_; }
    // How a web view asked of the environment while its browser process is on its way out
    // (its last web view closed, its BrowserProcessExited not raised yet) is answered: refused
    // with this code, or, when none, taken and the browser process kept for it.
    static inline std::optional<HRESULT> refused_while_ending =
        HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    bool ending() const { return ending_; }
    // Windows ends the browser process in an orderly way while web views still use it (it does
    // so when asked whether the session may end): their calls fail from now on, and only the
    // environment's BrowserProcessExited (NORMAL) says so, from the message loop.
    void end_browser_under_webviews();
    int orderly_exits = 0;  // the NORMAL ends raised so far
    std::vector<ComPtr<Controller>> controllers;
    std::size_t browser_exit_handlers() const { return browser_exited_.size(); }
    // Printing (fakes_print.cpp).
    HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) override;
    // What CreatePrintSettings returns, and what put_PrinterName on the settings it
    // makes returns (ICoreWebView2Environment6, ICoreWebView2PrintSettings2: no code named, a
    // test gives one).
    HRESULT print_settings_error = S_OK;
    HRESULT printer_name_error = S_OK;
    // What Print on any of its web views returns, for a test that cannot reach the web view
    // before it is made (the host's own, for a copy of the page); a failed call never completes.
    HRESULT print_call_error = S_OK;
    // The newest ICoreWebView2Environment<n> environments made from now on answer for
    // (ICoreWebView2Environment5 brings BrowserProcessExited).
    static inline int newest = 9;
    // Every Print on a web view of this environment, in the order called: the printer it
    // named and the document it drew (the web view's at the call).
    struct Printed {
        std::wstring printer;
        std::wstring document;
        WebView* webview;
        bool dialog = false;  // printed from the print dialog, by the user's Print
    };
    std::vector<Printed> printed;
    // How the next prints on its web views complete, and after how long (a print takes the
    // time the printing system needs; 0: as soon as the loop gets to it).
    HRESULT print_error = S_OK;
    COREWEBVIEW2_PRINT_STATUS print_status = COREWEBVIEW2_PRINT_STATUS_SUCCEEDED;
    UINT print_ms = 0;
    HRESULT STDMETHODCALLTYPE CreateContextMenuItem(LPCWSTR label, IStream* icon,
                                                    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind,
                                                    ICoreWebView2ContextMenuItem** item) override;

  private:
    std::size_t open_controllers_ = 0;
    std::size_t creating_ = 0;
    bool browser_running_ = true;
    bool ending_ = false;
    std::vector<ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>> browser_exited_;
    std::vector<std::pair<ComPtr<Controller>,
                          ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>>>
        held_;
};

// A loader whose environments are the fake above, a new one for each creation. Records the
// data folders it was asked for.
struct Loader {
    // How the loader answers one creation: what the call returns, what its completion reports,
    // and whether that completion is held back until complete_held(), as the runtime's comes
    // later from the message loop. Creations past the list succeed at once.
    struct Answer {
        HRESULT call = S_OK;
        HRESULT completion = S_OK;
        bool held = false;
    };
    std::deque<Answer> answers;
    std::vector<std::wstring> data_folders;
    std::vector<ComPtr<Environment>> environments;  // the ones handed out, in order
    // Every creation's outcome, in order (FOLDER_IN_USE while an ended browser process holds
    // the folder).
    std::vector<HRESULT> outcomes;
    std::shared_ptr<std::set<std::wstring>> folders_in_use =
        std::make_shared<std::set<std::wstring>>();
    // The profile's remembered zoom of each site, for every environment on it.
    std::shared_ptr<std::map<std::wstring, double>> site_zooms =
        std::make_shared<std::map<std::wstring, double>>();
    std::optional<std::string> missing_runtime;  // when set, the runtime check fails with it

    shell::win32::WebView2Loader loader();
    // Delivers the held completions, in the order of their creations.
    void complete_held();
    std::size_t controller_count() const;
    Controller& only_controller() const;
    WebView& only_webview() const { return *only_controller().webview.Get(); }

  private:
    void complete(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                  HRESULT completion, const std::wstring& folder);
    struct Held {
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler;
        HRESULT completion;
        std::wstring folder;
    };
    std::vector<Held> held_;
};

}  // namespace fakes
