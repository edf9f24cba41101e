// The command bridge: access check first, then the command.

#include "bridge.hpp"

#include <algorithm>

namespace shell {
namespace {

using json = nlohmann::json;
using Reply = std::expected<json, std::string>;

// Turns a page's JSON call into work on the host and a JSON reply. The text is checked for size,
// nesting and shape, then the caller's right to the command is checked, and only then is the
// command split at its colon and passed to its group. Group functions read their arguments through
// small checking helpers, ask the host, and give back a value or an error text, which becomes the
// reply. Event listeners are the state kept between calls; a lock guards them, and each belongs to
// a window and a frame.
std::expected<std::string, std::string> string_arg(const json& args, const char* key) {
    // The order matters: contains() must come before the const operator[], which must not be used
    // with a key that is absent.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
        return std::unexpected(std::string("falta el argumento de texto \"") + key + "\"");
    }
    return args[key].get<std::string>();
}

// Integers pass as well and become doubles, so 3 is read as 3.0; the text "3" is refused.
std::expected<double, std::string> number_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number()) {
        return std::unexpected(std::string("falta el argumento numérico \"") + key + "\"");
    }
    return args[key].get<double>();
}

// There is no conversion: 1 and "true" are both refused.
std::expected<bool, std::string> bool_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_boolean()) {
        return std::unexpected(std::string("falta el argumento lógico \"") + key + "\"");
    }
    return args[key].get<bool>();
}

// Both values are read first, and when both are missing the error names the width.
std::expected<LogicalSize, std::string> size_arg(const json& args) {
    auto width = number_arg(args, "width");
    auto height = number_arg(args, "height");
    if (!width) {
        return std::unexpected(width.error());
    }
    if (!height) {
        return std::unexpected(height.error());
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers:
    // 800 by 0 fails, 800 by 0.5 passes.
    if (!(*width > 0) || !(*height > 0)) {
        return std::unexpected("el tamaño debe ser positivo");
    }
    return LogicalSize{*width, *height};
}

// The JSON library reads a braced list of pairs that each start with a text as an object, not as
// an array; the other builders here rely on the same rule.
json size_json(std::uint32_t width, std::uint32_t height) {
    return {{"width", width}, {"height", height}};
}

json position_json(std::int32_t x, std::int32_t y) {
    return {{"x", x}, {"y", y}};
}

json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", position_json(m.x, m.y)},
            {"size", size_json(m.width, m.height)},
            {"work_area",
             {{"position", position_json(m.work_x, m.work_y)},
              {"size", size_json(m.work_width, m.work_height)}}},
            {"scale_factor", m.scale_factor}};
}

// Keeps three outcomes apart: a failed query is an error, no monitor is a successful null, and a
// monitor is its object.
Reply optional_monitor_json(const std::expected<std::optional<Monitor>, std::string>& m) {
    if (!m) {
        return std::unexpected(m.error());
    }
    // The first star opens the expected, the second the optional; both are known to hold a value
    // here.
    return m->has_value() ? monitor_json(**m) : json(nullptr);
}

// Gives commands without a result a successful null, so their reply still carries a value.
Reply done(const std::expected<void, std::string>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return json(nullptr);
}

// Runs `f` on the value when there is one and otherwise passes the error on, so `f` need not deal
// with failure. What `f` returns must convert to Reply.
template <class T, class F>
Reply map(const std::expected<T, std::string>& value, F&& f) {
    if (!value) {
        return std::unexpected(value.error());
    }
    return f(*value);
}

