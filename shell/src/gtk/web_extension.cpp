// The web process side of the command bridge and of the navigation gate, loaded by WebKitGTK
// into every web process.
//
// Pages talk to the shell with window.postMessage on their own window: a string holding
// {"shell:invoke": {"id": ..., "cmd": "group:name", "args": {...}}}. Nothing is added to the
// page's own script world. In every frame a listener runs in an isolated script world that
// pages cannot reach; it accepts only trusted message events that the frame posted to itself,
// so the frame that sent a call is the frame that hears it, and its address (taken from the
// engine, not from the message) goes with the call to the UI process. The answer comes back
// to the same frame as {"shell:reply": {"id": ..., "ok": ..., "value"|"error": ...}}, events as
// {"shell:event": {...}}.
//
// Whatever a page posts is bounded here before anything else looks at it: a message over the
// size cap is dropped unread, a call nested too deep or of the wrong shape is answered as
// malformed, and only frames under the application origin are forwarded at all; the rest get
// their refusal from here. A frame that posts a call to another window (a child frame to its
// parent) gets an error too: a frame never speaks with another frame's address.
//
// A page's window.print() is answered here, in the web process, before the page's script goes
// on: the document is copied as it stands (or, while the page still loads, once it has
// loaded, as a browser waits) and the copy goes to the UI process, which prints that copy.
//
// Every document request of a page's main frame is held here, before it leaves, while the UI
// process asks the window's navigation handler; a refused one is pointed at an address that fails
// inside the engine, so the server never hears of it and the page on show stays.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "../print_snapshot.hpp"
#include "gate_message.hpp"
#include "web_process_protocol.hpp"

namespace {

namespace protocol = shell::gtk::web_process;
namespace gate = shell::gtk::gate;

constexpr const char* WORLD_NAME = "shell-bridge";

// What send() answers the listener.
enum SendResult : int { FORWARDED = 0, NOT_LOCAL = 1, TOO_LARGE = 2 };

// The listener, run once per document in the isolated world, as
// (send, maxChars, maxDepth). `send(text)` forwards a checked call and answers a SendResult.
// Parsed values are walked without recursion, so no nesting can exhaust the stack here.
constexpr const char* LISTENER = R"js(
(function (send, maxChars, maxDepth) {
  var own = Object.prototype.hasOwnProperty;
  function isRecord(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }
  function deeperThan(value, limit) {
    var values = [value], depths = [1];
    while (values.length > 0) {
      var item = values.pop(), depth = depths.pop();
      if (item === null || typeof item !== "object") continue;
      if (depth > limit) return true;
      for (var key in item) {
        if (own.call(item, key)) { values.push(item[key]); depths.push(depth + 1); }
      }
    }
    return false;
  }
  function answer(target, id, error) {
    target.postMessage(JSON.stringify({"shell:reply": {id: id, ok: false, error: error}}), "*");
  }
  window.addEventListener("message", function (event) {
    if (!event.isTrusted || typeof event.data !== "string") return;
    // Before anything is parsed: a page may post any amount.
    if (event.data.length > maxChars) return;
    var call;
    try { call = JSON.parse(event.data); } catch (e) { return; }
    if (!isRecord(call) || !own.call(call, "shell:invoke")) return;
    var request = call["shell:invoke"];
    var id = isRecord(request) && (typeof request.id === "number" || typeof request.id === "string")
        ? request.id : null;
    if (event.source !== window) {
      if (event.source) answer(event.source, id, "solo se aceptan órdenes de la propia página");
      return;
    }
    if (!isRecord(request) || typeof request.cmd !== "string" ||
        (request.id !== undefined && request.id !== id) ||
        (request.args !== undefined && !isRecord(request.args)) ||
        deeperThan(request, maxDepth)) {
      answer(window, id, "llamada mal formada");
      return;
    }
    var text = JSON.stringify({id: id, cmd: request.cmd, args: request.args || {}});
    var result = send(text);
    if (result === 1) answer(window, id, "orden no permitida para contenido remoto: " + request.cmd);
    else if (result === 2) answer(window, id, "llamada demasiado grande");
  });
})
)js";

constexpr const char* POST_TO_WINDOW = "(function (text) { window.postMessage(text, '*'); })";

// Run in the isolated world of the page's main frame as (send, snapshot): the document goes to
// send(address, title, html) now, or at the load event while the page still loads.
constexpr const char* PRINT_WHEN_LOADED = R"js(
(function (send, snapshot) {
  function take() { send(location.href, document.title, snapshot()); }
  if (document.readyState === 'complete') take();
  else window.addEventListener('load', take, {once: true});
})
)js";

