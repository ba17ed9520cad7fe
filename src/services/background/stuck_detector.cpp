#include "background/stuck_detector.hpp"

#include "background/worker.hpp"
#include "logging/log.hpp"
#include "rt/interval.hpp"

#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::stuck_detector";

struct Settled {
    bool dead = false; // the job had spent its attempts
    std::uint32_t attempts = 0;
    std::string key;
};

// Back to pending with the requeue's text, or, once the job has spent its
// attempts, dead-lettered: a job that never moves is not sent again for ever.
template <typename J>
std::optional<Settled> settle(ShardedMap<J>& jobs, const std::string& id, const RetryPolicy& policy,
                              const std::string& requeued, const std::string& gave_up) {
    return jobs.with(id, [&](J* j) -> std::optional<Settled> {
        if (!j) return std::nullopt;
        const bool dead = j->attempts >= policy.max_attempts;
        j->status = dead ? JobStatus::Deadlettered : JobStatus::Pending;
        j->last_error = dead ? gave_up : requeued;
        return Settled{dead, j->attempts, dedup_key(*j)};
    });
}

ProgressEvent gave_up_event(const UploadJob& job, const std::string& error, std::uint32_t attempts) {
    return progress::UploadFailed{job.id, job.payload.event_id, error, attempts, false, job.payload.user_id};
}

ProgressEvent gave_up_event(const FaceJob& job, const std::string& error, std::uint32_t attempts) {
    return progress::FaceFailed{job.id, job.payload.event_id, job.payload.photo_id, error, attempts,
                                false,  job.payload.user_id};
}

} // namespace

std::size_t scan_stuck_jobs(JobStore& store, const Queues& queues, const WorkContext& ctx,
                            std::chrono::steady_clock::time_point now) {
    const auto threshold = ctx.options.settings.stuck_threshold;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(threshold).count();
    std::vector<std::shared_ptr<RunningJob>> stuck;
    store.running_jobs.for_each([&](const Text&, const std::shared_ptr<RunningJob>& entry) {
        if (!entry) return;
        // A peer call with its own time-out is alive, not stuck.
        if (entry->calls_alive.load() > 0) return;
        const auto last = entry->last_progress();
        const auto idle = last > now ? std::chrono::steady_clock::duration::zero() : now - last;
        if (idle > threshold) stuck.push_back(entry);
    });
    std::size_t n = 0;
    for (const auto& entry : stuck) {
        // The attempt may be writing its own outcome right now; whoever settles first wins.
        if (entry->settled.exchange(true)) continue;
        ++n;
        log::warn(kTarget, "job stuck > " + std::to_string(secs) + "s; cancelling for requeue",
                  {{"job_id", entry->job_id}, {"kind", kind_debug(entry->kind)}});
        entry->cancel.cancel();
        ctx.broadcast(progress::JobStuck{entry->job_id, entry->kind, entry->user_id.to_hex()});
        const std::string requeued = "auto-requeued after " + std::to_string(secs) + "s without progress";
        const std::string gave_up = "no progress for " + std::to_string(secs) + "s; attempts spent";
        JobQueue& queue = queues.of(entry->kind);
        const auto done = store.of_kind(entry->kind, [&](auto& table) {
            auto& jobs = table.jobs();
            auto settled = settle(jobs, entry->job_id, queue.retry(), requeued, gave_up);
            if (settled && settled->dead) {
                table.keys().release(settled->key);
                if (auto job = jobs.get(entry->job_id)) ctx.broadcast(gave_up_event(*job, gave_up, settled->attempts));
            }
            return settled;
        });
        // A job that has left its table is sent anyway; the worker ignores an unknown id.
        if (!done || !done->dead) queue.requeue_after(entry->job_id, ctx.options.stuck_requeue);
    }
    return n;
}

void run_stuck_detector(JobStore& store, const Queues& queues, const WorkContext& ctx, std::chrono::milliseconds period,
                        const rt::CancellationToken& token) {
    rt::Interval interval(period);
    while (interval.tick(token)) scan_stuck_jobs(store, queues, ctx, std::chrono::steady_clock::now());
}

} // namespace veldana::background
