#pragma once

#include "commands/dispatch.hpp"

// Local file details and the two dialog placeholders.
namespace veldana::commands {

Status register_files(Registry& r);

} // namespace veldana::commands
