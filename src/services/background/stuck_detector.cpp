#include "background/stuck_detector.hpp"

#include "background/worker.hpp"
#include "logging/log.hpp"
#include "rt/interval.hpp"

#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::stuck_detector";

} // namespace

std::size_t scan_stuck_jobs(BackgroundManager& m, std::chrono::steady_clock::time_point now) {
    const auto threshold = m.settings().stuck_threshold;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(threshold).count();
    std::vector<std::shared_ptr<RunningJob>> stuck;
    m.store().running_jobs.for_each([&](const std::string&, const std::shared_ptr<RunningJob>& entry) {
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
        m.broadcast(progress::JobStuck{entry->job_id, entry->kind});
        const std::optional<std::string> error = "auto-requeued after " + std::to_string(secs) + "s without progress";
        if (entry->kind == JobKind::Upload)
            set_status(m.store().upload_jobs, entry->job_id, JobStatus::Pending, error);
        else
            set_status(m.store().face_jobs, entry->job_id, JobStatus::Pending, error);
        m.requeue_after(entry->kind, entry->job_id, m.options().stuck_requeue);
    }
    return n;
}

void run_stuck_detector(BackgroundManager& m, std::chrono::milliseconds period, const rt::CancellationToken& token) {
    rt::Interval interval(period);
    while (interval.tick(token)) scan_stuck_jobs(m, std::chrono::steady_clock::now());
}

} // namespace veldana::background
