// The gtk backend's printing: a page's window.print() (the engine's "print" signal) and Ctrl+P
// go to the window's print hook, which chooses the dialog or a direct print to a named or the
// default printer. Neither runs a loop of its own: the engine's own dialog
// (webkit_print_operation_run_dialog) waits in a nested loop, where a SIGTERM, a Ctrl-C or the
// window's closing cannot end the program, so the dialog here is GTK's print dialog shown
// like any other window and answered from the main loop, and the printers are looked up
// without waiting.

#include <gtk/gtkunixprint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend.hpp"
#include "webkit_library.hpp"

namespace shell::gtk {
namespace {

struct PrintHooks {
    PrintHook choose;
    PrintDoneHook done;
};

constexpr const char* PRINT_HOOKS_KEY = "shell-print-hooks";

const PrintHooks* print_hooks(WebKitWebView* view) {
    return static_cast<const PrintHooks*>(g_object_get_data(G_OBJECT(view), PRINT_HOOKS_KEY));
}

// The web view still sits in a window (not closed meanwhile).
GtkWindow* window_of(WebKitWebView* view) {
    if (gtk_widget_in_destruction(GTK_WIDGET(view))) {
        return nullptr;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(toplevel) && gtk_widget_get_visible(toplevel) ? GTK_WINDOW(toplevel)
                                                                       : nullptr;
}

std::string page_title(WebKitWebView* view) {
    const char* title = webkit().webkit_web_view_get_title(view);
    return title != nullptr ? title : "";
}

void unref_when_finished(WebKitPrintOperation* operation, gpointer) {
    g_object_unref(operation);
}

// Starts printing; the operation holds itself until the engine has finished with it.
void print_now(WebKitPrintOperation* operation) {
    g_object_ref(operation);
    g_signal_connect(operation, "finished", G_CALLBACK(unref_when_finished), nullptr);
    webkit().webkit_print_operation_print(operation);
}

// --- the dialog ------------------------------------------------------------------------------

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* operation = static_cast<WebKitPrintOperation*>(data);
    if (response == GTK_RESPONSE_OK) {
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog)) {
            gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
        }
        webkit().webkit_print_operation_set_print_settings(operation, settings);
        webkit().webkit_print_operation_set_page_setup(
            operation, gtk_print_unix_dialog_get_page_setup(unix_dialog));
        g_object_unref(settings);
        print_now(operation);
    }
    // Cancelled, closed, or the window going away with it: nothing is printed.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The print dialog for the operation's page, modal to its window but answered from the main
// loop: the program goes on running, and ends, while it is open.
void show_dialog(WebKitWebView* view, WebKitPrintOperation* operation) {
    GtkWindow* window = window_of(view);
    if (window == nullptr) {
        return;
    }
    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window);
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    // What the engine's own dialog offers: it lays out the pages itself.
    gtk_print_unix_dialog_set_manual_capabilities(
        unix_dialog, static_cast<GtkPrintCapabilities>(
                         GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                         GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                         GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_GENERATE_PDF |
                         GTK_PRINT_CAPABILITY_GENERATE_PS | GTK_PRINT_CAPABILITY_NUMBER_UP |
                         GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT));
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    if (GtkPrintSettings* settings =
            webkit().webkit_print_operation_get_print_settings(operation)) {
        gtk_print_unix_dialog_set_settings(unix_dialog, settings);
    }
    if (GtkPageSetup* setup = webkit().webkit_print_operation_get_page_setup(operation)) {
        gtk_print_unix_dialog_set_page_setup(unix_dialog, setup);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_object_ref(operation);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_dialog_response), operation,
        [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
}

// --- a direct print --------------------------------------------------------------------------

// One direct print, from the printer's look-up to the engine's "finished". Owns a reference to
// the web view, the operation and, once found, the printer.
struct DirectPrint {
    WebKitWebView* view;
    WebKitPrintOperation* operation;
    PrintDoneHook done;
    std::string wanted;  // empty: the default printer
    std::string title;
    GtkPrinter* printer = nullptr;
    std::optional<std::string> engine_error;

