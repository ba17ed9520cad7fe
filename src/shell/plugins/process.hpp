#pragma once

#include "shell/plugin.hpp"

#include <atomic>

// The page's exit and restart of the whole program.
namespace veldana::shell::plugins::process {

// Managed by the plugin: set by "restart"; the run function starts the
// program again once the shell has exited.
struct RestartRequest {
    std::atomic<bool> requested{false};
};

Plugin process_plugin();

// Replaces this process with a fresh start of the same program and arguments;
// returns only when that fails.
void restart_process();

} // namespace veldana::shell::plugins::process
