// A small program on the gtk shell, for the window tests: it opens one window the way the
// launcher does and reports on stdout, one line each, what the shell hands it: the monitor,
// the run events, and every call of its window client's handlers.
//
//   window-probe URL [--min W H] [--inner W H] [--margin W H] [--allow-host HOST]
//                    [--fail-setup TEXT] [--warm] [--report-context-menu] [--reload-ended-page]
//                    [--save-downloads DIR]
//
// --warm asks for the web engine before the window and reports the engine's processes that
// are then running, as "warm COMM PID" lines.
//
// --report-context-menu reports each context menu the shell lets the web view show, as a
// "context-menu ACTION..." line of the engine's action names, and shows none.
//
// The navigation handler lets addresses on the allowed host (default 127.0.0.1) through and
// refuses the rest; it always denies new windows (a request no click started is marked
// "sin-clic") and permissions. The shell's notices are "notice TEXT" lines.
//
// --reload-ended-page gives the window a page handler: it reports an ended page process as a
// "page-ended" line and loads the window's address again, as the launcher does, and leaves the
// page on show when a load fails; each load of the main frame that has finished (shown or
// failed) is a "load-finished" line.
//
// --save-downloads gives the window a download handler that saves each file in DIR under its
// suggested name and has the window show its notice ("Guardado NAME", button "Abrir carpeta");
// once the notice is up, a "notice-a11y" line reports what assistive technology gets of it
// through ATK: role, name, the "live" attribute, the button's role and name, and whether the
// window's focus is still on the web view.

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <shell/shell.hpp>

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct Options {
    std::string url;
    double inner_w = 1360, inner_h = 860;
    double min_w = 1024, min_h = 700;
    double margin_w = 16, margin_h = 16;
    std::string allow_host = "127.0.0.1";
    std::optional<std::string> fail_setup;
    bool warm = false;
    bool report_context_menu = false;
    bool reload_ended_page = false;
    std::string save_downloads;
};

class ProbeNavigation final : public shell::NavigationHandler {
  public:
    explicit ProbeNavigation(std::string allow_host) : allow_host_(std::move(allow_host)) {}
    bool allow(const url::Url& target) override {
        const bool allowed = target.host() == allow_host_;
        say(std::string(allowed ? "navigation allowed " : "navigation refused ") +
            std::string(target.href()));
        return allowed;
    }
    shell::NewWindowResponse new_window(const url::Url& target,
                                        const shell::WindowFeatures& features) override {
        say("new-window " + std::string(target.href()) +
            (features.user_initiated ? "" : " sin-clic"));
        return shell::NewWindowResponse::Deny;
    }
    bool permit(const shell::PermissionRequest& request) override {
        say("permission " + request.kind + " " + request.origin);
        return false;
    }

  private:
    std::string allow_host_;
};

class ReloadEndedPage final : public shell::PageHandler {
  public:
    explicit ReloadEndedPage(url::Url first) : first_(std::move(first)) {}
    void problem(shell::Page& page, const shell::PageProblem& problem) override {
        if (problem.trouble == shell::PageTrouble::ProcessEnded) {
            say("page-ended");
            page.load(first_);
        }
    }
    void load_failed(shell::Page&, const shell::LoadFailure&) override {}

  private:
    url::Url first_;
};

// The popover among the window's internal children, if one is up.
GtkWidget* find_popover(GtkWidget* window) {
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(window),
        [](GtkWidget* child, gpointer data) {
            if (GTK_IS_POPOVER(child) && gtk_widget_get_visible(child)) {
                *static_cast<GtkWidget**>(data) = child;
            }
        },
        &found);
    return found;
}

std::string attribute(AtkObject* object, const char* name) {
    std::string value = "-";
    AtkAttributeSet* set = atk_object_get_attributes(object);
    for (GSList* node = set; node != nullptr; node = node->next) {
        const auto* pair = static_cast<AtkAttribute*>(node->data);
        if (std::string_view(pair->name) == name) {
            value = pair->value;
        }
    }
    atk_attribute_set_free(set);
    return value;
}

