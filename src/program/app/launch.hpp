#pragma once

#include "app/setup.hpp"
#include "commands/dispatch.hpp"
#include "error/result.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/store.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>

// Runs the window shell for the run function: the plugins, the dispatcher, the
// set-up hook and run-event callback, then the native windows when there is a
// display and VELDANA_UI is not "browser", else the browser bridge.
namespace veldana::app::launch {

// The native front end when the executable has one: builds and runs the shell,
// or gives none when no display can be opened.
using NativeRunner = std::function<std::optional<Result<int>>(shell::Builder&, shell::RunEventHandler)>;
// A modal message box on the display, for a start that cannot go on; it returns
// once the user closes it, at once where no display can be opened.
using NativeAlert = std::function<void(const std::string& title, const std::string& message)>;

// `builder` carries the managed states of the run function; `instance` is the
// single-instance claim the start-up made (none: the plugin checks itself),
// `stores` the one key-value store collection of the program and the store
// plugin (none: the plugin makes its own). Returns the exit code; a
// restart request replaces the process before returning.
Result<int> run_shell(shell::Builder builder, std::shared_ptr<const commands::Registry> registry,
                      setup::SetupContext context, const NativeRunner& native, const sigset_t& stop_signals,
                      std::shared_ptr<shell::plugins::single_instance::Claim> instance = nullptr,
                      std::shared_ptr<shell::plugins::store::StoreCollection> stores = nullptr);

} // namespace veldana::app::launch
