// Shows each page the launcher shows in place of an address (`pages_we_show`), one after the
// other, in one real window of the gtk shell, the way the launcher shows them
// (`Page::show_error_page` with `error_page_html`), and checks each with axe-core inside the web
// view. One line per page on stdout:
//
//   page NAME<TAB>{"violations": [{"id", "impact", "help", "nodes"}], "lang", "headings",
//                  "mains", "focus", "buttons", "tabOrder"}
//
// then "done". "focus" is the text of the element that has the focus once the page has loaded;
// "buttons" the texts of the page's buttons in document order, "tabOrder" those of everything
// the Tab key reaches, in its order.
//
//   pages-probe AXE_JS
//
// The window opens on the server's address, where nothing listens: that failed load hands the
// probe the window's page. Everything runs on the shell's loop: a short timer moves from one
// step to the next, and the web view answers each script later through the loop.

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <shell/shell.hpp>

#include "error-pages.hpp"
#include "server-contract.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The engine's functions, looked up in the library the shell opened (the probe does not link
// it).
template <class F>
F engine(const char* name) {
    auto* found = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    if (found == nullptr) {
        std::fprintf(stderr, "falta %s en el motor web\n", name);
        std::exit(3);
    }
    return found;
}

using Evaluate = void (*)(GtkWidget*, const char*, gssize, const char*, const char*, GCancellable*,
                          GAsyncReadyCallback, gpointer);
using CallAsync = void (*)(GtkWidget*, const char*, gssize, GVariant*, const char*, const char*,
                           GCancellable*, GAsyncReadyCallback, gpointer);
using Finish = void* (*)(GtkWidget*, GAsyncResult*, GError**);
using ToString = char* (*)(void*);

// A JSON string literal, for text put into a script.
std::string js_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// What the page looks like to axe-core and to a keyboard, as one JSON text.
constexpr const char* CHECK = R"js(
const result = await axe.run(document, {resultTypes: ['violations']});
const text = (element) => (element.textContent || '').trim();
const reachable = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]
    .filter((element) => element.tabIndex >= 0 && !element.disabled);
// The Tab key's order: positive tabindex first, in their order, then the rest as they come.
const tabOrder = reachable.filter((e) => e.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex)
    .concat(reachable.filter((e) => e.tabIndex === 0));
return JSON.stringify({
    violations: result.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
                                              nodes: v.nodes.map((n) => n.target.join(' '))})),
    lang: document.documentElement.lang,
    headings: [...document.querySelectorAll('h1')].map(text),
    mains: document.querySelectorAll('main, [role=main]').length,
    focus: document.activeElement && document.activeElement !== document.body
        ? text(document.activeElement) : null,
    buttons: [...document.querySelectorAll('button')].map(text),
    tabOrder: tabOrder.map(text),
});
)js";

enum class Step { Show, Waiting, Injecting, Checking };

struct Probe {
    std::string axe;
    // Filled in main: the pages are made of the launcher's constants, which another file
    // initialises.
    std::vector<quillora::ShownPage> pages;
    std::size_t current = 0;
    Step step = Step::Show;
    bool busy = false;  // a script is on its way
    GtkWidget* view = nullptr;
};

Probe probe;

std::string finish_text(GObject* view, GAsyncResult* result, const char* finish_name) {
    static const auto to_string = engine<ToString>("jsc_value_to_string");
    GError* error = nullptr;
    void* value = engine<Finish>(finish_name)(GTK_WIDGET(view), result, &error);
    if (value == nullptr) {
        std::string text = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        return "error: " + text;
    }
    char* chars = to_string(value);
    std::string text = chars != nullptr ? chars : "";
    g_free(chars);
    g_object_unref(value);
    return text;
}

void call_async(const std::string& body, GAsyncReadyCallback done) {
    probe.busy = true;
    engine<CallAsync>("webkit_web_view_call_async_javascript_function")(
        probe.view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, done, nullptr);
}

void checked(GObject* view, GAsyncResult* result, gpointer) {
    const std::string text =
        finish_text(view, result, "webkit_web_view_call_async_javascript_function_finish");
    probe.busy = false;
    if (text.starts_with("error: ")) {
        say("check-failed " + probe.pages[probe.current].name + "\t" + text);
        std::exit(4);
    }
    say("page " + probe.pages[probe.current].name + "\t" + text);
    ++probe.current;
    probe.step = Step::Show;
}

void injected(GObject* view, GAsyncResult* result, gpointer) {
    const std::string text =
        finish_text(view, result, "webkit_web_view_evaluate_javascript_finish");
    if (text.starts_with("error: ")) {
        say("check-failed " + probe.pages[probe.current].name + "\t" + text);
        std::exit(4);
    }
    probe.step = Step::Checking;
    call_async(CHECK, checked);
}

