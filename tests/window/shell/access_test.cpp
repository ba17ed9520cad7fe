/*
 * Checks the shell's permission rules in stages: the manifest tables, the expansion of a named
 * reference through their sets, the access table resolved for the main window, and at last a built
 * application whose router applies that access to real calls. The earlier tests work on tables and
 * need no application. Many expectations are exact counts, so a permission added to one manifest
 * fails here until the number is raised as well.
 */
#include "shell/access.hpp"
#include "shell/permissions.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace veldana::shell {
namespace {

using testing::call;
using testing::make_app;

TEST(PermissionCatalogue, HasTheManifestsPermissionsAndSetsOfEveryGroup) {
    const auto t = build_permission_manifests();
    std::size_t perms = 0, sets = 0, defaults = 0;
    for (const auto& [key, m] : t) {
        // This must be an ASSERT: the lines below dereference the default set, so a manifest
        // without one has to end the test here.
        ASSERT_TRUE(m.default_set) << key;
        EXPECT_EQ(m.default_set->identifier, "default");
        defaults += m.default_set->members.size();
        perms += m.permissions.size();
        sets += m.permission_sets.size();
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. An allow- permission may not deny a command, and a deny- permission may not
            // allow one.
            if (id.rfind("allow-", 0) == 0) {
                EXPECT_TRUE(p.denied_commands.empty()) << key << " " << id;
            }
            if (id.rfind("deny-", 0) == 0) {
                EXPECT_TRUE(p.allowed_commands.empty()) << key << " " << id;
            }
        }
        for (const auto& [id, s] : m.permission_sets) EXPECT_EQ(id, s.identifier);
    }
    EXPECT_EQ(t.size(), 17u);
    EXPECT_EQ(perms, 525u);
    EXPECT_EQ(sets, 151u);
    // This sum takes the direct members of each default set. A member that is itself a set counts
    // as one, however many permissions it leads to.
    EXPECT_EQ(defaults, 135u);
}

// Gathers the allowed commands of an expansion as a set, so a command that two permissions give
// under the same key counts once. Scope entries are summed instead, repeats included. `paths` is
// overwritten and not added to, so one variable can serve several calls.
std::set<std::string> commands_of(const std::vector<ReachedPermission>& reached, std::size_t* paths = nullptr) {
    std::set<std::string> out;
    std::size_t n = 0;
    for (const auto& r : reached) {
        for (const auto& cmd : r.permission->allowed_commands) out.insert(command_key(r.manifest, cmd));
        if (r.permission->allowed_scope) n += r.permission->allowed_scope->size();
    }
    if (paths) *paths = n;
    return out;
}

TEST(PermissionCatalogue, ExpandsReferencesThroughSets) {
    const auto t = build_permission_manifests();
    std::size_t paths = 0;
    auto appdata = expand_reference(t, "fs:allow-appdata-read");
    ASSERT_TRUE(appdata);
    EXPECT_EQ(commands_of(*appdata, &paths).size(), 14u);
    EXPECT_EQ(paths, 2u);

    auto meta = expand_reference(t, "fs:allow-app-meta-recursive");
    ASSERT_TRUE(meta);
    EXPECT_EQ(commands_of(*meta, &paths).size(), 6u);
    EXPECT_EQ(paths, 10u);

    // A deny permission is a known reference, so the expansion has a value, but it adds nothing to
    // the allowed commands. An unknown name, as in the last check of this test, gives no value at
    // all.
    auto deny = expand_reference(t, "fs:deny-default");
    ASSERT_TRUE(deny);
    EXPECT_TRUE(commands_of(*deny, &paths).empty());
    EXPECT_EQ(paths, 0u);

    auto core = expand_reference(t, "core:default");
    ASSERT_TRUE(core);
    auto cmds = commands_of(*core);
    EXPECT_EQ(cmds.size(), 92u);
    EXPECT_TRUE(cmds.count("plugin:webview|internal_toggle_devtools"));
    EXPECT_TRUE(cmds.count("plugin:window|internal_toggle_maximize"));
    EXPECT_FALSE(cmds.count("plugin:window|set_title"));
    EXPECT_FALSE(cmds.count("plugin:window|close"));
    EXPECT_FALSE(expand_reference(t, "fs:no-such-permission"));
}