// The first descendant of `object` with `role`.
AtkObject* find_role(AtkObject* object, AtkRole role) {
    for (int i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
        AtkObject* child = atk_object_ref_accessible_child(object, i);
        AtkObject* found = atk_object_get_role(child) == role ? child : find_role(child, role);
        g_object_unref(child);
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

gboolean report_notice(gpointer) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr; node = node->next) {
        GtkWidget* window = GTK_WIDGET(node->data);
        GtkWidget* popover = find_popover(window);
        if (popover == nullptr) {
            continue;
        }
        AtkObject* notice = gtk_widget_get_accessible(popover);
        AtkObject* button = find_role(notice, ATK_ROLE_PUSH_BUTTON);
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        // The web view sits in an overlay, the window's one child.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
        if (view != nullptr && GTK_IS_OVERLAY(view)) {
            view = gtk_bin_get_child(GTK_BIN(view));
        }
        const bool on_view = focus != nullptr && focus == view;
        say(std::string("notice-a11y role=") + atk_role_get_name(atk_object_get_role(notice)) +
            " live=" + attribute(notice, "live") + " focus=" + (on_view ? "web-view" : "other") +
            " button=" + (button != nullptr ? atk_object_get_name(button) : "-") +
            " name=" + (atk_object_get_name(notice) ? atk_object_get_name(notice) : ""));
    }
    g_list_free(toplevels);
    return G_SOURCE_REMOVE;
}

class SaveDownloads final : public shell::DownloadHandler {
  public:
    explicit SaveDownloads(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> destination(
        const shell::DownloadRequest& request) override {
        return folder_ / request.suggested_name;
    }
    std::optional<shell::DownloadNotice> finished(const shell::DownloadResult& result) override {
        say("download " + result.path.filename().string() + (result.error ? " failed" : ""));
        // The window puts the notice up once this returns.
        g_idle_add(report_notice, nullptr);
        return shell::DownloadNotice{"Guardado " + result.path.filename().string(),
                                     "Abrir carpeta"};
    }

  private:
    std::filesystem::path folder_;
};

class ProbeClient final : public shell::WindowClient {
  public:
    ProbeClient(const Options& options, const url::Url& first)
        : navigation_(options.allow_host),
          page_(first),
          downloads_(options.save_downloads),
          reload_(options.reload_ended_page),
          save_(!options.save_downloads.empty()) {}
    shell::NavigationHandler* navigation() override { return &navigation_; }
    shell::PageHandler* page() override { return reload_ ? &page_ : nullptr; }
    shell::DownloadHandler* downloads() override { return save_ ? &downloads_ : nullptr; }

  private:
    ProbeNavigation navigation_;
    ReloadEndedPage page_;
    SaveDownloads downloads_;
    bool reload_;
    bool save_;
};

// This process's children whose command name starts with "WebKit", as "COMM PID".
std::vector<std::string> web_engine_children() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;  // not a process
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        if (parent == ::getpid() && comm.starts_with("WebKit")) {
            found.push_back(comm + " " + name);
        }
    }
    return found;
}

// The engine's functions, looked up in the library the shell opened (the probe does not link
// it either).
template <class F>
F engine(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Runs after the shell's own handler, so it sees the menu as the shell leaves it.
gboolean report_menu(GtkWidget*, void* menu, GdkEvent*, void*, gpointer) {
    using Items = GList* (*)(void*);
    using Action = int (*)(void*);
    using Type = GType (*)();
    static const auto items = engine<Items>("webkit_context_menu_get_items");
    static const auto action = engine<Action>("webkit_context_menu_item_get_stock_action");
    static const auto separator = engine<Action>("webkit_context_menu_item_is_separator");
    static const auto type = engine<Type>("webkit_context_menu_action_get_type");
    auto* names = static_cast<GEnumClass*>(g_type_class_ref(type()));
    std::string line = "context-menu";
    for (GList* node = items(menu); node != nullptr; node = node->next) {
        if (separator(node->data)) {
            continue;
        }
        const GEnumValue* value = g_enum_get_value(names, action(node->data));
        line += " ";
        line += value != nullptr ? value->value_name : "?";
    }
    g_type_class_unref(names);
    say(line);
    return TRUE;
}

// WEBKIT_LOAD_FINISHED, the last of a load's events, whether it showed a page or failed.
constexpr int LOAD_FINISHED = 3;

void report_load(GtkWidget*, int event, gpointer) {
    if (event == LOAD_FINISHED) {
        say("load-finished");
    }
}

// Connects `handler` to `signal` of each window's web view.
void watch_web_views(const char* signal, GCallback handler) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr; node = node->next) {
        if (GTK_IS_BIN(node->data)) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
            // The web view sits in an overlay, the window's one child.
            if (child != nullptr && GTK_IS_OVERLAY(child)) {
                child = gtk_bin_get_child(GTK_BIN(child));
            }
            if (child != nullptr) {
                g_signal_connect(child, signal, handler, nullptr);
            }
        }
    }
    g_list_free(toplevels);
}