// Tries the plain actions first, then the monitor queries, then the setters with arguments, and
// last the reads of the window's state. `label` is the calling window's own, so no argument can
// pick another window.
Reply window_command(CommandHost& host, std::string_view label, std::string_view name,
                     const json& args) {
    // These actions take no arguments, and any that are sent are ignored. A new one needs just a
    // row here and its WindowAction.
    static constexpr std::pair<std::string_view, WindowAction> ACTIONS[] = {
        {"toggle_maximize", WindowAction::ToggleMaximize},
        {"maximize", WindowAction::Maximize},
        {"unmaximize", WindowAction::Unmaximize},
        {"minimize", WindowAction::Minimize},
        {"show", WindowAction::Show},
        {"hide", WindowAction::Hide},
        {"close", WindowAction::Close},
        {"set_focus", WindowAction::Focus},
    };
    for (const auto& [action_name, action] : ACTIONS) {
        if (name == action_name) {
            return done(host.window_action(label, action));
        }
    }
    if (name == "current_monitor") {
        return optional_monitor_json(host.current_monitor(label));
    }
    if (name == "primary_monitor") {
        return optional_monitor_json(host.primary_monitor());
    }
    if (name == "available_monitors") {
        return map(host.monitors(), [](const std::vector<Monitor>& all) {
            json list = json::array();
            for (const Monitor& m : all) {
                list.push_back(monitor_json(m));
            }
            return Reply(list);
        });
    }
    if (name == "set_title") {
        auto title = string_arg(args, "title");
        return title ? done(host.set_title(label, *title)) : std::unexpected(title.error());
    }
    if (name == "set_size" || name == "set_min_size") {
        auto size = size_arg(args);
        if (!size) {
            return std::unexpected(size.error());
        }
        // Both commands share the check for a positive size; the name then decides which of the
        // two limits or sizes is set.
        return done(name == "set_size" ? host.set_size(label, *size)
                                       : host.set_min_size(label, *size));
    }
    if (name == "set_position") {
        auto x = number_arg(args, "x");
        auto y = number_arg(args, "y");
        if (!x || !y) {
            return std::unexpected(!x ? x.error() : y.error());
        }
        // Unlike sizes, positions may be zero or negative.
        return done(host.set_position(label, *x, *y));
    }
    if (name == "set_resizable" || name == "set_fullscreen") {
        auto on = bool_arg(args, "value");
        if (!on) {
            return std::unexpected(on.error());
        }
        return done(name == "set_resizable" ? host.set_resizable(label, *on)
                                            : host.set_fullscreen(label, *on));
    }

    // The rest read the window's state.
    return map(host.window_info(label), [&](const WindowInfo& w) -> Reply {
        // The window's state is fetched before the name is looked at. When that fails, even an
        // unknown command reports the host's error instead of the one at the end.
        if (name == "title")
            return json(w.title);
        if (name == "inner_size")
            return size_json(w.inner_width, w.inner_height);
        if (name == "outer_size")
            return size_json(w.outer_width, w.outer_height);
        if (name == "inner_position")
            return position_json(w.inner_x, w.inner_y);
        if (name == "outer_position")
            return position_json(w.outer_x, w.outer_y);
        if (name == "scale_factor")
            return json(w.scale_factor);
        if (name == "is_maximized")
            return json(w.maximized);
        if (name == "is_minimized")
            return json(w.minimized);
        if (name == "is_fullscreen")
            return json(w.fullscreen);
        if (name == "is_focused")
            return json(w.focused);
        if (name == "is_visible")
            return json(w.visible);
        if (name == "is_decorated")
            return json(w.decorated);
        if (name == "is_resizable")
            return json(w.resizable);
        return std::unexpected("orden de ventana desconocida: " + std::string(name));
    });
}

// Follows the pattern of window_command: actions and setters first, then reads from a single
// snapshot of the web view, with unknown names refused last.
Reply webview_command(CommandHost& host, std::string_view label, std::string_view name,
                      const json& args) {
    if (name == "toggle_devtools") {
        return done(host.window_action(label, WindowAction::ToggleDevtools));
    }
    if (name == "reload") {
        return done(host.window_action(label, WindowAction::Reload));
    }
    if (name == "set_zoom") {
        auto zoom = number_arg(args, "value");
        // The first test guards the second: `*zoom` may be read only when the argument was
        // present. The message then tells a missing number from one that is not positive.
        if (!zoom || !(*zoom > 0)) {
            return std::unexpected(zoom ? "el zoom debe ser positivo" : zoom.error());
        }
        return done(host.set_zoom(label, *zoom));
    }
    if (name == "navigate") {
        auto text = string_arg(args, "url");
        if (!text) {
            return std::unexpected(text.error());
        }
        // The text is parsed here, so the host receives a parsed address and a malformed one never
        // reaches it.
        auto target = url::parse(*text);
        if (!target) {
            return std::unexpected("dirección no válida: " + target.error().message);
        }
        return done(host.navigate(label, *target));
    }
    return map(host.webview_info(label), [&](const WebviewInfo& v) -> Reply {
        if (name == "title")
            return json(v.title);
        if (name == "url")
            return json(v.url);
        if (name == "size")
            return size_json(v.width, v.height);
        if (name == "position")
            return position_json(v.x, v.y);
        return std::unexpected("orden de vista web desconocida: " + std::string(name));
    });
}