void ready(GObject* view, GAsyncResult* result, gpointer) {
    const std::string text =
        finish_text(view, result, "webkit_web_view_call_async_javascript_function_finish");
    probe.busy = false;
    if (text == "true") {
        probe.step = Step::Injecting;
        probe.busy = true;
        engine<Evaluate>("webkit_web_view_evaluate_javascript")(
            probe.view, probe.axe.c_str(), static_cast<gssize>(probe.axe.size()), nullptr, nullptr,
            nullptr, injected, nullptr);
    }
}

void tick(shell::Page& page) {
    if (!probe.busy) {
        if (probe.step == Step::Show) {
            if (probe.current == probe.pages.size()) {
                say("done");
                return;
            }
            const auto& shown = probe.pages[probe.current];
            page.show_error_page(quillora::error_page_html(shown.page, shown.address),
                                 shown.address);
            probe.step = Step::Waiting;
        } else if (probe.step == Step::Waiting) {
            // The page is on show once its document, at its address, has loaded.
            const auto& shown = probe.pages[probe.current];
            call_async("return document.readyState === 'complete' && location.href === " +
                           js_string(std::string(shown.address.href())) +
                           " && document.title === " + js_string(shown.page.title) + ";",
                       ready);
        }
    }
    page.after(std::chrono::milliseconds(50), tick);
}

class AllowAll final : public shell::NavigationHandler {
  public:
    bool allow(const url::Url&) override { return true; }
    shell::NewWindowResponse new_window(const url::Url&, const shell::WindowFeatures&) override {
        return shell::NewWindowResponse::Deny;
    }
    bool permit(const shell::PermissionRequest&) override { return false; }
};

class ShowOurPages final : public shell::PageHandler {
  public:
    void problem(shell::Page&, const shell::PageProblem& problem) override {
        if (problem.trouble == shell::PageTrouble::ProcessEnded) {
            say("page-ended");
            std::exit(5);
        }
    }
    void load_failed(shell::Page& page, const shell::LoadFailure&) override {
        if (!started_) {
            started_ = true;
            tick(page);
        }
    }

  private:
    bool started_ = false;
};

class Client final : public shell::WindowClient {
  public:
    shell::NavigationHandler* navigation() override { return &navigation_; }
    shell::PageHandler* page() override { return &page_; }

  private:
    AllowAll navigation_;
    ShowOurPages page_;
};

GtkWidget* the_web_view() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr && found == nullptr; node = node->next) {
        if (GTK_IS_BIN(node->data)) {
            found = gtk_bin_get_child(GTK_BIN(node->data));
            // The web view sits in an overlay, the window's one child.
            if (found != nullptr && GTK_IS_OVERLAY(found)) {
                found = gtk_bin_get_child(GTK_BIN(found));
            }
        }
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("uso: pages-probe AXE_JS\n", stderr);
        return 2;
    }
    // The stopped page's button as a run draws it: a token of its own under the server's address.
    probe.pages = quillora::pages_we_show(
        "http://127.0.0.1:8788/.quillora-local/volver-a-abrir/0123456789abcdef0123456789abcdef");
    std::ifstream in(argv[1], std::ios::binary);
    probe.axe.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (probe.axe.empty()) {
        std::fprintf(stderr, "no se pudo leer %s\n", argv[1]);
        return 2;
    }
    const auto address =
        url::parse("http://127.0.0.1:" + std::to_string(quillora::SERVER_PORT) + "/");

    auto app = shell::Builder()
                   .setup([&](shell::App& app) -> std::expected<void, std::string> {
                       auto window = shell::WindowBuilder(app, "main", *address)
                                         .title("Quillora Local")
                                         .inner_size(1024, 700)
                                         .center()
                                         .client(std::make_shared<Client>())
                                         .build();
                       if (!window) {
                           return std::unexpected(window.error());
                       }
                       probe.view = the_web_view();
                       if (probe.view == nullptr) {
                           return std::unexpected("la ventana no tiene vista web");
                       }
                       return {};
                   })
                   .notice([](const std::string& line) { say("notice " + line); })
                   .build(shell::AppConfiguration{});
    if (!app) {
        std::fprintf(stderr, "No se pudo iniciar: %s\n", app.error().c_str());
        return shell::FATAL_EXIT_STATUS;
    }
    return app->run_return([](shell::App&, const shell::RunEvent& event) {
        if (std::holds_alternative<shell::Ready>(event)) {
            say("ready");
        }
    });
}