TEST(ResolvedAccess, GrantsTheMainWindowOnlyWhatThePageNeeds) {
    const auto access = resolve_access(build_permission_manifests(), main_capability());
    EXPECT_FALSE(access.has_own_command_manifest);
    // 92 core + 5 dialog + 9 fs + 2 opener + 2 process + 4 updater, and of the
    // store only the four commands the page sends.
    EXPECT_EQ(access.allowed_commands.size(), 118u);
    EXPECT_TRUE(access.denied_commands.empty());
    for (const auto& [key, grants] : access.allowed_commands) {
        // With exactly one grant for each command, the checks on grants[0] cover everything that
        // is granted.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grants[0].webviews.empty());
        // The store's load is the one command with a scope of its own. The fs and opener scopes
        // belong to the whole plugin and are found under global_scopes.
        EXPECT_EQ(grants[0].scope_id.has_value(), key == "plugin:store|load") << key;
    }
    ASSERT_EQ(access.command_scopes.size(), 1u);
    EXPECT_EQ(Json(access.command_scopes.begin()->second.allowed).dump(), R"([{"path":"updater.json"}])");
    ASSERT_EQ(access.global_scopes.size(), 2u);
    EXPECT_TRUE(access.global_scopes.at("fs").allowed.empty());
    EXPECT_EQ(Json(access.global_scopes.at("opener").allowed).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");

    const Caller main{Origin{true, {}}, "main", "main", std::nullopt};
    // The next two callers each differ from `main` in one respect, the window or the origin, so a
    // refusal in the rows below can be put down to that one difference.
    const Caller splash{Origin{true, {}}, "splash", "splash", std::nullopt};
    const Caller remote{Origin{false, "https://evil.example"}, "main", "main", std::nullopt};
    struct Row {
        std::string command;
        const Caller* caller;
        bool allowed;
    };
    const std::vector<Row> rows = {
        {"plugin:store|load", &main, true},
        {"plugin:store|load", &splash, false},
        {"plugin:store|load", &remote, false},
        {"plugin:event|listen", &main, true},
        {"plugin:event|listen", &splash, false},
        {"plugin:window|set_title", &main, false},
        {"plugin:window|close", &main, false},
        {"plugin:window|title", &main, true},
        {"plugin:window-state|filename", &main, false},
        {"plugin:opener|open_path", &main, false},
        {"plugin:opener|open_url", &main, true},
        {"plugin:fs|read_dir", &main, true},
        {"plugin:store|delete", &main, false},
        {"plugin:app|version", &main, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(check_access(access, r.command, *r.caller).has_value(), r.allowed)
            << r.command << " from " << r.caller->window;
    }
    EXPECT_EQ(acl_refusal("plugin:opener|open_path"), "Command plugin:opener|open_path not allowed by ACL");

    // The fs scope allows no path; the opener's allows web, mail and telephone links.
    auto fs = check_access(access, "plugin:fs|read_dir", main);
    // The command itself is allowed, as its row above shows, so `fs` holds a grant to dereference.
    // The refusal comes from the second check, where an empty allowed scope matches no path.
    EXPECT_FALSE(scope_allows(access, "fs", *fs, "path", "/home/user/.Veldana/auth.json", false));
    auto open = check_access(access, "plugin:opener|open_url", main);
    EXPECT_TRUE(scope_allows(access, "opener", *open, "url", "https://portal.example/account/billing?x=1", false));
    EXPECT_TRUE(scope_allows(access, "opener", *open, "url", "mailto:studio@example.com", false));
    EXPECT_FALSE(scope_allows(access, "opener", *open, "url", "file:///etc/passwd", false));
}

TEST(ResolvedAccess, GlobsKeepPathSeparatorsLiteral) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("$APPDATA/*", "$APPDATA/a.json", true));
    EXPECT_FALSE(glob_match("$APPDATA/*", "$APPDATA/x/a.json", true));
    EXPECT_TRUE(glob_match("$APPDATA/**", "$APPDATA/x/a.json", true));
    EXPECT_TRUE(glob_match("https://*", "https://a.example/b/c"));
}

TEST(InvokeRouting, ChecksShellCommandsAndLeavesProgramCommandsUnchecked) {
    // Records each path that gets as far as the plugin's handler. The refused calls below must
    // leave no trace here, which shows that they were stopped before the handler and not by it.
    std::vector<std::string> loaded;
    Plugin store{"store", {}, nullptr};
    store.commands["load"] = [&](PluginCall c) {
        loaded.push_back(std::get<Json>(c.invocation.payload)["path"].get<std::string>());
        c.invocation.responder.resolve(1);
    };
    auto app = make_app(nullptr, {store});

    EXPECT_EQ(call(*app, "plugin:store|load", R"({"path":"updater.json"})").value, Json(1));
    // The main window may call this command, so the refusal comes from the scope, which names
    // updater.json alone. The message differs from the ACL one for that reason.
    Reply session = call(*app, "plugin:store|load", R"({"path":"auth.json"})");
    EXPECT_FALSE(session.ok);
    EXPECT_EQ(session.value, Json("forbidden path: auth.json"));
    Reply escape = call(*app, "plugin:store|load", R"({"path":"../updater.json"})");
    EXPECT_FALSE(escape.ok);
    EXPECT_EQ(loaded, std::vector<std::string>{"updater.json"});

    Reply from_splash = call(*app, "plugin:store|load", R"({"path":"updater.json"})", "splash");
    EXPECT_EQ(from_splash.value, Json("Command plugin:store|load not allowed by ACL"));
    EXPECT_EQ(call(*app, "plugin:opener|open_path", R"({"path":"/"})").value,
              Json("Command plugin:opener|open_path not allowed by ACL"));
    // This refusal is of another kind: the application was given no dialog plugin, so the command
    // is not found, where a failed access check would have named the ACL.
    EXPECT_EQ(call(*app, "plugin:dialog|open", R"({"options":{}})").value,
              Json("Command plugin:dialog|open not found"));

    // Program commands are never checked, from either window.
    Reply program = call(*app, "get_all_events", "{}", "splash");
    // make_app put an empty registry in place of the null one, so no such command exists. An
    // "unavailable" error, and not an ACL refusal, from a window without grants shows that the
    // call went past the access check.
    EXPECT_EQ(program.value["kind"], "unavailable");
    EXPECT_EQ(call(*app, "plugin:app|version", "{}").value, Json("3.3.1"));
}

} // namespace
} // namespace veldana::shell
