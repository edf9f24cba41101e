// Printing on the stand-in runtime: the host prints the page of the window's origin, directly
// or through the dialog, the receipt being the document as it was when the page printed; Ctrl+P,
// the default printer, and the menu's check item.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <shell/shell.hpp>

#include "stand_in_fixture.hpp"

namespace {

using stand_in::parse;
using stand_in::pump_messages;
using stand_in::setup_outcome;
using stand_in::Win32Shell;
using stand_in::window_titled;

// A window whose print hook answers `choice` and records what it was asked and how each direct
// print ended.
class Win32Printing : public Win32Shell {
  protected:
    std::expected<void, std::string> printing_window(shell::App& app, const std::string& title,
                                                     bool with_hook = true) {
        hook_client::WindowBuilder builder(app, "main", parse("http://127.0.0.1:8788/"));
        builder.title(title).inner_size(640, 480);
        if (with_hook) {
            builder.on_print(
                [this](const shell::PrintRequest& request) {
                    asked.push_back(request);
                    return choice;
                },
                [this](const shell::PrintResult& result) { done.push_back(result); });
        }
        return setup_outcome(builder.build());
    }
    // The page as the runtime reports it.
    static void on_receipt_page(fakes::WebView& webview) {
        webview.source = L"http://127.0.0.1:8788/mesas/4";
        webview.title = L"Ticket mesa 4";
        webview.document = L"<p>RECIBO mesa 4 - Total 4500</p>";
    }
    // What the window's print script posts when the page calls window.print(): the document
    // and title it has at that moment (the runtime runs no script here).
    static void page_prints(fakes::WebView& webview, const std::wstring& from = {}) {
        const nlohmann::json message = {{"shell:print",
                                         {{"html", shell::win32::narrow(webview.document)},
                                          {"title", shell::win32::narrow(webview.title)}}}};
        webview.post_message(from.empty() ? webview.source : from,
                             shell::win32::widen(message.dump()));
    }
    // Every Print the runtime was given, in order.
    std::vector<fakes::Environment::Printed> printed() const {
        std::vector<fakes::Environment::Printed> all;
        for (const auto& environment : fake.environments) {
            all.insert(all.end(), environment->printed.begin(), environment->printed.end());
        }
        return all;
    }
    std::vector<std::wstring> printers() const {
        std::vector<std::wstring> names;
        for (const auto& print : printed()) {
            names.push_back(print.printer);
        }
        return names;
    }
    // Runs the loop until `done` holds `count` results (a printer's look-up answers from a
    // thread of its own), or 10 s have passed.
    void pump_until_done(std::size_t count) {
        for (int tries = 0; tries < 1000 && done.size() < count; ++tries) {
            fakes::settle(10);
            pump_messages();
            if (done.size() < count) {
                Sleep(10);
            }
        }
        fakes::settle();
        pump_messages();
    }

    // The print dialog the loop has opened (10 s at most), with the web view it is in. A
    // person can press Print only in a dialog on show, so its web view must be visible.
    struct OpenDialog {
        fakes::WebView* webview = nullptr;
        fakes::Controller* controller = nullptr;
    };
    OpenDialog wait_for_dialog() {
        for (int tries = 0; tries < 1000; ++tries) {
            for (const auto& environment : fake.environments) {
                for (const auto& controller : environment->controllers) {
                    if (controller->closed == 0 && controller->webview->print_dialog_open) {
                        return {controller->webview.Get(), controller.Get()};
                    }
                }
            }
            fakes::settle(10);
            pump_messages();
        }
        return {};
    }
    // The person presses Print in the open dialog; the jobs it made, in order.
    std::vector<std::wstring> press_print(const OpenDialog& dialog) {
        EXPECT_TRUE(dialog.controller->visible) << "a dialog nobody can see";
        dialog.webview->close_print_dialog(true);
        fakes::settle();
        pump_messages();
        std::vector<std::wstring> documents;
        for (const auto& job : printed()) {
            if (job.dialog) {
                documents.push_back(job.document);
            }
        }
        return documents;
    }

