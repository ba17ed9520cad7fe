/*
 * Each call adds one job to the tally and resets nothing, so a recount needs a fresh QueueCounts.
 */
#include "background/scope.hpp"

namespace veldana::background {

void QueueCounts::count(JobStatus s) {
    switch (s) {
    // Paused has no field of its own: one pending and one paused job give pending = 2.
    case JobStatus::Pending:
    case JobStatus::Paused: ++pending; break;
    case JobStatus::Running: ++running; break;
    case JobStatus::Completed: ++completed; break;
    case JobStatus::Failed: ++failed; break;
    case JobStatus::Cancelled: ++cancelled; break;
    case JobStatus::Deadlettered: ++deadlettered; break;
    }
}

} // namespace veldana::background
