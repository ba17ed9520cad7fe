#pragma once

#include "logging/init.hpp"

namespace veldana::state {

// What must live as long as the process: the log writer's guard.
struct AppGuards {
    logging::WorkerGuard log_guard;
};

} // namespace veldana::state
