#pragma once

#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "shell/access.hpp"
#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace veldana::shell {

// One call of a plugin command that passed the access check. The handler runs on
// the command runtime and settles `invocation.responder` itself.
struct PluginCall {
    AppHandle app;
    Invocation invocation;            // command: the full key, "plugin:store|load"
    std::vector<CommandGrant> grants; // the grants that admitted the call
    rt::CancellationToken token;      // cancelled when the command runtime stops
};

using PluginCommand = std::function<void(PluginCall call)>;

// A shell plugin: a name ("store"), its commands by bare name ("load"), and an
// optional set-up run when the application is built.
struct Plugin {
    std::string name;
    std::map<std::string, PluginCommand> commands;
    std::function<Status(const AppHandle&)> setup;
};

} // namespace veldana::shell
