#pragma once

#include "commands/dispatch.hpp"

// The photo and folder commands: direct uploads, the photo list and the
// event's folders.
namespace veldana::commands {

Status register_photos(Registry& r);

} // namespace veldana::commands