// Set once from the UI process's initialisation data.
std::string app_origin;
std::string gate_path;
std::string gate_token;

// The documents that have called at least once, by frame id, so events can find them.
std::map<std::uint64_t, JSCContext*> calling_frames;

void forget_frame(gpointer frame_id, GObject*) {
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frame_id));
    if (auto it = calling_frames.find(id); it != calling_frames.end()) {
        g_object_unref(it->second);
        calling_frames.erase(it);
    }
}

void post_to_frame(JSCContext* context, const char* text) {
    JSCValue* post = jsc_context_evaluate(context, POST_TO_WINDOW, -1);
    if (post != nullptr && jsc_value_is_function(post)) {
        JSCValue* result = jsc_value_function_call(post, G_TYPE_STRING, text, G_TYPE_NONE);
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
    if (post != nullptr) {
        g_object_unref(post);
    }
}

// Whether a frame's address lies under the application origin, as the engine serialises it.
bool is_local_frame(const char* uri) {
    if (uri == nullptr || app_origin.empty()) {
        return false;
    }
    const std::string_view address(uri);
    if (!address.starts_with(app_origin)) {
        return false;
    }
    const std::string_view rest = address.substr(app_origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The isolated world's context of each page's main frame, by page id: where a print takes its
// copy, whichever frame asked.
std::map<std::uint64_t, JSCContext*> main_frames;

void forget_page(gpointer page_id, GObject*) {
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(page_id));
    if (auto it = main_frames.find(id); it != main_frames.end()) {
        g_object_unref(it->second);
        main_frames.erase(it);
    }
}

void remember_main_frame(WebKitWebPage* page, JSCContext* context) {
    const std::uint64_t id = webkit_web_page_get_id(page);
    if (auto it = main_frames.find(id); it != main_frames.end()) {
        g_object_unref(it->second);
        it->second = JSC_CONTEXT(g_object_ref(context));
        return;
    }
    main_frames.emplace(id, JSC_CONTEXT(g_object_ref(context)));
    g_object_weak_ref(G_OBJECT(page), forget_page,
                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
}

struct FrameLink {
    WebKitWebPage* page;  // not owned: the page outlives its frames' documents
    WebKitFrame* frame;   // weak
    std::uint64_t frame_id;
};

struct PendingCall {
    JSCContext* context;  // owned
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    if (reply != nullptr) {
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
            post_to_frame(pending->context, g_variant_get_string(params, nullptr));
        }
        g_object_unref(reply);
    }
    g_object_unref(pending->context);
    delete pending;
}

// send(text): called from the isolated world of the frame in `link` with a checked call.
int send_call(const char* text, gpointer data) {
    auto* link = static_cast<FrameLink*>(data);
    if (link->frame == nullptr || text == nullptr) {
        return NOT_LOCAL;
    }
    const char* uri = webkit_frame_get_uri(link->frame);
    if (!is_local_frame(uri)) {
        return NOT_LOCAL;
    }
    if (std::strlen(text) > protocol::MAX_CALL_BYTES) {
        return TOO_LARGE;
    }
    JSCContext* context = jsc_context_get_current();
    if (context == nullptr) {
        return NOT_LOCAL;
    }
    if (!calling_frames.contains(link->frame_id)) {
        calling_frames.emplace(link->frame_id, JSC_CONTEXT(g_object_ref(context)));
        g_object_weak_ref(G_OBJECT(link->frame), forget_frame,
                          reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(link->frame_id)));
    }
    WebKitUserMessage* message = webkit_user_message_new(
        protocol::INVOKE_MESSAGE,
        g_variant_new("(tss)", static_cast<guint64>(link->frame_id), uri, text));
    auto* pending = new PendingCall{JSC_CONTEXT(g_object_ref(context))};
    webkit_web_page_send_message_to_view(link->page, message, nullptr, on_reply, pending);
    return FORWARDED;
}

void free_link(gpointer data) {
    auto* link = static_cast<FrameLink*>(data);
    if (link->frame != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(link->frame),
                                     reinterpret_cast<gpointer*>(&link->frame));
    }
    delete link;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    const std::uint64_t frame_id = webkit_frame_get_id(frame);
    // A new document in a frame that had called: its listeners in the shell go with the old one.
    if (calling_frames.contains(frame_id)) {
        g_object_unref(calling_frames[frame_id]);
        calling_frames.erase(frame_id);
        g_object_weak_unref(G_OBJECT(frame), forget_frame,
                            reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(frame_id)));
        webkit_web_page_send_message_to_view(
            page,
            webkit_user_message_new(protocol::FORGET_MESSAGE,
                                    g_variant_new_uint64(static_cast<guint64>(frame_id))),
            nullptr, nullptr, nullptr);
    }

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (webkit_frame_is_main_frame(frame)) {
        remember_main_frame(page, context);
    }
    auto* link = new FrameLink{page, frame, frame_id};
    g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&link->frame));

    JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(send_call), link, free_link,
                                            G_TYPE_INT, 1, G_TYPE_STRING);
    JSCValue* max_chars =
        jsc_value_new_number(context, static_cast<double>(protocol::MAX_CALL_BYTES));
    JSCValue* max_depth =
        jsc_value_new_number(context, static_cast<double>(protocol::MAX_CALL_DEPTH));
    JSCValue* install = jsc_context_evaluate(context, LISTENER, -1);
    if (install != nullptr && jsc_value_is_function(install)) {
        JSCValue* result =
            jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE, max_chars,
                                    JSC_TYPE_VALUE, max_depth, G_TYPE_NONE);
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
    if (install != nullptr) {
        g_object_unref(install);
    }
    g_object_unref(send);
    g_object_unref(max_chars);
    g_object_unref(max_depth);
    g_object_unref(context);
}

