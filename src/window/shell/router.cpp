/*
 * Dispatches a page's call by the prefix of its name. A plugin command is checked for access
 * first, then for the path scope of the listed store commands, then offered to builtin(), and last
 * looked up among the registered plugins. Because builtin() comes before that lookup, a plugin
 * registered under a built-in name is not reached. Built-in commands are answered at once, while a
 * plugin command is moved together with its responder into a spawned task.
 */
#include "shell/router.hpp"

#include "logging/log.hpp"
#include "shell/permissions.hpp"

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::router";
constexpr std::string_view kPluginPrefix = "plugin:";
// The version of this window-shell layer, reported by its version command.
constexpr std::string_view kShellVersion = "1.0.0";

// Plugin commands whose argument names a file that the command's scope limits.
struct ScopedArgument {
    std::string_view command;
    std::string_view plugin;
    std::string_view argument;
};
constexpr ScopedArgument kScopedArguments[] = {
    {"plugin:store|load", "store", "path"},
    {"plugin:store|get_store", "store", "path"},
};

// The result points into the invocation's own payload, so it must not be used after inv is moved
// or gone. A payload that is not a JSON object reads like a missing key.
const Json* arg(const Invocation& inv, std::string_view key) {
    const Json* obj = std::get_if<Json>(&inv.payload);
    if (!obj || !obj->is_object()) return nullptr;
    auto it = obj->find(std::string(key));
    return it == obj->end() ? nullptr : &*it;
}

