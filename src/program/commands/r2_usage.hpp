#pragma once

#include "commands/dispatch.hpp"

// The usage and cost report: get_r2_usage and get_r2_usage_detailed.
namespace veldana::commands {

Status register_r2_usage(Registry& r);

} // namespace veldana::commands