// --- printing --------------------------------------------------------------------------------

struct PageLink {
    WebKitWebPage* page;  // weak
};

PageLink* link_page(WebKitWebPage* page) {
    auto* link = new PageLink{page};
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&link->page));
    return link;
}

void free_page_link(gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    if (link->page != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(link->page),
                                     reinterpret_cast<gpointer*>(&link->page));
    }
    delete link;
}

void send_print(const char* address, const char* title, const char* html, gpointer data) {
    auto* link = static_cast<PageLink*>(data);
    if (link->page == nullptr || html == nullptr || *html == '\0') {
        return;
    }
    webkit_web_page_send_message_to_view(
        link->page,
        webkit_user_message_new(protocol::PRINT_MESSAGE,
                                g_variant_new("(sss)", address != nullptr ? address : "",
                                              title != nullptr ? title : "", html)),
        nullptr, nullptr, nullptr);
}

// Takes the page's document for a print, from the main frame whichever frame asked.
void print_document(WebKitWebPage* page) {
    const auto found = main_frames.find(webkit_web_page_get_id(page));
    if (found == main_frames.end()) {
        return;
    }
    JSCContext* context = found->second;
    JSCValue* when_loaded = jsc_context_evaluate(context, PRINT_WHEN_LOADED, -1);
    JSCValue* snapshot = jsc_context_evaluate(context, shell::PRINT_SNAPSHOT_SCRIPT, -1);
    JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(send_print),
                                            link_page(page), free_page_link, G_TYPE_NONE, 3,
                                            G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    if (when_loaded != nullptr && jsc_value_is_function(when_loaded) && snapshot != nullptr) {
        JSCValue* result = jsc_value_function_call(when_loaded, JSC_TYPE_VALUE, send,
                                                   JSC_TYPE_VALUE, snapshot, G_TYPE_NONE);
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
    jsc_context_clear_exception(context);
    for (JSCValue* value : {when_loaded, snapshot, send}) {
        if (value != nullptr) {
            g_object_unref(value);
        }
    }
}

// The page's own window.print(), in place of the engine's: its document is taken before the
// page's script goes on.
void on_page_print(gpointer data) {
    if (auto* link = static_cast<PageLink*>(data); link->page != nullptr) {
        print_document(link->page);
    }
}

// Every document of every frame gets the replacement before its own scripts run.
void on_main_world_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* print = jsc_value_new_function(context, "print", G_CALLBACK(on_page_print),
                                             link_page(page), free_page_link, G_TYPE_NONE, 0);
    jsc_context_set_value(context, "print", print);
    g_object_unref(print);
    g_object_unref(context);
}

// Events from the shell: (frame id, message text), posted to that frame's document; and the
// UI process's own prints.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::PRINT_NOW_MESSAGE) == 0) {
        print_document(page);
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::EVENT_MESSAGE) != 0) {
        return FALSE;
    }
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) {
        return TRUE;
    }
    guint64 frame_id = 0;
    const char* text = nullptr;
    g_variant_get(params, "(t&s)", &frame_id, &text);
    if (auto it = calling_frames.find(frame_id); it != calling_frames.end()) {
        post_to_frame(it->second, text);
    }
    return TRUE;
}

