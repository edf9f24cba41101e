// The web process side of the command bridge, loaded by WebKitGTK into every web process.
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
// A frame that posts a call to another window (a child frame to its parent) gets an error and
// nothing reaches the shell: a frame never speaks with another frame's address.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

constexpr const char* WORLD_NAME = "shell-bridge";

// The listener, run once per document in the isolated world. `send(text)` forwards a call,
// `refuse(source, text)` answers a call that came from another window.
constexpr const char* LISTENER = R"js(
(function (send, refuse) {
  window.addEventListener("message", function (event) {
    if (!event.isTrusted || typeof event.data !== "string") return;
    var call;
    try { call = JSON.parse(event.data); } catch (e) { return; }
    if (call === null || typeof call !== "object" || !("shell:invoke" in call)) return;
    var request = call["shell:invoke"];
    var id = request !== null && typeof request === "object" ? request.id : undefined;
    if (event.source !== window) {
      if (event.source) refuse(event.source, JSON.stringify({"shell:reply": {
        id: id, ok: false, error: "solo se aceptan órdenes de la propia página"}}));
      return;
    }
    send(JSON.stringify(request));
  });
})
)js";

constexpr const char* POST_TO_WINDOW = "(function (text) { window.postMessage(text, '*'); })";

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

// send(text): called from the isolated world of the frame in `link`.
void send_call(const char* text, gpointer data) {
    auto* link = static_cast<FrameLink*>(data);
    if (link->frame == nullptr || text == nullptr) {
        return;
    }
    const char* uri = webkit_frame_get_uri(link->frame);
    JSCContext* context = jsc_context_get_current();
    if (context == nullptr) {
        return;
    }
    if (!calling_frames.contains(link->frame_id)) {
        calling_frames.emplace(link->frame_id, JSC_CONTEXT(g_object_ref(context)));
        g_object_weak_ref(G_OBJECT(link->frame), forget_frame,
                          reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(link->frame_id)));
    }
    WebKitUserMessage* message = webkit_user_message_new(
        "shell:invoke", g_variant_new("(tss)", static_cast<guint64>(link->frame_id),
                                      uri != nullptr ? uri : "", text));
    auto* pending = new PendingCall{JSC_CONTEXT(g_object_ref(context))};
    webkit_web_page_send_message_to_view(link->page, message, nullptr, on_reply, pending);
}

// refuse(source, text): posts an error answer to the window that sent a foreign call.
void refuse_call(JSCValue* source, const char* text, gpointer) {
    if (source == nullptr || text == nullptr || !jsc_value_is_object(source)) {
        return;
    }
    JSCValue* result = jsc_value_object_invoke_method(source, "postMessage", G_TYPE_STRING, text,
                                                      G_TYPE_STRING, "*", G_TYPE_NONE);
    if (result != nullptr) {
        g_object_unref(result);
    }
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
            webkit_user_message_new("shell:forget",
                                    g_variant_new_uint64(static_cast<guint64>(frame_id))),
            nullptr, nullptr, nullptr);
    }

    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* link = new FrameLink{page, frame, frame_id};
    g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&link->frame));

    JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(send_call), link, free_link,
                                            G_TYPE_NONE, 1, G_TYPE_STRING);
    JSCValue* refuse =
        jsc_value_new_function(context, "refuse", G_CALLBACK(refuse_call), nullptr, nullptr,
                               G_TYPE_NONE, 2, JSC_TYPE_VALUE, G_TYPE_STRING);
    JSCValue* install = jsc_context_evaluate(context, LISTENER, -1);
    if (install != nullptr && jsc_value_is_function(install)) {
        JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, send, JSC_TYPE_VALUE,
                                                   refuse, G_TYPE_NONE);
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
    if (install != nullptr) {
        g_object_unref(install);
    }
    g_object_unref(send);
    g_object_unref(refuse);
    g_object_unref(context);
}

// Events from the shell: (frame id, message text), posted to that frame's document.
gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "shell:event") != 0) {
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

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    // Kept for the life of the web process.
    WebKitScriptWorld* world = webkit_script_world_new_with_name(WORLD_NAME);
    g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