    shell::PrintChoice choice{true, "Caja"};
    std::vector<shell::PrintRequest> asked;
    std::vector<shell::PrintResult> done;
};

TEST_F(Win32Printing, ThePageOfTheWindowsOriginPrintsThroughTheHostAndNoOtherOriginDoes) {
    run([&](shell::App& app) { return printing_window(app, "recibos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            // One script, for the top document of the window's own origin.
            ASSERT_EQ(webview.document_scripts.size(), 1u);
            const std::string script = shell::win32::narrow(webview.document_scripts.front());
            EXPECT_NE(script.find("window.print ="), std::string::npos) << script;
            EXPECT_NE(script.find("window !== window.top"), std::string::npos) << script;
            EXPECT_NE(script.find("\"http://127.0.0.1:8788\""), std::string::npos) << script;

            // Other origins' messages are dropped: no print, no dialog, no answer of the bridge.
            for (const wchar_t* other : {L"http://127.0.0.2:8788/", L"http://127.0.0.1:8789/",
                                         L"https://127.0.0.1:8788/", L"http://app.localhost/"}) {
                page_prints(webview, other);
            }
            fakes::settle();
            pump_messages();
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(printed().empty());
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_TRUE(webview.posted.empty());

            const HWND hwnd = window_titled(L"recibos");
            SetForegroundWindow(hwnd);
            ASSERT_EQ(GetActiveWindow(), hwnd);
            auto& controller = fake.only_controller();
            const std::size_t moves = controller.focus_moves.size();
            page_prints(webview);
            EXPECT_TRUE(printed().empty());  // nothing inside the runtime's event
            pump_until_done(1);
            // The keys are the page's again once the receipt is printed.
            EXPECT_EQ(controller.focus_moves.size(), moves + 1);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].address, "http://127.0.0.1:8788/mesas/4");
            EXPECT_EQ(asked[0].title, "Ticket mesa 4");
            EXPECT_EQ(printers(), std::vector<std::wstring>{L"Caja"});
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].printer, "Caja");
            EXPECT_EQ(done[0].title, "Ticket mesa 4");
            EXPECT_FALSE(done[0].failure.has_value());
            EXPECT_TRUE(webview.print_dialogs.empty());

