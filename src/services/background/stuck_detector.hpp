#pragma once

#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/work_context.hpp"

#include <chrono>

// Attempts without progress for longer than the stuck threshold are cancelled
// and their jobs put back on their queues.
namespace veldana::background {

// One scan; the number of attempts found stuck.
std::size_t scan_stuck_jobs(JobStore& store, const Queues& queues, const WorkContext& ctx,
                            std::chrono::steady_clock::time_point now);

// Scans at once, then every period, until the token is cancelled.
void run_stuck_detector(JobStore& store, const Queues& queues, const WorkContext& ctx, std::chrono::milliseconds period,
                        const rt::CancellationToken& token);

} // namespace veldana::background
