/*
 * Decides which commands a page may call and which paths or URLs they may touch. resolve_access
 * flattens a capability once into tables of grants keyed by command, with scopes stored apart
 * under numeric ids. For a call, check_access picks the grants that fit the caller, and
 * scope_allows then tests a value against the scopes of those grants plus the plugin's global
 * scope. In both checks a matching denial beats any allowance.
 */
#include "shell/access.hpp"

#include "logging/log.hpp"

#include <algorithm>

namespace veldana::shell {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::access";

// "core:window" becomes "window", other names stay as they are. Global scopes are keyed by this
// short form, so scope_allows must be given it too.
std::string plugin_of(std::string_view manifest) {
    if (manifest.substr(0, 5) == "core:") manifest.remove_prefix(5);
    return std::string(manifest);
}

// Equality includes the scope id, so a command reached through two permissions with different
// scopes keeps both grants.
void add_grant(std::vector<CommandGrant>& grants, const CommandGrant& g) {
    if (std::find(grants.begin(), grants.end(), g) == grants.end()) grants.push_back(g);
}

} // namespace

Capability main_capability() {
    Capability c;
    // With no webview labels listed, grants match by window label alone, so any window not
    // labelled "main" gets nothing from this capability.
    c.windows = {"main"};
    c.local = true;
    c.permissions = {
        {"core:default", std::nullopt},
        {"dialog:default", std::nullopt},
        {"fs:default", std::nullopt},
        {"opener:default", std::nullopt},
        {"process:default", std::nullopt},
        // The store's default set would let the page load and rewrite any store
        // file, the session store "auth.json" among them, and so sign itself in
        // as any user. The page only keeps its update snooze in "updater.json".
        {"store:allow-load", std::vector<ScopeValue>{Json{{"path", "updater.json"}}}},
        {"store:allow-get", std::nullopt},
        {"store:allow-set", std::nullopt},
        {"store:allow-save", std::nullopt},
        {"updater:default", std::nullopt},
    };
    return c;
}

