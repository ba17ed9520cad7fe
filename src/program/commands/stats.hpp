#pragma once

#include "commands/dispatch.hpp"

// Database and vector-store statistics: get_mongo_stats and get_qdrant_stats.
// Both count every studio's records, so they are for administrators.
namespace veldana::commands {

Status register_stats(Registry& r);

} // namespace veldana::commands
