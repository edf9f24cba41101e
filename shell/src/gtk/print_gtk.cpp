// The gtk backend's printing: a page's window.print() and Ctrl+P (keys_gtk.cpp) go to the
// window's print handler, which chooses the dialog or a direct print to a named or the default
// printer; without a handler every print shows the dialog.
//
// What is printed is the document as it stood when the page asked. The engine draws a job from
// the document as it is when the job is drawn, and the page's script goes on as soon as
// window.print() returns; the engine's way of holding the page meanwhile is its own dialog,
// whose nested loop stops SIGTERM, Ctrl-C and the window's closing. So the web-process
// extension copies the document at the call (web_extension.cpp) and each print is made here
// from that copy, loaded in a web view of our own that nobody sees, with the page's address as
// its base so that its styles and images load as they did, and with no script of its own.
//
// A window's prints form a queue: each print() and each Ctrl+P is one job, handed over in the
// order asked, the next only once the one before has been printed, cancelled or failed. Neither
// the dialog (GTK's print dialog, shown like any other window) nor the printers' look-up runs a
// loop of its own.

#include <gtk/gtkunixprint.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

// The web view still sits in a window (not closed meanwhile).
GtkWindow* window_of(WebKitWebView* view) {
    if (gtk_widget_in_destruction(GTK_WIDGET(view))) {
        return nullptr;
    }
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(toplevel) && gtk_widget_get_visible(toplevel) ? GTK_WINDOW(toplevel)
                                                                       : nullptr;
}

// --- the queue -------------------------------------------------------------------------------

struct PrintJob {
    std::string address;
    std::string title;
    std::string html;
    PrintChoice choice;
};

// A window's prints: its handler, and its jobs, oldest first; the first is the one being
// printed while `busy`.
struct PrintState {
    PrintHandler* handler = nullptr;
    std::deque<PrintJob> jobs;
    bool busy = false;
};

// The print state of a window's web view; none for a view that is no window's.
PrintState* state_of(WebKitWebView* view) {
    WindowParts* window = parts_of(view);
    return window != nullptr ? window->slots.find<PrintState>() : nullptr;
}

void start_next(WebKitWebView* view);

// The job being printed, from its copy's load to its hand-over. Holds the window's web view
// (so its queue and its print handler outlive the job), the hidden window and web view the
// copy is shown in, and the operation once there is one.
struct Printing {
    WebKitWebView* page;  // the window's web view
    GtkWidget* offscreen = nullptr;
    WebKitWebView* copy = nullptr;  // inside `offscreen`
    PrintJob job;
    PrintHandler* handler;  // hears how a direct print ended; may be none
    std::optional<std::string> load_error;

    Printing(WebKitWebView* page, PrintJob job, PrintHandler* handler)
        : page(static_cast<WebKitWebView*>(g_object_ref(page))),
          job(std::move(job)),
          handler(handler) {}
    Printing(const Printing&) = delete;
    Printing& operator=(const Printing&) = delete;
    ~Printing() {
        if (offscreen != nullptr) {
            gtk_widget_destroy(offscreen);
        }
        g_object_unref(page);
    }
};

// The job has been handed over (or cancelled, or has failed): the next one starts from the loop.
void finish(Printing* printing) {
    WebKitWebView* page = static_cast<WebKitWebView*>(g_object_ref(printing->page));
    delete printing;
    if (PrintState* queue = state_of(page)) {
        if (!queue->jobs.empty()) {
            queue->jobs.pop_front();
        }
        queue->busy = false;
    }
    g_idle_add(
        [](gpointer data) {
            auto* view = static_cast<WebKitWebView*>(data);
            start_next(view);
            g_object_unref(view);
            return G_SOURCE_REMOVE;
        },
        page);
}

void on_printed(WebKitPrintOperation* operation, gpointer data) {
    g_signal_handlers_disconnect_by_data(operation, data);
    g_object_unref(operation);
    finish(static_cast<Printing*>(data));
}