ResolvedAccess resolve_access(const ManifestTable& catalogue, const Capability& capability) {
    ResolvedAccess out;
    std::uint64_t next_scope = 1;
    for (const auto& entry : capability.permissions) {
        auto reached = expand_reference(catalogue, entry.reference);
        if (!reached) {
            log::error(kTarget, "capability names an unknown permission", {{"reference", entry.reference}});
            continue;
        }
        for (const auto& [manifest, perm] : *reached) {
            // A permission without commands carries only scope entries, and these widen or narrow
            // the whole plugin instead of a single grant.
            const bool has_commands = !perm->allowed_commands.empty() || !perm->denied_commands.empty();
            if (!has_commands) {
                auto& scope = out.global_scopes[plugin_of(manifest)];
                if (perm->allowed_scope) {
                    scope.allowed.insert(scope.allowed.end(), perm->allowed_scope->begin(), perm->allowed_scope->end());
                }
                if (perm->denied_scope) {
                    scope.denied.insert(scope.denied.end(), perm->denied_scope->begin(), perm->denied_scope->end());
                }
                continue;
            }
            CommandGrant grant;
            grant.local = capability.local;
            grant.windows = capability.windows;
            grant.webviews = capability.webviews;
            PluginScope scope;
            if (perm->allowed_scope) scope.allowed = *perm->allowed_scope;
            if (perm->denied_scope) scope.denied = *perm->denied_scope;
            // The capability's own entries join those of the permission: "store:allow-load" gains
            // {"path": "updater.json"} here, and the load grant then points to a scope holding it.
            if (entry.allow) scope.allowed.insert(scope.allowed.end(), entry.allow->begin(), entry.allow->end());
            // A grant without entries keeps no scope id, and scope_allows skips it when it gathers
            // scopes. One id serves every command of the permission.
            if (!scope.allowed.empty() || !scope.denied.empty()) {
                grant.scope_id = next_scope;
                out.command_scopes.emplace(next_scope++, std::move(scope));
            }
            for (const auto& c : perm->allowed_commands)
                add_grant(out.allowed_commands[command_key(manifest, c)], grant);
            for (const auto& c : perm->denied_commands) add_grant(out.denied_commands[command_key(manifest, c)], grant);
        }
    }
    out.has_own_command_manifest = catalogue.count("__app__") > 0;
    return out;
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

namespace {

// The origin must agree first, and a remote grant must also match the caller's URL. After that one
// matching webview or window label is enough; a grant with both lists empty matches nobody.
bool grant_matches(const CommandGrant& g, const Caller& caller) {
    if (g.local != caller.origin.local) return false;
    if (!g.local && !glob_match(g.remote_url, caller.origin.url)) return false;
    for (const auto& w : g.webviews) {
        if (glob_match(w, caller.webview)) return true;
    }
    for (const auto& w : g.windows) {
        if (glob_match(w, caller.window)) return true;
    }
    return false;
}

} // namespace

std::optional<std::vector<CommandGrant>> check_access(const ResolvedAccess& access, std::string_view command,
                                                      const Caller& caller) {
    std::string key(command);
    // Denials are looked up first, so one that fits the caller refuses the command whatever the
    // allowed table says.
    if (auto d = access.denied_commands.find(key); d != access.denied_commands.end()) {
        for (const auto& g : d->second) {
            if (grant_matches(g, caller)) return std::nullopt;
        }
    }
    auto it = access.allowed_commands.find(key);
    if (it == access.allowed_commands.end()) return std::nullopt;
    // All fitting grants are returned, not just the first, because each may carry a different
    // scope for scope_allows to consult.
    std::vector<CommandGrant> kept;
    for (const auto& g : it->second) {
        if (grant_matches(g, caller)) kept.push_back(g);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

bool glob_match(std::string_view p, std::string_view t, bool literal_separator) {
    // Iterative matcher with back-tracking to the last star.
    std::size_t pi = 0, ti = 0;
    // star_p is the pattern position after the last star, star_t the first text character that
    // star has not yet swallowed. For "a*c" on "abcbc" the star first takes "b", and "c" matches
    // at index 2; text remains, so the star grows to "bcb" and the final "c" matches.
    std::size_t star_p = std::string_view::npos, star_t = 0;
    bool star_deep = false;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            const bool doubled = pi + 1 < p.size() && p[pi + 1] == '*';
            star_deep = doubled || !literal_separator;
            pi += doubled ? 2 : 1;
            star_p = pi;
            star_t = ti;
            continue;
        }
        if (pi < p.size() && (p[pi] == '?' ? (!literal_separator || t[ti] != '/') : p[pi] == t[ti])) {
            ++pi;
            ++ti;
            continue;
        }
        // On a mismatch the last star takes one more character, if it may, and matching resumes
        // right after it.
        if (star_p != std::string_view::npos && (star_deep || t[star_t] != '/')) {
            pi = star_p;
            ti = ++star_t;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so only leftover stars are tolerated: "ab*" matches "ab", "ab?" does
    // not.
    return pi == p.size();
}

namespace {

// Entries that are not objects, or hold no string under this field, match nothing. Only "path"
// patterns treat "/" as a boundary; in a "url" pattern a single star crosses it.
bool entries_match(const std::vector<ScopeValue>& entries, std::string_view field, std::string_view value) {
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto it = e.find(std::string(field));
        if (it != e.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), value, field == "path"))
            return true;
    }
    return false;
}

} // namespace

bool scope_allows(const ResolvedAccess& access, std::string_view plugin, const std::vector<CommandGrant>& grants,
                  std::string_view field, std::string_view value, bool when_unscoped) {
    std::vector<const PluginScope*> scopes;
    for (const auto& g : grants) {
        if (!g.scope_id) continue;
        if (auto it = access.command_scopes.find(*g.scope_id); it != access.command_scopes.end()) {
            scopes.push_back(&it->second);
        }
    }
    if (auto it = access.global_scopes.find(std::string(plugin)); it != access.global_scopes.end()) {
        scopes.push_back(&it->second);
    }
    bool any_allowed = false;
    bool scoped = false;
    for (const auto* s : scopes) {
        // Returns at once, even if an earlier scope already allowed the value.
        if (entries_match(s->denied, field, value)) return false;
        if (!s->allowed.empty() || !s->denied.empty()) scoped = true;
        if (entries_match(s->allowed, field, value)) any_allowed = true;
    }
    if (any_allowed) return true;
    return scoped ? false : when_unscoped;
}

} // namespace veldana::shell
