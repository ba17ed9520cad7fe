#pragma once

#include "commands/dispatch.hpp"

// Start, stop, restart and observe the face sidecar's supervisor.
namespace veldana::commands {

Status register_python_server(Registry& r);

} // namespace veldana::commands