std::optional<std::uint32_t> u32_arg(const Invocation& inv, std::string_view key) {
    const Json* v = arg(inv, key);
    // Refuses negative numbers and fractions as well as text: neither -1 nor 1.0 is an unsigned
    // integer to the parser.
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    auto n = v->get<std::uint64_t>();
    // 4294967295 passes and 4294967296 does not; without this test the cast would turn the latter
    // into 0.
    if (n > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// The flag ok is what tells an empty string sent by the page from a key that is missing or not a
// string, since both return empty text.
std::string text_arg(const Invocation& inv, std::string_view key, bool& ok) {
    const Json* v = arg(inv, key);
    ok = v && v->is_string();
    return ok ? v->get<std::string>() : std::string();
}

} // namespace

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

InvokeRouter::InvokeRouter(AppHandle app, InvokeHandler handler, std::map<std::string, PluginCommand> plugin_commands)
    : app_(std::move(app)), handler_(std::move(handler)), plugin_commands_(std::move(plugin_commands)) {}

void InvokeRouter::route(Invocation inv) const {
    // compare() stops at the end of the command, so a name shorter than the prefix just counts as
    // different.
    if (inv.command.compare(0, kPluginPrefix.size(), kPluginPrefix) == 0) {
        route_plugin(std::move(inv));
        return;
    }
    // The program's own commands carry no permissions and are not checked.
    if (handler_ && handler_(app_, inv)) return;
    // Also reached when no dispatcher is set. The dispatcher only borrowed inv, so the responder
    // is still here to be settled.
    inv.responder.reject(not_found_text(inv.command));
}

void InvokeRouter::route_plugin(Invocation inv) const {
    const auto& access = app_.context().access;
    // The grants are kept for later: the scope check below reads them, and a plugin command
    // receives them in its call.
    auto grants = check_access(access, inv.command, inv.caller);
    if (!grants) {
        log::debug(kTarget, "shell command refused", {{"command", inv.command}, {"window", inv.caller.window}});
        inv.responder.reject(acl_refusal(inv.command));
        return;
    }
    // This runs before any command does its work. An empty string counts as present and goes on to
    // the scope check; a command outside the table skips the loop body.
    for (const auto& s : kScopedArguments) {
        if (inv.command != s.command) continue;
        bool ok = false;
        std::string value = text_arg(inv, s.argument, ok);
        if (!ok) {
            inv.responder.reject("missing required key " + std::string(s.argument));
            return;
        }
        if (!scope_allows(access, s.plugin, *grants, s.argument, value, true)) {
            inv.responder.reject("forbidden path: " + value);
            return;
        }
    }
    if (builtin(inv)) return;
    auto it = plugin_commands_.find(inv.command);
    if (it == plugin_commands_.end()) {
        inv.responder.reject(not_found_text(inv.command));
        return;
    }
    PluginCall call{app_, std::move(inv), std::move(*grants), {}};
    // Copied out of the map, so the task owns its function and does not depend on the router
    // staying alive.
    PluginCommand fn = it->second;
    app_.spawn_command([fn = std::move(fn), call = std::move(call)](const rt::CancellationToken& token) mutable {
        // The token exists only once the task runs, so it replaces the empty one the call was
        // built with. Storing it and moving the call away are why the lambda is mutable.
        call.token = token;
        fn(std::move(call));
    });
}

// The shell's own small commands, answered on the delivering thread.
bool InvokeRouter::builtin(Invocation& inv) const {
    const std::string& c = inv.command;
    const auto& r = inv.responder;
    if (c == "plugin:event|listen") {
        bool ok = false;
        std::string event = text_arg(inv, "event", ok);
        auto handler = u32_arg(inv, "handler");
        if (!ok || !handler) {
            r.reject("invalid args for command plugin:event|listen: expected `event` and `handler`");
            return true;
        }
        auto id = app_.events().listen_page(inv.caller.window, event, *handler);
        if (!id) {
            r.reject(id.error().text());
        } else {
            r.resolve(*id);
        }
        return true;
    }
    if (c == "plugin:event|unlisten") {
        bool ok = false;
        std::string event = text_arg(inv, "event", ok);
        auto id = u32_arg(inv, "eventId");
        if (!ok || !id) {
            r.reject("invalid args for command plugin:event|unlisten: expected `event` and `eventId`");
            return true;
        }
        // No outcome is read from this call, so the page gets null whatever it finds.
        app_.events().unlisten_page(inv.caller.window, event, *id);
        r.resolve(nullptr);
        return true;
    }
    if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
        bool ok = false;
        std::string event = text_arg(inv, "event", ok);
        if (!ok) {
            r.reject("invalid args for command " + c + ": expected `event`");
            return true;
        }
        const Json* payload = arg(inv, "payload");
        const Json value = payload ? *payload : Json(nullptr);
        Status st = ok_status();
        // What a page sends reaches the pages only: the program's listeners
        // would take it for the program's own event.
        auto& events = app_.events();
        if (c == "plugin:event|emit") {
            st = events.emit_from_page(nullptr, event, value);
        } else {
            const Json* target = arg(inv, "target");
            // {"label":"main"} and the plain string "main" both give "main". Other forms, such as
            // {"label":5}, leave the label empty, and the call below then passes a null target, as
            // a plain emit does.
            std::string label;
            if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
                label = (*target)["label"].get<std::string>();
            } else if (target && target->is_string()) {
                label = target->get<std::string>();
            }
            st = events.emit_from_page(label.empty() ? nullptr : &label, event, value);
        }
        if (!st) {
            r.reject(st.error().text());
        } else {
            r.resolve(nullptr);
        }
        return true;
    }
    if (c == "plugin:resources|close") {
        auto rid = u32_arg(inv, "rid");
        if (!rid) {
            r.reject("invalid args for command plugin:resources|close: expected `rid`");
            return true;
        }
        if (!app_.resources().close(*rid)) {
            r.reject("resource id " + std::to_string(*rid) + " is invalid");
        } else {
            r.resolve(nullptr);
        }
        return true;
    }
    const auto& ctx = app_.context();
    if (c == "plugin:app|version") {
        r.resolve(ctx.version);
        return true;
    }
    if (c == "plugin:app|name") {
        r.resolve(ctx.package.name);
        return true;
    }
    if (c == "plugin:app|identifier") {
        r.resolve(ctx.identifier);
        return true;
    }
    if (c == command_key("core:app", kShellVersionCommand)) {
        r.resolve(kShellVersion);
        return true;
    }
    return false;
}

} // namespace veldana::shell