std::optional<Options> parse_args(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return std::nullopt;
    }
    Options options;
    options.url = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto pair = [&](double& w, double& h) {
            if (i + 2 >= args.size()) {
                return false;
            }
            w = std::strtod(std::string(args[i + 1]).c_str(), nullptr);
            h = std::strtod(std::string(args[i + 2]).c_str(), nullptr);
            i += 2;
            return true;
        };
        bool ok = true;
        if (args[i] == "--min") {
            ok = pair(options.min_w, options.min_h);
        } else if (args[i] == "--inner") {
            ok = pair(options.inner_w, options.inner_h);
        } else if (args[i] == "--margin") {
            ok = pair(options.margin_w, options.margin_h);
        } else if (args[i] == "--allow-host" && i + 1 < args.size()) {
            options.allow_host = args[++i];
        } else if (args[i] == "--report-context-menu") {
            options.report_context_menu = true;
        } else if (args[i] == "--reload-ended-page") {
            options.reload_ended_page = true;
        } else if (args[i] == "--warm") {
            options.warm = true;
        } else if (args[i] == "--save-downloads" && i + 1 < args.size()) {
            options.save_downloads = args[++i];
        } else if (args[i] == "--fail-setup" && i + 1 < args.size()) {
            options.fail_setup = std::string(args[++i]);
        } else {
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_args(argc, argv);
    if (!parsed) {
        std::fputs(
            "uso: window-probe URL [--min W H] [--inner W H] [--margin W H] "
            "[--allow-host HOST] [--fail-setup TEXT] [--warm] [--report-context-menu] "
            "[--reload-ended-page] [--save-downloads DIR]\n",
            stderr);
        return 2;
    }
    const Options options = *parsed;

    auto app =
        shell::Builder()
            .setup([&](shell::App& app) -> std::expected<void, std::string> {
                say("setup");
                if (options.fail_setup) {
                    return std::unexpected(*options.fail_setup);
                }
                if (auto monitor = app.primary_monitor(); monitor && *monitor) {
                    const auto& m = **monitor;
                    say("monitor " + std::to_string(m.work_width) + "x" +
                        std::to_string(m.work_height) + " scale " + std::to_string(m.scale_factor));
                }
                if (options.warm) {
                    app.prepare_web_engine();
                    for (const auto& child : web_engine_children()) {
                        say("warm " + child);
                    }
                }
                auto address = url::parse(options.url);
                if (!address) {
                    return std::unexpected("dirección no válida: " + options.url);
                }
                auto window = shell::WindowBuilder(app, "main", *address)
                                  .title("Quillora Local")
                                  .inner_size(options.inner_w, options.inner_h)
                                  .min_inner_size(options.min_w, options.min_h)
                                  .center()
                                  .prevent_overflow_margin(options.margin_w, options.margin_h)
                                  .client(std::make_shared<ProbeClient>(options, *address))
                                  .build();
                if (!window) {
                    return std::unexpected(window.error());
                }
                if (options.reload_ended_page) {
                    watch_web_views("load-changed", G_CALLBACK(report_load));
                }
                if (options.report_context_menu) {
                    watch_web_views("context-menu", G_CALLBACK(report_menu));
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
        } else if (std::holds_alternative<shell::Exit>(event)) {
            say("exit");
        }
    });
}