// --- the dialog ------------------------------------------------------------------------------

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* printing = static_cast<Printing*>(data);
    if (response == GTK_RESPONSE_OK) {
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        WebKitPrintOperation* operation = webkit().webkit_print_operation_new(printing->copy);
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog)) {
            gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
        }
        webkit().webkit_print_operation_set_print_settings(operation, settings);
        webkit().webkit_print_operation_set_page_setup(
            operation, gtk_print_unix_dialog_get_page_setup(unix_dialog));
        g_object_unref(settings);
        g_signal_connect(operation, "finished", G_CALLBACK(on_printed), printing);
        webkit().webkit_print_operation_print(operation);
    } else {
        // Cancelled, closed, or the window going away with it: nothing is printed.
        finish(printing);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The print dialog for the job's copy, modal to its window but answered from the main loop:
// the program goes on running, and ends, while it is open.
void show_dialog(Printing* printing) {
    GtkWindow* window = window_of(printing->page);
    if (window == nullptr) {
        finish(printing);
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
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), printing);
    gtk_widget_show(dialog);
}

// --- a direct print --------------------------------------------------------------------------

// One direct print, from the printer's look-up to the engine's "finished".
struct DirectPrint {
    Printing* printing;
    WebKitPrintOperation* operation;
    GtkPrinter* printer = nullptr;
    std::optional<std::string> engine_error;

    explicit DirectPrint(Printing* printing)
        : printing(printing), operation(webkit().webkit_print_operation_new(printing->copy)) {}
    DirectPrint(const DirectPrint&) = delete;
    DirectPrint& operator=(const DirectPrint&) = delete;
    ~DirectPrint() {
        if (printer != nullptr) {
            g_object_unref(printer);
        }
        g_object_unref(operation);
    }

    const std::string& wanted() const { return printing->job.choice.printer; }
    std::string printer_name() const {
        return printer != nullptr ? gtk_printer_get_name(printer) : wanted();
    }

    // Reports the failure, then shows the dialog for the same copy so that it is not lost.
    static void fail(std::unique_ptr<DirectPrint> direct, PrintFailure failure,
                     std::string detail) {
        Printing* printing = direct->printing;
        if (printing->handler != nullptr) {
            printing->handler->done(
                {direct->printer_name(), printing->job.title, failure, std::move(detail)});
        }
        direct.reset();
        show_dialog(printing);
    }
};

void on_direct_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    static_cast<DirectPrint*>(data)->engine_error = error != nullptr ? error->message : "";
}

void on_direct_finished(WebKitPrintOperation* operation, gpointer data) {
    std::unique_ptr<DirectPrint> direct(static_cast<DirectPrint*>(data));
    g_signal_handlers_disconnect_by_data(operation, data);
    if (direct->engine_error) {
        std::string error = *direct->engine_error;
        DirectPrint::fail(std::move(direct), PrintFailure::Engine, std::move(error));
        return;
    }
    Printing* printing = direct->printing;
    if (printing->handler != nullptr) {
        printing->handler->done({direct->printer_name(), printing->job.title, std::nullopt, ""});
    }
    direct.reset();
    finish(printing);
}

// The printer is known in full: its own paper and its margins, then the print itself.
void print_to_printer(std::unique_ptr<DirectPrint> direct) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, gtk_printer_get_name(direct->printer));
    GtkPageSetup* setup = gtk_printer_get_default_page_size(direct->printer);
    if (setup == nullptr) {
        setup = gtk_page_setup_new();
    }
    double top = 0, bottom = 0, left = 0, right = 0;
    if (gtk_printer_get_hard_margins(direct->printer, &top, &bottom, &left, &right)) {
        gtk_page_setup_set_top_margin(setup, top, GTK_UNIT_POINTS);
        gtk_page_setup_set_bottom_margin(setup, bottom, GTK_UNIT_POINTS);
        gtk_page_setup_set_left_margin(setup, left, GTK_UNIT_POINTS);
        gtk_page_setup_set_right_margin(setup, right, GTK_UNIT_POINTS);
    }
    webkit().webkit_print_operation_set_print_settings(direct->operation, settings);
    webkit().webkit_print_operation_set_page_setup(direct->operation, setup);
    g_object_unref(settings);
    g_object_unref(setup);

    WebKitPrintOperation* operation = direct->operation;
    DirectPrint* data = direct.release();  // ends in on_direct_finished
    g_signal_connect(operation, "failed", G_CALLBACK(on_direct_failed), data);
    g_signal_connect(operation, "finished", G_CALLBACK(on_direct_finished), data);
    webkit().webkit_print_operation_print(operation);
}

