// A program on the gtk shell for the application-origin and command-bridge tests: the
// launcher's own configuration (grant, icon, start page), with the pages of a folder packed in
// beside the start page, and one window with the given label on the given address.
//
//   bridge-probe LABEL URL PAGES_DIR [--inspect URL...]
//
// The window's navigation hook lets everything through, so what keeps a page away from the
// application origin is the shell alone. Prints "ready" once the window exists, then
//   navigation URI
// for each navigation the engine puts to the window for a decision, in the order it does.
//
// With --inspect the web view loads URL and then each further URL in turn, and for each prints
// what the engine received as the main resource, as
//   served URI MIME_TYPE csp=none|PRESENT BODY_AS_HEX
// then "inspected".

#include <brotli/encode.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>

#include <shell/shell.hpp>

#include "app-config.hpp"

namespace {

// Compressed copies live for the whole run: PackedAssets refers to them.
std::list<std::vector<std::uint8_t>> stored;

std::span<const std::uint8_t> compress(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(),
                          &size, out.data());
    out.resize(size);
    return stored.emplace_back(std::move(out));
}

struct Inspection {
    std::vector<std::string> next;  // addresses still to load, in order
};

void on_data(GObject* source, GAsyncResult* result, gpointer data) {
    auto* inspection = static_cast<Inspection*>(data);
    auto* resource = WEBKIT_WEB_RESOURCE(source);
    gsize size = 0;
    guchar* bytes = webkit_web_resource_get_data_finish(resource, result, &size, nullptr);
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* csp =
        headers ? soup_message_headers_get_one(headers, "Content-Security-Policy") : nullptr;
    std::string hex;
    for (gsize i = 0; i < size; ++i) {
        static constexpr char DIGITS[] = "0123456789abcdef";
        hex += DIGITS[bytes[i] >> 4];
        hex += DIGITS[bytes[i] & 15];
    }
    g_free(bytes);
    std::printf("served %s %s csp=%s %s\n", webkit_web_resource_get_uri(resource),
                mime ? mime : "?", csp ? "PRESENT" : "none", hex.c_str());
    std::fflush(stdout);

    auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(resource), "view"));
    if (inspection->next.empty()) {
        std::puts("inspected");
        std::fflush(stdout);
        return;
    }
    const std::string address = inspection->next.front();
    inspection->next.erase(inspection->next.begin());
    webkit_web_view_load_uri(view, address.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) {
        return;
    }
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    g_object_set_data(G_OBJECT(resource), "view", view);
    webkit_web_resource_get_data(resource, nullptr, on_data, data);
}

// Sees every navigation decision the engine asks for, whoever answers it: an emission hook runs
// before the shell's own handler. The engine asks in the order the page started them.
gboolean on_decide_policy(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 3 ||
        g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return TRUE;
    }
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::printf("navigation %s\n", webkit_uri_request_get_uri(request));
    std::fflush(stdout);
    return TRUE;  // stays for every later emission
}

void watch_navigations() {
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                               on_decide_policy, nullptr, nullptr);
}

// The web view of the probe's one window, found through GTK itself.
WebKitWebView* probe_view() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
        // The web view sits in an overlay, the window's one child.
        if (child != nullptr && GTK_IS_OVERLAY(child)) {
            child = gtk_bin_get_child(GTK_BIN(child));
        }
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
            found = WEBKIT_WEB_VIEW(child);
        }
    }
    g_list_free(windows);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc > 4 && std::string_view(argv[4]) != "--inspect")) {
        std::fputs("uso: bridge-probe ETIQUETA URL CARPETA_DE_PÁGINAS [--inspect URL...]\n",
                   stderr);
        return 2;
    }
    static Inspection inspection{std::vector<std::string>(argv + std::min(argc, 5), argv + argc)};
    const bool inspect = argc > 4;
    const std::string label = argv[1];
    const std::string address = argv[2];

    shell::PackedAssets::Files files = quillora::packed_assets().files();
    for (const auto& entry : std::filesystem::directory_iterator(argv[3])) {
        std::string key = "/";  // appended, not inserted in front: see tests/url/wpt_test.cpp
        key += entry.path().filename().string();
        files.emplace(std::move(key), compress(entry.path()));
    }
    auto config = quillora::materialise_configuration(shell::PackedAssets(std::move(files)));

    auto app = shell::Builder()
                   .setup([&](shell::App& app) -> std::expected<void, std::string> {
                       auto target = url::parse(address);
                       if (!target) {
                           return std::unexpected("dirección no válida: " + address);
                       }
                       auto window = shell::WindowBuilder(app, label, *target)
                                         .title("Bridge probe")
                                         .inner_size(800, 600)
                                         .build();
                       if (!window) {
                           return std::unexpected(window.error());
                       }
                       if (inspect) {
                           WebKitWebView* view = probe_view();
                           if (view == nullptr) {
                               return std::unexpected(std::string("sin vista web"));
                           }
                           g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed),
                                            &inspection);
                       }
                       watch_navigations();
                       std::puts("ready");
                       std::fflush(stdout);
                       return {};
                   })
                   .build(std::move(config));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }
    return app->run_return([](shell::App&, shell::RunEvent) {});
}
