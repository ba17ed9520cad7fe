/*
 * Builds the constant catalogue of permissions, one manifest per command group, and resolves a
 * textual reference such as "fs:default" to the permissions it stands for. Each group starts from
 * an allow/deny pair per command, then gains a default set and, for some groups, extra permissions
 * that carry scope entries or several commands. Sets name their members as strings, so nothing is
 * checked while building; a misspelt member only shows up when expand_reference walks the set and
 * returns nothing. The expansion is a depth-first walk that can cross from one manifest into
 * another and yields each permission once.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <set>

namespace veldana::shell {

namespace {

using Names = std::vector<std::string>;

// Commands are spelt with underscores and identifiers with dashes: "read_text_file" becomes
// "read-text-file", giving "allow-read-text-file". Every identifier derived from a command must
// pass through here, or set members will not match the permissions.
std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

void add_permission(PermissionManifest& m, Permission p) {
    // The key is copied out first, so it does not depend on whether emplace builds the key or the
    // moved-from permission first. emplace keeps an existing entry, so adding an identifier twice
    // leaves the first one in place; use operator[] to alter one.
    std::string id = p.identifier;
    m.permissions.emplace(std::move(id), std::move(p));
}

// The allow/deny pair of every command of a group.
PermissionManifest with_pairs(const Names& commands) {
    PermissionManifest m;
    for (const auto& c : commands) {
        // The command keeps its underscores inside the permission; only the identifier is dashed.
        // For "emit_to" this gives "allow-emit-to", which allows "emit_to", and "deny-emit-to",
        // which denies it.
        add_permission(m, Permission{"allow-" + dashed(c), {c}, {}, std::nullopt, std::nullopt});
        add_permission(m, Permission{"deny-" + dashed(c), {}, {c}, std::nullopt, std::nullopt});
    }
    return m;
}

// Members are identifiers of permissions or sets, not command names. One without a colon is looked
// up in this same manifest; one with a colon names another manifest.
void set_default(PermissionManifest& m, Names members) {
    m.default_set = PermissionSet{"default", "", std::move(members)};
}

// Turns command names into the identifiers that with_pairs gave their allow halves, so a default
// set can be listed by command. The order is kept and becomes the order of the expansion.
Names allow_all(const Names& commands) {
    Names out;
    for (const auto& c : commands) out.push_back("allow-" + dashed(c));
    return out;
}

Json path_entry(std::string pattern) {
    Json v = Json::object();
    v["path"] = std::move(pattern);
    return v;
}

Json url_entry(std::string pattern) {
    Json v = Json::object();
    v["url"] = std::move(pattern);
    return v;
}

PermissionManifest fs_manifest() {
    const Names commands = {"copy_file",
                            "create",
                            "exists",
                            "fstat",
                            "ftruncate",
                            "lstat",
                            "mkdir",
                            "open",
                            "read",
                            "read_dir",
                            "read_file",
                            "read_text_file",
                            "read_text_file_lines",
                            "read_text_file_lines_next",
                            "remove",
                            "rename",
                            "seek",
                            "size",
                            "stat",
                            "truncate",
                            "unwatch",
                            "watch",
                            "write",
                            "write_file",
                            "write_text_file"};
    PermissionManifest m = with_pairs(commands);
    // These two pairs already exist, so operator[] finds them and only their allowed commands are
    // widened: reading lines also needs the call that fetches the next line, and writing a file
    // also needs open and write. The deny halves still name a single command.
    m.permissions["allow-read-text-file-lines"].allowed_commands = {"read_text_file_lines",
                                                                    "read_text_file_lines_next"};
    m.permissions["allow-write-file"].allowed_commands = {"write_file", "open", "write"};

    // Permissions that allow several commands at once, without any path scope of their own. The
    // allow-<dir>-... sets below join the read, write and meta ones with a scope permission.
    const std::vector<std::pair<std::string, Names>> grouped = {
        {"read-all",
         {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
        {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
        {"read-files",
         {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
          "stat", "lstat", "fstat", "exists"}},
        {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
        {"write-all",
         {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
          "write_text_file"}},
        {"write-files",
         {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
          "write_text_file"}},
        {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
        {"read-app-specific-dirs-recursive",
         {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
          "scope-app-recursive"}},
    };
    for (const auto& [id, cmds] : grouped) add_permission(m, Permission{id, cmds, {}, std::nullopt, std::nullopt});
    // These carry neither commands nor scope entries, but they must exist: the deny-default set
    // names two of them, and an unknown member would make the expansion of "fs:default" fail as a
    // whole.
    for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
        add_permission(m, Permission{id, {}, {}, std::nullopt, std::nullopt});
    }

    const Names dirs = {"appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
                        "cache",    "config",    "data",    "desktop",      "document", "download",
                        "exe",      "font",      "home",    "localdata",    "log",      "picture",
                        "public",   "resource",  "runtime", "temp",         "template", "video"};
    // Gives the path variable of a directory name: "appconfig" becomes "$APPCONFIG", and the
    // dollar sign passes through unchanged. The unsigned char parameter matters because toupper is
    // undefined for negative values.
    auto variable = [](const std::string& d) {
        std::string v = "$" + d;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
        return v;
    };
    auto scope_perms = [&](const std::string& d, const Names& vars) {
        std::vector<ScopeValue> plain, index, recursive;
        for (const auto& v : vars) {
            plain.push_back(path_entry(v));
            plain.push_back(path_entry(v + "/*"));
            index.push_back(path_entry(v));
            recursive.push_back(path_entry(v));
            recursive.push_back(path_entry(v + "/**"));
        }
        add_permission(m, Permission{"scope-" + d, {}, {}, plain, std::nullopt});
        add_permission(m, Permission{"scope-" + d + "-index", {}, {}, index, std::nullopt});
        add_permission(m, Permission{"scope-" + d + "-recursive", {}, {}, recursive, std::nullopt});
    };
    Names all_dirs = dirs;
    // "app" joins the list for the sets below but is kept out of dirs, because it has no variable
    // of its own: it covers five directories, so scope-app holds ten entries, two for each.
    all_dirs.push_back("app");
    for (const auto& d : dirs) scope_perms(d, {variable(d)});
    scope_perms("app", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"});

    for (const auto& d : all_dirs) {
        // Every directory gets six sets that pair a command group with a scope, for instance
        // allow-home-read from read-all and scope-home. The meta variant without recursion uses
        // the index scope, so it reaches the directory itself but not its entries. With 25 names
        // this makes 150 sets, each relying on the identifiers that scope_perms built.
        const std::vector<std::pair<std::string, Names>> sets = {
            {"allow-" + d + "-read", {"read-all", "scope-" + d}},
            {"allow-" + d + "-read-recursive", {"read-all", "scope-" + d + "-recursive"}},
            {"allow-" + d + "-write", {"write-all", "scope-" + d}},
            {"allow-" + d + "-write-recursive", {"write-all", "scope-" + d + "-recursive"}},
            {"allow-" + d + "-meta", {"read-meta", "scope-" + d + "-index"}},
            {"allow-" + d + "-meta-recursive", {"read-meta", "scope-" + d + "-recursive"}},
        };
        for (const auto& [id, members] : sets) m.permission_sets.emplace(id, PermissionSet{id, "", members});
    }
    m.permission_sets.emplace(
        "deny-default", PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}});
    // Two plain permissions and one nested set; the expansion resolves both kinds by name, so
    // "fs:default" ends in four permissions, the last two coming from deny-default.
    set_default(m, {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
    return m;
}

} // namespace

// Builds the key of a plugin command and drops the "core:" prefix on the way: "core:window" with
// "close" gives "plugin:window|close", and "fs" with "read" gives "plugin:fs|read". A bare "core"
// is shorter than the prefix and stays as it is.
std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest.substr(0, 5) == "core:") manifest.remove_prefix(5);
    std::string key = "plugin:";
    key += manifest;
    key += '|';
    key += command;
    return key;
}

// Each block fills one manifest and moves it into the table under the name that references use
// before their last colon. Adding a command to a group creates its pair but does not grant it by
// default; the default list has to be extended separately.
ManifestTable build_permission_manifests() {
    ManifestTable t;

    PermissionManifest core;
    // This manifest has no permissions of its own. Its default members name other manifests, so
    // "core:default" expands through the default set of each of the nine, and each of those must
    // be in the table.
    set_default(core, {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                       "core:tray:default"});
    t.emplace("core", std::move(core));

    // The same string feeds the command list and, dashed, the default set, so the two agree
    // whatever the constant holds.
    const std::string shell_version(kShellVersionCommand);
    {
        Names cmds = {"app_hide",
                      "app_show",
                      "bundle_type",
                      "default_window_icon",
                      "fetch_data_store_identifiers",
                      "identifier",
                      "name",
                      "register_listener",
                      "remove_data_store",
                      "remove_listener",
                      "set_app_theme",
                      "set_dock_visibility",
                      "supports_multiple_windows",
                      "version",
                      shell_version};
        auto m = with_pairs(cmds);
        // Narrower than the command list: hiding or showing the application, its theme, dock
        // visibility, the default icon and the data stores need a reference of their own.
        set_default(m, {"allow-version", "allow-name", "allow-" + dashed(shell_version), "allow-identifier",
                        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                        "allow-supports-multiple-windows"});
        t.emplace("core:app", std::move(m));
    }
    {
        auto m = with_pairs({"emit", "emit_to", "listen", "unlisten"});
        // Covers all four commands, so the default already lets a page both listen and emit.
        set_default(m, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
        t.emplace("core:event", std::move(m));
    }
    {
        auto m = with_pairs({"from_bytes", "from_path", "new", "rgba", "size"});
        set_default(m, {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"});
        t.emplace("core:image", std::move(m));
    }
    {
        Names cmds = {"append",
                      "create_default",
                      "get",
                      "insert",
                      "is_checked",
                      "is_enabled",
                      "items",
                      "new",
                      "popup",
                      "prepend",
                      "remove",
                      "remove_at",
                      "set_accelerator",
                      "set_as_app_menu",
                      "set_as_help_menu_for_nsapp",
                      "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp",
                      "set_checked",
                      "set_enabled",
                      "set_icon",
                      "set_text",
                      "text"};
        auto m = with_pairs(cmds);
        // Names all 22 commands of the group, in another order than above. The two lists are
        // separate, so a new command must go into both to be allowed by default.
        set_default(m, allow_all({"new",
                                  "append",
                                  "prepend",
                                  "insert",
                                  "remove",
                                  "remove_at",
                                  "items",
                                  "get",
                                  "popup",
                                  "create_default",
                                  "set_as_app_menu",
                                  "set_as_window_menu",
                                  "text",
                                  "set_text",
                                  "is_enabled",
                                  "set_enabled",
                                  "set_accelerator",
                                  "set_as_windows_menu_for_nsapp",
                                  "set_as_help_menu_for_nsapp",
                                  "is_checked",
                                  "set_checked",
                                  "set_icon"}));
        t.emplace("core:menu", std::move(m));
    }
    {
        auto m = with_pairs(
            {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
        set_default(m, allow_all({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                                  "is_absolute"}));
        t.emplace("core:path", std::move(m));
    }
    {
        auto m = with_pairs({"close"});
        set_default(m, {"allow-close"});
        t.emplace("core:resources", std::move(m));
    }
    {
        auto m = with_pairs({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
        // Also the whole group, all twelve commands; a page with the default set can create,
        // change and remove tray icons.
        set_default(m, allow_all({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
                                  "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                  "set_icon_with_as_template", "set_show_menu_on_left_click"}));
        t.emplace("core:tray", std::move(m));
    }
    {
        auto m = with_pairs({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                             "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                             "set_webview_background_color", "set_webview_focus", "set_webview_position",
                             "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                             "webview_position", "webview_show", "webview_size"});
        // Four of the eighteen commands: listing webviews, reading position and size, and the
        // devtools toggle. Creating, moving, closing or printing a webview has to be granted
        // explicitly.
        set_default(m, allow_all({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
        t.emplace("core:webview", std::move(m));
    }
    {
        Names cmds = {"activity_name",
                      "available_monitors",
                      "center",
                      "close",
                      "create",
                      "current_monitor",
                      "cursor_position",
                      "destroy",
                      "get_all_windows",
                      "hide",
                      "inner_position",
                      "inner_size",
                      "internal_toggle_maximize",
                      "is_always_on_top",
                      "is_closable",
                      "is_decorated",
                      "is_enabled",
                      "is_focused",
                      "is_fullscreen",
                      "is_maximizable",
                      "is_maximized",
                      "is_minimizable",
                      "is_minimized",
                      "is_resizable",
                      "is_visible",
                      "maximize",
                      "minimize",
                      "monitor_from_point",
                      "outer_position",
                      "outer_size",
                      "primary_monitor",
                      "request_user_attention",
                      "scale_factor",
                      "scene_identifier",
                      "set_always_on_bottom",
                      "set_always_on_top",
                      "set_background_color",
                      "set_badge_count",
                      "set_badge_label",
                      "set_closable",
                      "set_content_protected",
                      "set_cursor_grab",
                      "set_cursor_icon",
                      "set_cursor_position",
                      "set_cursor_visible",
                      "set_decorations",
                      "set_effects",
                      "set_enabled",
                      "set_focus",
                      "set_focusable",
                      "set_fullscreen",
                      "set_icon",
                      "set_ignore_cursor_events",
                      "set_max_size",
                      "set_maximizable",
                      "set_min_size",
                      "set_minimizable",
                      "set_overlay_icon",
                      "set_position",
                      "set_progress_bar",
                      "set_resizable",
                      "set_shadow",
                      "set_simple_fullscreen",
                      "set_size",
                      "set_size_constraints",
                      "set_skip_taskbar",
                      "set_theme",
                      "set_title",
                      "set_title_bar_style",
                      "set_visible_on_all_workspaces",
                      "show",
                      "start_dragging",
                      "start_resize_dragging",
                      "theme",
                      "title",
                      "toggle_maximize",
                      "unmaximize",
                      "unminimize"};
        auto m = with_pairs(cmds);
        // Almost entirely queries; internal_toggle_maximize is the one entry that changes a
        // window. Anything else that acts on one, such as close, set_title or start_dragging,
        // needs its own reference, for example "core:window:allow-set-title".
        set_default(m, allow_all({"get_all_windows",    "scale_factor",
                                  "inner_position",     "outer_position",
                                  "inner_size",         "outer_size",
                                  "is_fullscreen",      "is_minimized",
                                  "is_maximized",       "is_focused",
                                  "is_decorated",       "is_resizable",
                                  "is_maximizable",     "is_minimizable",
                                  "is_closable",        "is_visible",
                                  "is_enabled",         "title",
                                  "current_monitor",    "primary_monitor",
                                  "monitor_from_point", "available_monitors",
                                  "cursor_position",    "theme",
                                  "is_always_on_top",   "activity_name",
                                  "scene_identifier",   "internal_toggle_maximize"}));
        t.emplace("core:window", std::move(m));
    }
    {
        auto m = with_pairs({"ask", "confirm", "message", "open", "save"});
        set_default(m, allow_all({"ask", "confirm", "message", "save", "open"}));
        t.emplace("dialog", std::move(m));
    }
    t.emplace("fs", fs_manifest());
    {
        auto m = with_pairs({"open_path", "open_url", "reveal_item_in_dir"});
        // Holds URL patterns and no command, while allow-open-url holds the command and no
        // pattern. The default set names both, so a reference to allow-open-url alone brings in
        // none of these patterns.
        add_permission(m, Permission{"allow-default-urls",
                                     {},
                                     {},
                                     std::vector<ScopeValue>{url_entry("mailto:*"), url_entry("tel:*"),
                                                             url_entry("http://*"), url_entry("https://*")},
                                     std::nullopt});
        // open_path is the command left out here; it has to be granted by its own identifier.
        set_default(m, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
        t.emplace("opener", std::move(m));
    }
    {
        auto m = with_pairs({"exit", "restart"});
        set_default(m, {"allow-exit", "allow-restart"});
        t.emplace("process", std::move(m));
    }
    {
        auto m = with_pairs({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                             "reload", "reset", "save", "set", "values"});
        // All fourteen commands, those that clear, delete and reset included.
        set_default(m, allow_all({"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                                  "values", "entries", "length", "reload", "save"}));
        t.emplace("store", std::move(m));
    }
    {
        auto m = with_pairs({"check", "download", "download_and_install", "install"});
        set_default(m, allow_all({"check", "download", "install", "download_and_install"}));
        t.emplace("updater", std::move(m));
    }
    {
        auto m = with_pairs({"filename", "restore_state", "save_window_state"});
        set_default(m, allow_all({"filename", "restore_state", "save_window_state"}));
        t.emplace("window-state", std::move(m));
    }
    return t;
}

namespace {

// Appends the permissions behind one identifier to out, following sets recursively. On false, out
// may already hold part of the result, so the caller must discard it. seen is shared by the whole
// walk and keyed by manifest and identifier, since two manifests can use the same name:
// "allow-close" exists in both core:resources and core:window.
bool expand_into(const ManifestTable& table, const std::string& manifest_key, std::string_view identifier,
                 std::vector<ReachedPermission>& out, std::set<std::pair<std::string, std::string>>& seen, int depth) {
    // The catalogue is a constant; a cycle would be a fault in it.
    if (depth > 16) return false;
    auto mit = table.find(manifest_key);
    if (mit == table.end()) return false;
    const PermissionManifest& m = mit->second;

    const PermissionSet* set = nullptr;
    // Names are tried in a fixed order: the word "default", then permissions, then sets. A
    // permission therefore hides a set with the same identifier.
    if (identifier == "default") {
        if (!m.default_set) return false;
        set = &*m.default_set;
    } else if (auto pit = m.permissions.find(std::string(identifier)); pit != m.permissions.end()) {
        // A permission reached by a second route is dropped but still counts as success, so
        // overlapping sets do not fail. The result points into the table, which must outlive it
        // and keep the entry.
        if (seen.emplace(manifest_key, pit->first).second) out.push_back({manifest_key, &pit->second});
        return true;
    } else if (auto sit = m.permission_sets.find(std::string(identifier)); sit != m.permission_sets.end()) {
        set = &sit->second;
    } else {
        return false;
    }
    for (const auto& member : set->members) {
        // The last colon splits the member, because manifest names can contain one:
        // "core:window:default" becomes "core:window" and "default". A member without a colon
        // stays in the current manifest.
        auto colon = member.rfind(':');
        bool ok = colon == std::string::npos
                      ? expand_into(table, manifest_key, member, out, seen, depth + 1)
                      : expand_into(table, member.substr(0, colon), std::string_view(member).substr(colon + 1), out,
                                    seen, depth + 1);
        // One unresolved member fails the whole reference, rather than granting a set with a piece
        // missing.
        if (!ok) return false;
    }
    return true;
}

} // namespace

// Resolves a full reference, which needs a colon: a bare "default" gives nullopt, as does an
// unknown manifest or identifier. "fs:allow-home-read" gives two permissions, read-all and then
// scope-home, in member order. The results refer to entries of the table passed in, so they are
// valid only as long as it is.
std::optional<std::vector<ReachedPermission>> expand_reference(const ManifestTable& table, std::string_view reference) {
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::vector<ReachedPermission> out;
    std::set<std::pair<std::string, std::string>> seen;
    if (!expand_into(table, std::string(reference.substr(0, colon)), reference.substr(colon + 1), out, seen, 0)) {
        return std::nullopt;
    }
    return out;
}

} // namespace veldana::shell
