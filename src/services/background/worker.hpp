#pragma once

#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/work_context.hpp"

#include <string>

// The loop both workers share: take an id, hold it back while the queue is
// paused, wait for a permit, start the attempt on the queue's pool.
namespace veldana::background {

// The attempt task: its queue, the job tables, the context, the job id, the
// attempt's serial and the task's token.
using AttemptFn = void (*)(JobQueue&, JobStore&, const WorkContext&, const std::string&, std::uint64_t,
                           const rt::CancellationToken&);

void run_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, AttemptFn attempt,
                const rt::CancellationToken& token);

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

template <typename J>
struct ClaimedJob {
    J job;                             // the attempt's copy
    std::optional<std::string> bad_id; // "invalid event_id" or "invalid user_id": dead-letter it
    bson::ObjectId event_id, user_id;
    std::shared_ptr<RunningJob> running; // none with a bad id
};

// The attempt's registry entry goes in before the job is claimed: between a
// claim and a later registration a job would be neither waiting nor running to
// an act on its event (a cancel there would be overwritten by the outcome, a
// deletion's wait for idle would not see it). None for an unknown or ended job.
template <typename J>
std::optional<ClaimedJob<J>> claim_registered(JobStore& store, const WorkContext& ctx, ShardedMap<J>& jobs,
                                              JobKind kind, const std::string& id, std::uint64_t serial,
                                              const rt::CancellationToken& token) {
    auto seen = jobs.get(id);
    if (!seen || is_final(seen->status)) return std::nullopt;
    const auto event_id = bson::ObjectId::from_hex(seen->payload.event_id);
    const auto user_id = bson::ObjectId::from_hex(seen->payload.user_id);
    if (!event_id || !user_id) {
        // Counted as an attempt, as any other.
        auto copy = claim_job(jobs, id);
        if (!copy) return std::nullopt;
        return ClaimedJob<J>{std::move(*copy), event_id ? "invalid user_id" : "invalid event_id", {}, {}, nullptr};
    }
    auto running = store.register_running(id, kind, *user_id, *event_id, token);
    auto copy = claim_job(jobs, id);
    if (!copy) {
        store.unregister_running(id, running, serial);
        return std::nullopt;
    }
    ctx.record_attempt_start(store);
    return ClaimedJob<J>{std::move(*copy), std::nullopt, *event_id, *user_id, std::move(running)};
}

// Runs `wait` (a wait for an outage) with the attempt's start not counted, and
// recorded so: a program that ends during the outage gives the job back the
// attempt it spent nothing of. Counted again once the wait is over.
template <typename J, typename Wait>
bool uncounted_while(JobStore& store, const WorkContext& ctx, ShardedMap<J>& jobs, const std::string& id, Wait wait) {
    const bool taken = jobs.with(id, [](J* job) {
        if (!job || job->attempts == 0) return false;
        --job->attempts;
        return true;
    });
    if (taken) ctx.record_attempt_start(store);
    const bool back = wait();
    if (!taken) return back;
    jobs.with(id, [](J* job) {
        if (job) ++job->attempts;
    });
    ctx.record_attempt_start(store);
    return back;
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
