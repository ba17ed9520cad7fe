#pragma once

#include "commands/dispatch.hpp"

// The face commands: detection over an event, face statistics and processing
// status, and clustering.
namespace veldana::commands {

Status register_faces(Registry& r);

} // namespace veldana::commands
