#pragma once

#include "background/job_store.hpp"
#include "background/progress.hpp"
#include "background/work_context.hpp"
#include "rt/cancellation.hpp"

// The heartbeat with the queue counts, the keep-awake request while jobs wait
// or run, and the drained report of each queue.
namespace veldana::background {

struct StatsLoopState {
    bool upload_was_active = false;
    bool face_was_active = false;
    bool keep_awake = false; // the power request is engaged
};

// The heartbeat's counts, as the manager's queue stats count them: of every
// job, and of each owner's jobs.
progress::Heartbeat count_heartbeat(const JobStore& store);

// One tick: heartbeat, keep-awake, drained events.
void stats_tick(const ManagerParts& parts, StatsLoopState& state);

// Ticks at once, then every stats period, until the token is cancelled.
void run_stats_loop(const ManagerParts& parts, const rt::CancellationToken& token);

} // namespace veldana::background