    DirectPrint(WebKitWebView* view, WebKitPrintOperation* operation, PrintDoneHook done,
                std::string wanted, std::string title)
        : view(static_cast<WebKitWebView*>(g_object_ref(view))),
          operation(static_cast<WebKitPrintOperation*>(g_object_ref(operation))),
          done(std::move(done)),
          wanted(std::move(wanted)),
          title(std::move(title)) {}
    DirectPrint(const DirectPrint&) = delete;
    DirectPrint& operator=(const DirectPrint&) = delete;
    ~DirectPrint() {
        if (printer != nullptr) {
            g_object_unref(printer);
        }
        g_object_unref(operation);
        g_object_unref(view);
    }

    std::string printer_name() const {
        return printer != nullptr ? gtk_printer_get_name(printer) : wanted;
    }

    // Reports the failure, then shows the dialog so that the receipt is not lost.
    void fail(PrintFailure failure, std::string detail) {
        if (done) {
            done({printer_name(), title, failure, std::move(detail)});
        }
        WebKitPrintOperation* fresh = webkit().webkit_print_operation_new(view);
        show_dialog(view, fresh);
        g_object_unref(fresh);
    }
};

void on_direct_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    static_cast<DirectPrint*>(data)->engine_error = error != nullptr ? error->message : "";
}

void on_direct_finished(WebKitPrintOperation* operation, gpointer data) {
    std::unique_ptr<DirectPrint> job(static_cast<DirectPrint*>(data));
    g_signal_handlers_disconnect_by_data(operation, data);
    if (job->engine_error) {
        job->fail(PrintFailure::Engine, *job->engine_error);
    } else if (job->done) {
        job->done({job->printer_name(), job->title, std::nullopt, ""});
    }
}

// The printer is known in full: its own paper and its margins, then the print itself.
void print_to_printer(std::unique_ptr<DirectPrint> job) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, gtk_printer_get_name(job->printer));
    GtkPageSetup* setup = gtk_printer_get_default_page_size(job->printer);
    if (setup == nullptr) {
        setup = gtk_page_setup_new();
    }
    double top = 0, bottom = 0, left = 0, right = 0;
    if (gtk_printer_get_hard_margins(job->printer, &top, &bottom, &left, &right)) {
        gtk_page_setup_set_top_margin(setup, top, GTK_UNIT_POINTS);
        gtk_page_setup_set_bottom_margin(setup, bottom, GTK_UNIT_POINTS);
        gtk_page_setup_set_left_margin(setup, left, GTK_UNIT_POINTS);
        gtk_page_setup_set_right_margin(setup, right, GTK_UNIT_POINTS);
    }
    webkit().webkit_print_operation_set_print_settings(job->operation, settings);
    webkit().webkit_print_operation_set_page_setup(job->operation, setup);
    g_object_unref(settings);
    g_object_unref(setup);

    WebKitPrintOperation* operation = job->operation;
    DirectPrint* data = job.release();  // ends in on_direct_finished
    g_signal_connect(operation, "failed", G_CALLBACK(on_direct_failed), data);
    g_signal_connect(operation, "finished", G_CALLBACK(on_direct_finished), data);
    webkit().webkit_print_operation_print(operation);
}

void on_details(GtkPrinter* printer, gboolean success, gpointer data) {
    std::unique_ptr<DirectPrint> job(static_cast<DirectPrint*>(data));
    g_signal_handlers_disconnect_by_data(printer, data);
    if (!success) {
        job->fail(PrintFailure::Engine, "no se obtuvieron los datos de la impresora");
        return;
    }
    print_to_printer(std::move(job));
}

