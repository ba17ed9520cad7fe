#pragma once

#include "background/manager.hpp"

// The heartbeat with the queue counts, the keep-awake request while jobs wait
// or run, and the drained report of each queue.
namespace veldana::background {

struct StatsLoopState {
    bool upload_was_active = false;
    bool face_was_active = false;
    bool keep_awake = false; // the power request is engaged
};

// One tick: heartbeat, keep-awake, drained events.
void stats_tick(BackgroundManager& m, StatsLoopState& state);

// Ticks at once, then every stats period, until the token is cancelled.
void run_stats_loop(BackgroundManager& m, const rt::CancellationToken& token);

} // namespace veldana::background