// Apart from the directory lookup, these commands work on the text of the path alone and do not
// ask whether the file exists.
Reply path_command(CommandHost& host, std::string_view identifier, std::string_view name,
                   const json& args) {
    if (name == "resolve_directory") {
        auto which = string_arg(args, "directory");
        if (!which) {
            return std::unexpected(which.error());
        }
        return map(standard_directory(*which, identifier, host),
                   [](const std::filesystem::path& p) { return Reply(p.string()); });
    }
    if (name == "join") {
        if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array()) {
            return std::unexpected("falta la lista \"paths\"");
        }
        std::filesystem::path joined;
        for (const json& part : args["paths"]) {
            if (!part.is_string()) {
                return std::unexpected("\"paths\" solo admite textos");
            }
            // An absolute part replaces what was joined before it: on Linux "a" then "/b" gives
            // "/b". An empty list gives an empty text.
            joined /= part.get<std::string>();
        }
        // Normalising is done on the text, without following links: "/a" joined with "../b"
        // becomes "/a/../b" and then "/b".
        return json(joined.lexically_normal().string());
    }
    // The remaining commands all need "path", so it is read before the name is known to be valid.
    auto text = string_arg(args, "path");
    if (!text) {
        return std::unexpected(text.error());
    }
    const std::filesystem::path path(*text);
    if (name == "dirname")
        return json(path.parent_path().string());
    if (name == "basename")
        return json(path.filename().string());
    if (name == "extname") {
        const std::string ext = path.extension().string();
        // The dot is dropped: "a.tar.gz" gives "gz". A name such as ".profile" has no extension
        // and gives an empty text, on which substr(1) would throw.
        return json(ext.empty() ? ext : ext.substr(1));
    }
    if (name == "is_absolute")
        return json(path.is_absolute());
    return std::unexpected("orden de rutas desconocida: " + std::string(name));
}

}  // namespace

// Compares against ASCII ranges, so the result does not depend on the locale. "page:ready/1"
// passes; an empty name, "a b" and "a.b" do not.
bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Listening twice to the same event makes two entries with different ids, and each gets its own
// message. The id is taken under the lock so that two threads cannot receive the same one.
std::uint64_t EventListeners::listen(std::string_view window_label, std::uint64_t frame_id,
                                     std::string_view event) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    listeners_.push_back({id, std::string(window_label), frame_id, std::string(event)});
    return id;
}

// Id, window and frame must all match, so a frame cannot remove another's listener by sending its
// id. Returns false when nothing matched, as on a second call with the same id.
bool EventListeners::unlisten(std::string_view window_label, std::uint64_t frame_id,
                              std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(listeners_, [&](const Listener& l) {
               return l.id == id && l.window_label == window_label && l.frame_id == frame_id;
           }) > 0;
}

// Drops every listener of the frame at once, whatever its event; a frame with none is no error.
void EventListeners::forget_frame(std::string_view window_label, std::uint64_t frame_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.window_label == window_label && l.frame_id == frame_id;
    });
}

// Returns copies, so the lock is released before the caller delivers anything and the list may
// change during delivery. A listener removed after the copy was taken can therefore still be sent
// that event. Without a target, listeners in all windows match.
std::vector<EventListeners::Listener> EventListeners::listeners_of(
    std::string_view event, std::optional<std::string_view> target_label) const {
    std::lock_guard lock(mutex_);
    std::vector<Listener> found;
    for (const Listener& l : listeners_) {
        if (l.event == event && (!target_label || l.window_label == *target_label)) {
            found.push_back(l);
        }
    }
    return found;
}

json event_message(std::uint64_t listener_id, std::string_view event, const json& payload) {
    return {{"listener", listener_id}, {"event", event}, {"payload", payload}};
}

// The whole command text, group included, is checked against the grants together with the caller's
// window and page address. A refusal returns before run(), so a denied command has no effect.
// Calls to run() must stay behind this check.
std::expected<json, std::string> CommandBridge::invoke(const CallerFrame& caller,
                                                       std::string_view command, const json& args) {
    if (auto allowed = check_command_access(
            config_.command_grants, command,
            Caller{.window_label = caller.window_label, .page_url = caller.page_url});
        !allowed) {
        return std::unexpected(allowed.error());
    }
    return run(caller, command, args);
}

namespace {

// Whether arrays and objects nest deeper than `limit` in a JSON text, read without parsing it.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
    // Counts open brackets outside texts. With a limit of 1, {"a":[1]} reaches depth 2 at the "["
    // and is too deep, while {"a":"[["} stays at 1.
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

json refused_reply(const json& id, std::string error) {
    return {{"id", id}, {"ok", false}, {"error", std::move(error)}};
}

}  // namespace

