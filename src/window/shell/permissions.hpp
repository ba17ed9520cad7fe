#pragma once

#include "shell/invocation.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The permission catalogue of the shell's own command groups and plugins. The
// program's commands carry no permissions and appear nowhere in it.
namespace veldana::shell {

// A scope entry: a map with one text field, {"path": pattern} or {"url": pattern}.
using ScopeValue = Json;

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<ScopeValue>> allowed_scope;
    std::optional<std::vector<ScopeValue>> denied_scope;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Bare identifiers name entries of the same manifest; "manifest:identifier" another's.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
};

// Ordered by manifest key: "core", "core:app", ..., "window-state".
using ManifestTable = std::map<std::string, PermissionManifest>;

// The name of the shell command that reports the shell's own version.
inline constexpr std::string_view kShellVersionCommand = "shell_version";

ManifestTable build_permission_manifests();

// One permission reached by an expansion, with the key of its manifest.
struct ReachedPermission {
    std::string manifest;
    const Permission* permission;
};

// Expands "manifest:identifier" ("core:path:default", "fs:allow-appdata-read")
// into the permissions it stands for, in order, each once. None when the
// reference names nothing in the catalogue.
std::optional<std::vector<ReachedPermission>> expand_reference(const ManifestTable& table, std::string_view reference);

// "plugin:" + group + "|" + command, the group being the manifest key without "core:".
std::string command_key(std::string_view manifest, std::string_view command);

} // namespace veldana::shell