            // Without a direct print, the runtime's own dialog, over the page's copy.
            choice = {};
            page_prints(webview);
            const OpenDialog dialog = wait_for_dialog();
            ASSERT_NE(dialog.webview, nullptr);
            EXPECT_NE(dialog.webview, &webview);
            EXPECT_EQ(dialog.webview->print_dialogs,
                      std::vector{COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER});
            EXPECT_EQ(printed().size(), 1u);
            EXPECT_EQ(done.size(), 1u);
            PostMessageW(window_titled(L"recibos"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, AnyStatusButSuccessReportsWhyAndOpensThePrintDialog) {
    struct Case {
        const char* name;
        HRESULT error;
        COREWEBVIEW2_PRINT_STATUS status;
        shell::PrintFailure failure;
        std::string detail;
    };
    const Case cases[] = {
        // No printer of that name is installed (Wine has none).
        {"unavailable", S_OK, COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE,
         shell::PrintFailure::NoSuchPrinter, "PRINTER_UNAVAILABLE, 0x00000000"},
        {"other error", S_OK, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR, shell::PrintFailure::Engine,
         "OTHER_ERROR, 0x00000000"},
        {"invalid settings", E_INVALIDARG, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR,
         shell::PrintFailure::Engine, "OTHER_ERROR, 0x80070057"},
    };
    run([&](shell::App& app) { return printing_window(app, "fallos"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            auto& environment = *fake.environments.front().Get();
            on_receipt_page(webview);
            std::size_t dialogs = 0;
            for (const Case& c : cases) {
                done.clear();
                environment.print_error = c.error;
                environment.print_status = c.status;
                on_receipt_page(webview);
                page_prints(webview);
                webview.document = L"<p>MESA LIBRE</p>";  // the page goes on at once
                pump_until_done(1);
                ASSERT_EQ(done.size(), 1u) << c.name;
                EXPECT_EQ(done[0].printer, "Caja") << c.name;
                EXPECT_EQ(done[0].failure, std::optional(c.failure)) << c.name;
                EXPECT_EQ(done[0].detail, c.detail) << c.name;
                // The receipt is not lost: the dialog, once, for the document the page printed.
                const OpenDialog dialog = wait_for_dialog();
                ASSERT_NE(dialog.webview, nullptr) << c.name;
                EXPECT_EQ(press_print(dialog).size(), ++dialogs) << c.name;
                EXPECT_EQ(printed().back().document, L"<p>RECIBO mesa 4 - Total 4500</p>")
                    << c.name;
            }
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_EQ(printed().size(), 6u);
            PostMessageW(window_titled(L"fallos"), WM_CLOSE, 0, 0);
        });
}

// Holds Ctrl (and nothing else) down for this thread's GetKeyState, until the end of the scope.
class CtrlHeld {
  public:
    CtrlHeld() {
        GetKeyboardState(saved_);
        BYTE state[256] = {};
        state[VK_CONTROL] = state[VK_LCONTROL] = 0x80;
        SetKeyboardState(state);
    }
    ~CtrlHeld() { SetKeyboardState(saved_); }

  private:
    BYTE saved_[256] = {};
};

TEST_F(Win32Printing, CtrlPPrintsDirectlyOncePerPressAndOtherwiseStaysTheRuntimes) {
    const std::wstring print_now = L"{\"shell:print-now\":true}";
    run([&](shell::App& app) { return printing_window(app, "teclas"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            {
                CtrlHeld ctrl;
                EXPECT_TRUE(controller.press_key('P'));
                // The page is asked for its document, which its script sends as for print().
                EXPECT_EQ(webview.posted, std::vector<std::wstring>{print_now});
                page_prints(webview);
                pump_until_done(1);
                EXPECT_EQ(printers(), std::vector<std::wstring>{L"Caja"});
                // The key held down repeats: taken, but no second receipt.
                EXPECT_TRUE(controller.press_key('P', true));
                EXPECT_FALSE(controller.press_key('R'));
                pump_messages();
                EXPECT_EQ(webview.posted.size(), 1u);
                // Without a direct print the runtime keeps Ctrl+P (its own dialog).
                choice = {};
                EXPECT_FALSE(controller.press_key('P'));
                pump_messages();
                EXPECT_EQ(webview.posted.size(), 1u);
                EXPECT_EQ(printed().size(), 1u);
                EXPECT_TRUE(webview.print_dialogs.empty());
            }
            choice = {true, "Caja"};
            EXPECT_FALSE(controller.press_key('P'));  // P alone is typing
            EXPECT_EQ(done.size(), 1u);
            PostMessageW(window_titled(L"teclas"), WM_CLOSE, 0, 0);
        });
}

// A till's page goes on as soon as print() returns: it clears the table at once.
TEST_F(Win32Printing, TheReceiptIsTheDocumentAsItWasWhenThePagePrinted) {
    run([&](shell::App& app) { return printing_window(app, "copia"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            webview.document = L"<p>MESA LIBRE</p>";
            webview.title = L"Mesa libre";
            pump_until_done(1);
            const auto jobs = printed();
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs[0].document, L"<p>RECIBO mesa 4 - Total 4500</p>");
            EXPECT_EQ(jobs[0].printer, L"Caja");
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].title, "Ticket mesa 4");
            EXPECT_FALSE(done[0].failure.has_value());
            // Printed from a web view of its own, hidden, with the page's address, no script,
            // and gone once the job is over.
            ASSERT_NE(jobs[0].webview, &webview);
            EXPECT_EQ(jobs[0].webview->source, L"http://127.0.0.1:8788/mesas/4");
            EXPECT_EQ(jobs[0].webview->settings->values.at("IsScriptEnabled"), false);
            ASSERT_EQ(fake.environments.front()->controllers.size(), 2u);
            const auto& copy = *fake.environments.front()->controllers.back().Get();
            EXPECT_FALSE(copy.visible);
            EXPECT_EQ(copy.closed, 1);
            EXPECT_EQ(fake.environments.front()->controllers.front()->closed, 0);
            PostMessageW(window_titled(L"copia"), WM_CLOSE, 0, 0);
        });
}

// Without direct printing the page's script goes on just the same: the dialog's job is the
// document as it was at print(), and a print asked while the dialog is open waits for it.
TEST_F(Win32Printing, ThroughTheDialogTheReceiptIsTheDocumentAsItWasWhenThePagePrinted) {
    choice = {};
    run([&](shell::App& app) { return printing_window(app, "dialogo"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            webview.document = L"<p>CLIENTE 2</p>";
            page_prints(webview);  // the hall's copy, asked at once
            webview.document = L"<p>MESA LIBRE</p>";
            webview.title = L"Mesa libre";

            const OpenDialog first = wait_for_dialog();
            ASSERT_NE(first.webview, nullptr);
            // One dialog at a time: the second print waits, and nothing failed.
            for (int tries = 0; tries < 20; ++tries) {
                fakes::settle(10);
                pump_messages();
            }
            std::size_t open = 0;
            for (const auto& made : fake.environments.front()->controllers) {
                open += made->webview->print_dialog_open ? 1 : 0;
            }
            EXPECT_EQ(open, 1u);
            EXPECT_EQ(press_print(first),
                      std::vector<std::wstring>{L"<p>RECIBO mesa 4 - Total 4500</p>"});
            // Once closed, the copy is hidden and the page on show again; the copy is kept a
            // while for the job the dialog handed over.
            EXPECT_FALSE(first.controller->visible);
            EXPECT_EQ(first.controller->closed, 0);
            EXPECT_TRUE(controller.visible);

            const OpenDialog second = wait_for_dialog();
            ASSERT_NE(second.webview, nullptr);
            EXPECT_EQ(press_print(second),
                      (std::vector<std::wstring>{L"<p>RECIBO mesa 4 - Total 4500</p>",
                                                 L"<p>CLIENTE 2</p>"}));
            EXPECT_TRUE(webview.print_dialogs.empty());
            EXPECT_TRUE(done.empty());  // no failure reported, nothing printed directly
            ASSERT_EQ(asked.size(), 2u);
            EXPECT_EQ(asked[1].address, "http://127.0.0.1:8788/mesas/4");
            PostMessageW(window_titled(L"dialogo"), WM_CLOSE, 0, 0);
        });
}

// Two copies (print() twice at once) and a Ctrl+P while they print: each is a job of its own,
// handed to the runtime once the one before has completed, which takes the printer's time.
TEST_F(Win32Printing, PrintsInARowAreEachPrintedInOrderWithoutTheDialog) {
    run([&](shell::App& app) { return printing_window(app, "copias"); },
        [&](shell::App&) {
            auto& controller = fake.only_controller();
            auto& webview = fake.only_webview();
            fake.environments.front()->print_ms = 150;
            on_receipt_page(webview);
            webview.document = L"<p>CLIENTE</p>";
            page_prints(webview);
            webview.document = L"<p>LOCAL</p>";
            page_prints(webview);
            webview.document = L"<p>MESA LIBRE</p>";
            // The first is printing when the next is asked for.
            for (int tries = 0; tries < 500 && printed().empty(); ++tries) {
                fakes::settle(10);
            }
            ASSERT_EQ(printed().size(), 1u);
            {
                CtrlHeld ctrl;
                EXPECT_TRUE(controller.press_key('P'));
            }
            webview.document = L"<p>TECLA</p>";
            page_prints(webview);  // the script's answer to the key
            pump_until_done(3);
            std::vector<std::wstring> documents;
            for (const auto& job : printed()) {
                documents.push_back(job.document);
            }
            EXPECT_EQ(documents, (std::vector<std::wstring>{L"<p>CLIENTE</p>", L"<p>LOCAL</p>",
                                                            L"<p>TECLA</p>"}));
            EXPECT_EQ(printers(), (std::vector<std::wstring>(3, L"Caja")));
            ASSERT_EQ(done.size(), 3u);
            for (const auto& result : done) {
                EXPECT_FALSE(result.failure.has_value()) << result.detail;
            }
            EXPECT_TRUE(webview.print_dialogs.empty());
            PostMessageW(window_titled(L"copias"), WM_CLOSE, 0, 0);
        });
}

// The system's default printer, as Windows keeps it for the user (the "Device" value that
// GetDefaultPrinterW reads), for the length of a scope; the one before is put back.
class DefaultPrinter {
  public:
    explicit DefaultPrinter(const std::wstring& name) {
        RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr);
        wchar_t before[512] = {};
        DWORD size = sizeof before;
        if (RegQueryValueExW(key_, L"Device", nullptr, nullptr, reinterpret_cast<BYTE*>(before),
                             &size) == ERROR_SUCCESS) {
            before_ = before;
        }
        set(name + L",winspool,Ne00:");
    }
    ~DefaultPrinter() {
        if (before_) {
            set(*before_);
        } else {
            RegDeleteValueW(key_, L"Device");
        }
        RegCloseKey(key_);
    }

  private:
    static constexpr const wchar_t* KEY =
        L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    void set(const std::wstring& value) {
        RegSetValueExW(key_, L"Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
    std::optional<std::wstring> before_;
};

// Without a printer of the preference's, the runtime is given no name: the system's default is
// its own choice (ICoreWebView2PrintSettings2::PrinterName), and the log still names it.
TEST_F(Win32Printing, WithoutAPrinterNamedTheRuntimeGetsAnEmptyNameAndTheLogTheDefaults) {
    const DefaultPrinter printer(L"Tickets \u00d1and\u00fa");
    choice = {true, ""};
    run([&](shell::App& app) { return printing_window(app, "predeterminada"); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            on_receipt_page(webview);
            page_prints(webview);
            pump_until_done(1);
            EXPECT_EQ(printers(), std::vector<std::wstring>{L""});
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].printer, "Tickets \u00d1and\u00fa");
            EXPECT_FALSE(done[0].failure.has_value()) << done[0].detail;
            PostMessageW(window_titled(L"predeterminada"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, TheWindowsCheckItemComesLastShowsItsStateAndHandsOverTheOtherOne) {
    bool on = false;
    std::vector<bool> toggled;
    run(
        [&](shell::App& app) -> std::expected<void, std::string> {
            return setup_outcome(
                hook_client::WindowBuilder(app, "main", parse("http://127.0.0.1:8788/"))
                    .title("menu-propio")
                    .menu_check({"Imprimir sin diálogo", [&] { return on; },
                                 [&](bool value) {
                                     toggled.push_back(value);
                                     on = value;
                                 }})
                    .build());
        },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            const std::wstring label = L"Imprimir sin di\u00e1logo";
            EXPECT_EQ(webview.context_menu({L"copy", L"-", L"print", L"reload"}),
                      (std::vector<std::wstring>{L"copy", L"-", L"reload", L"-", label}));
            EXPECT_EQ(webview.pick_menu_item(label), std::optional(false));
            EXPECT_EQ(webview.context_menu({L"reload"}),
                      (std::vector<std::wstring>{L"reload", L"-", label}));
            EXPECT_EQ(webview.pick_menu_item(label), std::optional(true));
            EXPECT_EQ(toggled, (std::vector<bool>{true, false}));
            // A menu with nothing of the runtime's left has the item alone.
            EXPECT_EQ(webview.context_menu({L"print"}), std::vector<std::wstring>{label});
            PostMessageW(window_titled(L"menu-propio"), WM_CLOSE, 0, 0);
        });
}

TEST_F(Win32Printing, WithoutAPrintHookNothingIsAddedAndThePagePrintsAsTheRuntimeDoes) {
    run([&](shell::App& app) { return printing_window(app, "sin-gancho", false); },
        [&](shell::App&) {
            auto& webview = fake.only_webview();
            EXPECT_TRUE(webview.document_scripts.empty());
            EXPECT_TRUE(fake.only_controller().accelerator_key_pressed.empty());
            PostMessageW(window_titled(L"sin-gancho"), WM_CLOSE, 0, 0);
        });
}

}  // namespace
