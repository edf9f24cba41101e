// The gtk backend's page concern: the web process ending or hanging, and main-frame loads that
// fail, put to the window's page handler with a Page that acts on the web view. The engine's own
// English error page never shows while the window has a page handler.

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "backend.hpp"
#include "web_process_protocol.hpp"
#include "webkit_library.hpp"
#include "window_parts.hpp"

namespace shell::gtk {
namespace {

struct PageState {
    PageHandler* handler = nullptr;
};

class ViewPage final : public Page {
  public:
    // `failed_load`: the page is asked about while a load of its has just failed.
    explicit ViewPage(WebKitWebView* view, bool failed_load = false)
        : view_(view), failed_load_(failed_load) {}

    std::string address() const override {
        const char* uri = webkit().webkit_web_view_get_uri(view_);
        return uri != nullptr ? uri : "";
    }
    bool can_go_back() const override {
        if (failed_load_) {
            // The page that was on show when the load failed is still the history's current
            // entry: an error page shown now comes after it.
            WebKitBackForwardList* history = webkit().webkit_web_view_get_back_forward_list(view_);
            return webkit().webkit_back_forward_list_get_current_item(history) != nullptr;
        }
        return webkit().webkit_web_view_can_go_back(view_) != FALSE;
    }
    bool responsive() const override {
        return webkit().webkit_web_view_get_is_web_process_responsive(view_) != FALSE;
    }
    void load(const url::Url& address) override {
        const std::string text(address.href());
        webkit().webkit_web_view_load_uri(view_, text.c_str());
    }
    void show_error_page(const std::string& html, const url::Url& address) override {
        // The engine's own way to stand a page in for an address: the history entry, a reload
        // and the page's origin are the address's.
        const std::string text(address.href());
        webkit().webkit_web_view_load_alternate_html(view_, html.c_str(), text.c_str(),
                                                     text.c_str());
    }
    void end_process() override {
        // Reported by the engine as ended "by the API", which is never put to the handler.
        webkit().webkit_web_view_terminate_web_process(view_);
    }
    void after(std::chrono::milliseconds delay, std::function<void(Page&)> work) override;

  private:
    WebKitWebView* view_;
    bool failed_load_;
};

struct Timer {
    GWeakRef view;
    std::function<void(Page&)> work;
};

gboolean on_timer(gpointer data) {
    auto& timer = *static_cast<Timer*>(data);
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&timer.view))) {
        ViewPage page(view);
        timer.work(page);
        g_object_unref(view);
    }
    return G_SOURCE_REMOVE;
}

void free_timer(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    g_weak_ref_clear(&timer->view);
    delete timer;
}

void ViewPage::after(std::chrono::milliseconds delay, std::function<void(Page&)> work) {
    auto* timer = new Timer{{}, std::move(work)};
    g_weak_ref_init(&timer->view, view_);
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, on_timer, timer, free_timer);
}

}  // namespace

void with_view_page(WebKitWebView* view, const std::function<void(Page&)>& work) {
    ViewPage page(view);
    work(page);
}

namespace {

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    PageHandler* handler = static_cast<PageState*>(data)->handler;
    if (handler == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        return;  // ended at the handler's request, which goes on from there itself
    }
    // A kill from outside looks like any other crash to the engine.
    const ProcessEnd why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                               ? ProcessEnd::OutOfMemory
                               : ProcessEnd::Crashed;
    ViewPage page(view);
    handler->problem(page, PageProblem{PageTrouble::ProcessEnded, why});
}

void on_responsiveness_changed(GObject* object, GParamSpec*, gpointer data) {
    auto* view = reinterpret_cast<WebKitWebView*>(object);
    PageHandler* handler = static_cast<PageState*>(data)->handler;
    if (handler == nullptr ||
        webkit().webkit_web_view_get_is_web_process_responsive(view) != FALSE) {
        return;
    }
    ViewPage page(view);
    handler->problem(page, PageProblem{PageTrouble::Unresponsive});
}

// Which failures are none at all: a load that a newer one replaced or the user stopped, and
// one that turned into a download.
bool no_failure(const GError* error) {
    return (error->domain == webkit().webkit_network_error_quark() &&
            error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
           (error->domain == webkit().webkit_policy_error_quark() &&
            error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

LoadError classify(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_CONNECTION_CLOSED:
                return LoadError::Unreachable;
            case G_IO_ERROR_TIMED_OUT:
                return LoadError::TimedOut;
            default:
                return LoadError::Other;
        }
    }
    if (error->domain == G_RESOLVER_ERROR) {
        return LoadError::Unreachable;
    }
    if (error->domain == webkit().webkit_policy_error_quark()) {
        return LoadError::Refused;  // an address or a type the engine will not show
    }
    if (error->domain == webkit().webkit_network_error_quark() &&
        (error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL ||
         error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)) {
        return LoadError::Refused;
    }
    return LoadError::Other;
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    const char* uri = failing_uri != nullptr ? failing_uri : "";
    // A load refused at the navigation gate leaves the previous page in place, silently.
    if (g_str_has_prefix(uri, web_process::REFUSED_URI)) {
        return TRUE;
    }
    PageHandler* handler = static_cast<PageState*>(data)->handler;
    if (handler == nullptr) {
        return FALSE;  // the engine's own error page
    }
    if (error == nullptr || no_failure(error)) {
        return TRUE;
    }
    ViewPage page(view, true);
    handler->load_failed(page, LoadFailure{uri, classify(error), error->message});
    return TRUE;
}

// Attached with or without a handler: a load refused at the navigation gate fails silently
// either way.
std::expected<void, std::string> attach(WindowParts& window) {
    auto& state = window.slots.slot<PageState>();
    state.handler = window.client->page();
    GObject* view = G_OBJECT(window.view);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(on_responsiveness_changed), &state);
    return {};
}

}  // namespace

const WindowFeature page_feature{"page", false, &attach};

}  // namespace shell::gtk