gboolean on_printer_found(GtkPrinter* printer, gpointer data) {
    auto* job = static_cast<DirectPrint*>(data);
    const bool wanted = job->wanted.empty() ? gtk_printer_is_default(printer) != FALSE
                                            : job->wanted == gtk_printer_get_name(printer);
    if (wanted && job->printer == nullptr) {
        job->printer = static_cast<GtkPrinter*>(g_object_ref(printer));
    }
    return wanted ? TRUE : FALSE;  // TRUE ends the look-up
}

// Every printer has been seen (or the wanted one found): GTK lets go of the look-up.
void on_printers_listed(gpointer data) {
    std::unique_ptr<DirectPrint> job(static_cast<DirectPrint*>(data));
    if (job->printer == nullptr) {
        job->fail(
            job->wanted.empty() ? PrintFailure::NoDefaultPrinter : PrintFailure::NoSuchPrinter, "");
        return;
    }
    // A queue that turns jobs away refuses this one too, and the engine ends such a print as if
    // it had been printed: the receipt would be lost and reported as printed.
    if (!gtk_printer_is_accepting_jobs(job->printer)) {
        job->fail(PrintFailure::Engine, "la impresora no acepta trabajos");
        return;
    }
    if (gtk_printer_has_details(job->printer)) {
        print_to_printer(std::move(job));
        return;
    }
    GtkPrinter* printer = job->printer;
    DirectPrint* raw = job.release();  // ends in on_details
    g_signal_connect(printer, "details-acquired", G_CALLBACK(on_details), raw);
    gtk_printer_request_details(printer);
}

// --- a print asked for -----------------------------------------------------------------------

struct PrintAsked {
    WebKitWebView* view;
    WebKitPrintOperation* operation;
};

// Run from the main loop once the engine's signal has returned, never inside it.
gboolean serve_print(gpointer data) {
    std::unique_ptr<PrintAsked> asked(static_cast<PrintAsked*>(data));
    WebKitWebView* view = asked->view;
    WebKitPrintOperation* operation = asked->operation;
    if (window_of(view) != nullptr) {
        const PrintHooks* hooks = print_hooks(view);
        PrintChoice choice;
        std::string title = page_title(view);
        if (hooks != nullptr && hooks->choose) {
            const char* uri = webkit().webkit_web_view_get_uri(view);
            choice = hooks->choose({uri != nullptr ? uri : "", title});
        }
        if (!choice.direct) {
            show_dialog(view, operation);
        } else {
            auto* job =
                new DirectPrint(view, operation, hooks->done, choice.printer, std::move(title));
            // Without waiting: the printing system answers through the main loop.
            gtk_enumerate_printers(on_printer_found, job, on_printers_listed, FALSE);
        }
    }
    g_object_unref(operation);
    g_object_unref(view);
    return G_SOURCE_REMOVE;
}

void ask_print(WebKitWebView* view, WebKitPrintOperation* operation) {
    auto* asked = new PrintAsked{static_cast<WebKitWebView*>(g_object_ref(view)),
                                 static_cast<WebKitPrintOperation*>(g_object_ref(operation))};
    g_idle_add(serve_print, asked);
}

// The page's window.print(): handled here (TRUE), so the engine's own nested dialog never runs.
gboolean on_print_signal(WebKitWebView* view, WebKitPrintOperation* operation, gpointer) {
    ask_print(view, operation);
    return TRUE;
}

}  // namespace

void print_page(WebKitWebView* view) {
    WebKitPrintOperation* operation = webkit().webkit_print_operation_new(view);
    ask_print(view, operation);
    g_object_unref(operation);
}

void watch_prints(WebKitWebView* view) {
    g_signal_connect(view, "print", G_CALLBACK(on_print_signal), nullptr);
}

void attach_print_hooks(WebKitWebView* view, const WindowRequest& request) {
    if (!request.print) {
        return;
    }
    g_object_set_data_full(G_OBJECT(view), PRINT_HOOKS_KEY,
                           new PrintHooks{request.print, request.print_done},
                           [](gpointer data) { delete static_cast<PrintHooks*>(data); });
}

}  // namespace shell::gtk