// The navigation gate. The connection is made when the extension loads, so that the first
// page's request does not wait for it, made again when it was lost, and kept. A gate that
// cannot be reached or does not answer in time refuses the load: nothing else could decide it.
// After a time-out the connection is dropped, so a late answer is never read as the next one.
int gate_fd = -1;

void close_gate() {
    if (gate_fd >= 0) {
        ::close(gate_fd);
        gate_fd = -1;
    }
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void open_gate() {
    close_gate();
    if (gate_path.empty()) {
        return;
    }
    sockaddr_un address{};
    int folder_fd = -1;
    if (!gate::socket_address(gate_path, address, folder_fd)) {
        return;
    }
    gate_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        gate_fd >= 0 &&
        ::connect(gate_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (folder_fd >= 0) {
        ::close(folder_fd);
    }
    if (!connected || !send_all(gate_fd, gate_token)) {
        close_gate();
    }
}

// One question on the open connection: allowed, refused, or nullopt when the connection
// failed before an answer came (then it is closed).
std::optional<bool> ask_gate(std::uint64_t page, std::string_view uri, std::int64_t deadline) {
    if (gate_fd < 0 || !send_all(gate_fd, gate::encode_decide(page, deadline, uri))) {
        close_gate();
        return std::nullopt;
    }
    for (;;) {
        const std::int64_t left_ms = (deadline - g_get_monotonic_time() + 999) / 1000;
        if (left_ms <= 0) {
            close_gate();
            return false;  // given up: refused, and no late answer will be read
        }
        pollfd wait{gate_fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 1000)));
        if (ready < 0 && errno != EINTR) {
            close_gate();
            return std::nullopt;
        }
        if (ready <= 0) {
            continue;
        }
        char answer = 0;
        const ssize_t n = ::recv(gate_fd, &answer, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != 1) {
            close_gate();
            return std::nullopt;
        }
        return answer == 1;
    }
}

bool gate_allows(WebKitWebPage* page, const char* uri) {
    if (gate_path.empty()) {
        return true;  // no gate: the UI process decides in its own policy check
    }
    const std::string_view address(uri);
    if (address.empty() || address.size() > gate::GATE_MAX_ADDRESS) {
        return false;
    }
    const std::int64_t deadline = g_get_monotonic_time() + protocol::GATE_TIMEOUT_MS * 1000LL;
    const std::uint64_t page_id = webkit_web_page_get_id(page);
    // Blocking on purpose: the request must not leave before the answer, and nothing of the
    // page may run meanwhile. The web process's own loop is not turned, so nothing re-enters.
    // A connection the gate closed meanwhile is made once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (gate_fd < 0) {
            open_gate();
        }
        if (auto answer = ask_gate(page_id, address, deadline)) {
            return *answer;
        }
    }
    return false;
}

// Whether a request is the document request of the page's main frame. The engine marks a
// top-level navigation's request "Sec-Fetch-Dest: document" (a frame's is "iframe"), but only
// towards addresses it deems trustworthy; towards the others the request carries no such
// header, and the main frame's request is the one for the address the main frame is loading
// (after a redirect, the one answering for it).
bool is_main_frame_document(WebKitWebPage* page, WebKitURIRequest* request,
                            WebKitURIResponse* redirected) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (destination != nullptr) {
        return g_ascii_strcasecmp(destination, "document") == 0;
    }
    const char* loading = webkit_web_page_get_uri(page);
    const char* asked = redirected != nullptr ? webkit_uri_response_get_uri(redirected)
                                              : webkit_uri_request_get_uri(request);
    return loading != nullptr && asked != nullptr && std::strcmp(loading, asked) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
    if (!is_main_frame_document(page, request, redirected)) {
        return FALSE;
    }
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || gate_allows(page, uri)) {
        return FALSE;
    }
    // Cancelling the request outright would make the engine show an empty document in place of
    // the page; a request that fails keeps the page on show.
    webkit_uri_request_set_uri(request, protocol::REFUSED_URI);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
    auto* settings = const_cast<GVariant*>(data);
    if (settings != nullptr && g_variant_is_of_type(settings, G_VARIANT_TYPE("(sss)"))) {
        const char* path = nullptr;
        const char* token = nullptr;
        const char* origin = nullptr;
        g_variant_get(settings, "(&s&s&s)", &path, &token, &origin);
        gate_path = path;
        gate_token = token;
        app_origin = origin;
        open_gate();
    } else {
        // Without its settings this process cannot know whether a gate exists: every main
        // frame load is refused.
        gate_path.assign(1, '/');
    }
    // Kept for the life of the web process.
    WebKitScriptWorld* world = webkit_script_world_new_with_name(WORLD_NAME);
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_main_world_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