void on_details(GtkPrinter* printer, gboolean success, gpointer data) {
    std::unique_ptr<DirectPrint> direct(static_cast<DirectPrint*>(data));
    g_signal_handlers_disconnect_by_data(printer, data);
    if (!success) {
        DirectPrint::fail(std::move(direct), PrintFailure::Engine,
                          "no se obtuvieron los datos de la impresora");
        return;
    }
    print_to_printer(std::move(direct));
}

gboolean on_printer_found(GtkPrinter* printer, gpointer data) {
    auto* direct = static_cast<DirectPrint*>(data);
    const bool wanted = direct->wanted().empty()
                            ? gtk_printer_is_default(printer) != FALSE
                            : direct->wanted() == gtk_printer_get_name(printer);
    if (wanted && direct->printer == nullptr) {
        direct->printer = static_cast<GtkPrinter*>(g_object_ref(printer));
    }
    return wanted ? TRUE : FALSE;  // TRUE ends the look-up
}

// Every printer has been seen (or the wanted one found): GTK lets go of the look-up.
void on_printers_listed(gpointer data) {
    std::unique_ptr<DirectPrint> direct(static_cast<DirectPrint*>(data));
    if (direct->printer == nullptr) {
        const PrintFailure failure =
            direct->wanted().empty() ? PrintFailure::NoDefaultPrinter : PrintFailure::NoSuchPrinter;
        DirectPrint::fail(std::move(direct), failure, "");
        return;
    }
    // A queue that turns jobs away refuses this one too, and the engine ends such a print as if
    // it had been printed: the receipt would be lost and reported as printed.
    if (!gtk_printer_is_accepting_jobs(direct->printer)) {
        DirectPrint::fail(std::move(direct), PrintFailure::Engine,
                          "la impresora no acepta trabajos");
        return;
    }
    if (gtk_printer_has_details(direct->printer)) {
        print_to_printer(std::move(direct));
        return;
    }
    GtkPrinter* printer = direct->printer;
    DirectPrint* raw = direct.release();  // ends in on_details
    g_signal_connect(printer, "details-acquired", G_CALLBACK(on_details), raw);
    gtk_printer_request_details(printer);
}

// --- the job's copy --------------------------------------------------------------------------

// The copy has loaded (its styles and images included): printed as the window's handler chose.
void print_copy(Printing* printing) {
    if (printing->load_error) {
        // The dialog then, as for any failure: whoever prints sees what there is to print.
        if (printing->job.choice.direct && printing->handler != nullptr) {
            printing->handler->done({printing->job.choice.printer, printing->job.title,
                                     PrintFailure::Engine, *printing->load_error});
        }
        show_dialog(printing);
        return;
    }
    if (!printing->job.choice.direct) {
        show_dialog(printing);
        return;
    }
    // Without waiting: the printing system answers through the main loop.
    gtk_enumerate_printers(on_printer_found, new DirectPrint(printing), on_printers_listed, FALSE);
}

gboolean on_copy_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    static_cast<Printing*>(data)->load_error = std::string("la copia del documento no se cargó: ") +
                                               (error != nullptr ? error->message : "");
    return TRUE;
}

void on_copy_loaded(WebKitWebView* copy, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    g_signal_handlers_disconnect_by_data(copy, data);
    // From the loop, once the engine's signal has returned.
    g_idle_add(
        [](gpointer printing) {
            print_copy(static_cast<Printing*>(printing));
            return G_SOURCE_REMOVE;
        },
        data);
}