// Answers every call with an object that holds the id, "ok", and either "value" or "error". The
// cheap checks come first: size, then nesting, then parsing, then the shape of the members. Until
// the text is parsed the id is unknown, so the early refusals carry null.
json CommandBridge::handle_call(const CallerFrame& caller, std::string_view text) {
    if (text.size() > MAX_CALL_BYTES) {
        return refused_reply(nullptr, "llamada demasiado grande");
    }
    if (nested_deeper_than(text, MAX_CALL_DEPTH)) {
        return refused_reply(nullptr, "llamada mal formada");
    }
    // With exceptions turned off, bad syntax yields a discarded value. That is not an object, so
    // the next test catches it along with valid JSON of another kind, such as a bare array.
    const json call = json::parse(text, nullptr, false);
    if (!call.is_object()) {
        return refused_reply(nullptr, "llamada mal formada");
    }
    const auto id = call.find("id");
    // An absent id is allowed and comes back as null. One that is present must be a number or a
    // text; {"id":[1]} is refused, and its reply has a null id.
    const bool id_ok = id == call.end() || id->is_number() || id->is_string();
    // The reply carries the call's id back; it is read only once the call is answered.
    auto echoed = [&] { return id_ok && id != call.end() ? *id : json(); };
    const auto cmd = call.find("cmd");
    const auto args = call.find("args");
    // "args" may be left out, but when present it must be an object: even null is refused.
    if (!id_ok || cmd == call.end() || !cmd->is_string() ||
        (args != call.end() && !args->is_object())) {
        return refused_reply(echoed(), "llamada mal formada");
    }
    // Stands in for absent arguments, so the commands reached from here receive an object in
    // either case.
    static const json NO_ARGS = json::object();
    auto result =
        invoke(caller, cmd->get_ref<const std::string&>(), args != call.end() ? *args : NO_ARGS);
    json reply = {{"id", echoed()}, {"ok", result.has_value()}};
    if (result) {
        reply["value"] = std::move(*result);
    } else {
        reply["error"] = std::move(result.error());
    }
    return reply;
}

// Reached through invoke() once access is granted. Each group answers by itself; a group or an
// "app" name that matches nothing falls through to the error at the end.
std::expected<json, std::string> CommandBridge::run(const CallerFrame& caller,
                                                    std::string_view command, const json& args) {
    const auto colon = command.find(':');
    const std::string_view group = command.substr(0, colon);
    // Splits at the first colon: "window:set_title" gives "window" and "set_title". Without a
    // colon, npos + 1 wraps to 0, so group and name are both the whole text.
    const std::string_view name = command.substr(colon + 1);

    if (group == "app") {
        if (name == "name")
            return json(config_.identity.name);
        if (name == "version")
            return json(config_.version_text);
        if (name == "identifier")
            return json(config_.identifier);
        if (name == "show" || name == "hide") {
            name == "show" ? host_.show_app() : host_.hide_app();
            return json(nullptr);
        }
        if (name == "exit") {
            const json code = args.is_object() ? args.value("code", json(0)) : json(0);
            // An integer code is passed on; a missing code, a fraction or a text ends the
            // application with 0.
            host_.exit_app(code.is_number_integer() ? code.get<int>() : 0);
            return json(nullptr);
        }
    } else if (group == "event") {
        if (name == "unlisten") {
            // The parser stores whole numbers from zero up as unsigned, so 7 is accepted while -1
            // and 7.0 are refused.
            if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned()) {
                return std::unexpected("falta el argumento \"id\"");
            }
            return json(listeners_.unlisten(caller.window_label, caller.frame_id,
                                            args["id"].get<std::uint64_t>()));
        }
        auto event = string_arg(args, "event");
        if (!event) {
            return std::unexpected(event.error());
        }
        // Checked before both listening and sending, so an invalid name is neither stored nor
        // delivered.
        if (!is_valid_event_name(*event)) {
            return std::unexpected("nombre de evento no válido: " + *event);
        }
        if (name == "listen") {
            return json(listeners_.listen(caller.window_label, caller.frame_id, *event));
        }
        // Owns its text, because `label` is gone when the block ends and listeners_of() takes a
        // view of it.
        std::optional<std::string> target;
        if (name == "emit_to") {
            auto label = string_arg(args, "target");
            if (!label) {
                return std::unexpected(label.error());
            }
            target = *label;
        }
        // The payload may be any JSON value; null stands for a missing one.
        const json payload = args.is_object() ? args.value("payload", json(nullptr)) : json();
        // Each matching listener gets a message with its own id, so a frame that listens twice
        // gets two. The sender's own listeners are not left out, and no listener at all still
        // counts as success.
        for (const auto& l : listeners_.listeners_of(*event, target)) {
            host_.deliver_event(l.window_label, l.frame_id, event_message(l.id, *event, payload));
        }
        return json(nullptr);
    } else if (group == "window") {
        return window_command(host_, caller.window_label, name, args);
    } else if (group == "webview") {
        return webview_command(host_, caller.window_label, name, args);
    } else if (group == "path") {
        return path_command(host_, config_.identifier, name, args);
    }
    // Image, menu, resource and tray commands have no implementation in this shell yet.
    return std::unexpected("orden no disponible en este shell: " + std::string(command));
}

}  // namespace shell
