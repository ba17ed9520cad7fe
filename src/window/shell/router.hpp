#pragma once

#include "shell/app_handle.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

#include <functional>
#include <map>
#include <string>

namespace veldana::shell {

// The program's command dispatcher: true when it took the call (it then settles
// the responder), false when the name matched none of its commands.
using InvokeHandler = std::function<bool(const AppHandle& app, Invocation& invocation)>;

// The text of a call that nothing answers.
std::string not_found_text(std::string_view command);

// Routes every invocation from a page: names beginning with "plugin:" pass the
// access check and go to the shell's own commands or a registered plugin; every
// other name goes to the program's dispatcher unchecked.
class InvokeRouter {
public:
    InvokeRouter(AppHandle app, InvokeHandler handler, std::map<std::string, PluginCommand> plugin_commands);

    // Called on the delivering thread; never blocks.
    void route(Invocation invocation) const;

private:
    void route_plugin(Invocation invocation) const;
    bool builtin(Invocation& invocation) const;

    AppHandle app_;
    InvokeHandler handler_;
    std::map<std::string, PluginCommand> plugin_commands_; // by full key
};

} // namespace veldana::shell