// A web view of our own on the page's web context (its cookies, its origins), in a window that
// is never on screen, as large as the page's: the copy is laid out as the page was. It runs no
// script: the copy's scripts already ran in the page, and their work is in the copy.
WebKitWebView* copy_view(WebKitWebView* page) {
    WebKitSettings* settings = webkit().webkit_settings_new();
    g_object_set(settings, "enable-javascript-markup", FALSE, nullptr);
    webkit().webkit_settings_set_hardware_acceleration_policy(
        settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* copy = as_web_view(GTK_WIDGET(
        g_object_new(webkit().webkit_web_view_get_type(), "web-context",
                     webkit().webkit_web_view_get_context(page), "settings", settings, nullptr)));
    g_object_unref(settings);
    return copy;
}

void start_next(WebKitWebView* view) {
    PrintState* queue = state_of(view);
    if (queue == nullptr || queue->busy || queue->jobs.empty()) {
        return;
    }
    if (window_of(view) == nullptr) {
        queue->jobs.clear();  // the window has gone: nothing more is printed from it
        return;
    }
    queue->busy = true;
    auto* printing = new Printing(view, queue->jobs.front(), queue->handler);
    printing->offscreen = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(printing->offscreen),
                                std::max(1, gtk_widget_get_allocated_width(GTK_WIDGET(view))),
                                std::max(1, gtk_widget_get_allocated_height(GTK_WIDGET(view))));
    printing->copy = copy_view(view);
    gtk_container_add(GTK_CONTAINER(printing->offscreen), GTK_WIDGET(printing->copy));
    gtk_widget_show_all(printing->offscreen);
    g_signal_connect(printing->copy, "load-failed", G_CALLBACK(on_copy_failed), printing);
    g_signal_connect(printing->copy, "load-changed", G_CALLBACK(on_copy_loaded), printing);
    webkit().webkit_web_view_load_html(printing->copy, printing->job.html.c_str(),
                                       printing->job.address.c_str());
}

// --- a print asked for -----------------------------------------------------------------------

// The page's document as it stood at its print() (or at the Ctrl+P that asked for it): one job,
// after those asked before it. The handler chooses now, for the page as it was.
void queue_print(WebKitWebView* view, PrintState& queue, std::string address, std::string title,
                 std::string html) {
    if (window_of(view) == nullptr) {
        return;
    }
    PrintChoice choice;
    if (queue.handler != nullptr) {
        choice = queue.handler->choose({address, title});
    }
    queue.jobs.push_back(
        {std::move(address), std::move(title), std::move(html), std::move(choice)});
    start_next(view);
}

gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit().webkit_user_message_get_name(message), web_process::PRINT_MESSAGE) !=
        0) {
        return FALSE;
    }
    GVariant* params = webkit().webkit_user_message_get_parameters(message);
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        const char* address = nullptr;
        const char* title = nullptr;
        const char* html = nullptr;
        g_variant_get(params, "(&s&s&s)", &address, &title, &html);
        queue_print(view, *static_cast<PrintState*>(data), address, title, html);
    }
    return TRUE;
}

// Asks the page's web process for its document; it comes back as a print message, in order
// with the page's own prints.
void ask_document(WebKitWebView* view) {
    webkit().webkit_web_view_send_message_to_page(
        view, webkit().webkit_user_message_new(web_process::PRINT_NOW_MESSAGE, nullptr), nullptr,
        nullptr, nullptr);
}

// The engine's window.print(), which the extension replaces in every document: should it come
// all the same, it is handled here (TRUE), so the engine's own nested dialog never runs.
gboolean on_print_signal(WebKitWebView* view, WebKitPrintOperation*, gpointer) {
    ask_document(view);
    return TRUE;
}

// Attached with or without a handler: the engine's own print() must never run its dialog.
std::expected<void, std::string> attach(WindowParts& window) {
    auto& state = window.slots.slot<PrintState>();
    state.handler = window.client->print();
    g_signal_connect(window.view, "print", G_CALLBACK(on_print_signal), nullptr);
    g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_page_message), &state);
    return {};
}

}  // namespace

const WindowFeature print_feature{"print", false, &attach};

void print_page(WebKitWebView* view) {
    ask_document(view);
}

}  // namespace shell::gtk
