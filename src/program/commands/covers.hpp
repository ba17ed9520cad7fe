#pragma once

#include "commands/dispatch.hpp"

// The event's cover images: from a data URL, from a local file, and removal.
namespace veldana::commands {

Status register_covers(Registry& r);

} // namespace veldana::commands
