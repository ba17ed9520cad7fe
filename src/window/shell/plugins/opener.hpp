#pragma once

#include "error/result.hpp"
#include "shell/plugin.hpp"

#include <string>
#include <vector>

// Opens links and folders with the desktop's handlers (xdg-open), within the
// opener's URL scope.
namespace veldana::shell::plugins::opener {

Plugin opener_plugin();

// Starts `program` with `args` (no shell in between) and does not wait for it.
Status launch_detached(const std::string& program, const std::vector<std::string>& args);

} // namespace veldana::shell::plugins::opener
