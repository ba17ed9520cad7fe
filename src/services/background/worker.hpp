#pragma once

#include "background/manager.hpp"

#include <string>

// The loop both workers share: take an id, hold it back while the queue is
// paused, wait for a permit, start the attempt on the queue's pool.
namespace veldana::background {

// The attempt task: the manager, the job id, the attempt's serial and the task's token.
using AttemptFn = void (*)(BackgroundManager&, const std::string&, std::uint64_t, const rt::CancellationToken&);

void run_worker(BackgroundManager& m, JobKind kind, AttemptFn attempt, const rt::CancellationToken& token);

// The attempt's copy of the job, taken as it is marked running with one more
// attempt; none for an unknown job or one that has ended.
template <typename J>
std::optional<J> claim_job(ShardedMap<J>& jobs, const std::string& id) {
    return jobs.with(id, [](J* job) -> std::optional<J> {
        if (!job || is_final(job->status)) return std::nullopt;
        job->status = JobStatus::Running;
        ++job->attempts;
        return *job;
    });
}

// Sets the status (and the last error when given); false when the job is gone.
template <typename J>
bool set_status(ShardedMap<J>& jobs, const std::string& id, JobStatus status,
                std::optional<std::optional<std::string>> last_error = std::nullopt) {
    return jobs.with(id, [&](J* job) {
        if (!job) return false;
        job->status = status;
        if (last_error) job->last_error = *last_error;
        return true;
    });
}

} // namespace veldana::background
