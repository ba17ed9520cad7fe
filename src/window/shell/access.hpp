#pragma once

#include "shell/invocation.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which of the shell's own commands a page may call, from which window and with
// which scope: one capability expanded through the permission catalogue.
namespace veldana::shell {

struct CommandGrant {
    bool local = true;
    std::string remote_url; // pattern, remote grants only
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope_id;

    bool operator==(const CommandGrant&) const = default;
};

struct PluginScope {
    std::vector<ScopeValue> allowed;
    std::vector<ScopeValue> denied;
};

struct ResolvedAccess {
    bool has_own_command_manifest = false;
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> denied_commands;
    std::map<std::uint64_t, PluginScope> command_scopes;
    std::map<std::string, PluginScope> global_scopes;
};

// One permission reference of a capability, optionally with scope entries of
// its own that bind to the commands it grants.
struct CapabilityPermission {
    std::string reference;
    std::optional<std::vector<ScopeValue>> allow;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<CapabilityPermission> permissions;
};

// The one capability of the program: the main window's local pages.
Capability main_capability();

// Expands the capability through the catalogue. A reference that names nothing
// is a fault of the constant tables and is skipped.
ResolvedAccess resolve_access(const ManifestTable& catalogue, const Capability& capability);

// The refusal text of a call that the table does not cover.
std::string acl_refusal(std::string_view command);

// The grants that let this caller call the command, or none when it is refused.
std::optional<std::vector<CommandGrant>> check_access(const ResolvedAccess& access, std::string_view command,
                                                      const Caller& caller);

// Glob over labels and scope patterns: "*" any run of characters, "?" one.
// With `literal_separator` (paths), "*" and "?" stop at "/" and only "**"
// crosses it.
bool glob_match(std::string_view pattern, std::string_view text, bool literal_separator = false);

// Whether `value` passes the scopes of a call's grants and its plugin's global
// scope, for the scope field `field` ("path", "url"). With no scope entries at
// all the answer is `when_unscoped`: false for plugins whose empty scope allows
// nothing (fs, opener).
bool scope_allows(const ResolvedAccess& access, std::string_view plugin, const std::vector<CommandGrant>& grants,
                  std::string_view field, std::string_view value, bool when_unscoped);

} // namespace veldana::shell
