#pragma once

#include "commands/dispatch.hpp"

// The administrator's wipes: clear_mongodb_data, clear_all_r2_data,
// clear_qdrant_data and reset_all_data. Each one first holds the job queues
// (paused, every job cancelled, running attempts waited for) so that no job
// writes while it runs; wipes run one at a time.
namespace veldana::commands {

Status register_maintenance(Registry& r);

} // namespace veldana::commands
