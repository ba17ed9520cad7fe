#pragma once

#include "shell/plugin.hpp"

#include <atomic>
#include <filesystem>

// The page's exit and restart of the whole program.
namespace veldana::shell::plugins::process {

// Managed by the plugin: set by "restart"; the run function starts the
// program again once the shell has exited.
struct RestartRequest {
    std::atomic<bool> requested{false};
    // The program's path as it was at start. An update that swapped the
    // program's folder leaves /proc/self/exe on the old files, so the restart
    // starts the program again by this name.
    std::filesystem::path program;
};

Plugin process_plugin();

// Replaces this process with a fresh start of the same program (by `program`,
// else /proc/self/exe) and arguments; returns only when that fails.
void restart_process(const std::filesystem::path& program = {});

} // namespace veldana::shell::plugins::process
