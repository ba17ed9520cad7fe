/*
 * Each tick counts the jobs of both queues by owner, adds the counts up into one heartbeat and
 * broadcasts it. From the same counts it decides whether the machine must stay awake and whether a
 * queue has just run empty. StatsLoopState carries the answers of the previous tick, so power
 * requests and drained reports go out on a change and not at every tick. It lives in
 * run_stats_loop, so a new loop starts with nothing active.
 */
#include "background/stats.hpp"

#include "background/scope.hpp"
#include "logging/log.hpp"
#include "platform/power.hpp"
#include "rt/interval.hpp"

#include <map>
#include <utility>

namespace veldana::background {

namespace {

constexpr std::string_view kPowerTarget = "veldana_lib::platform";

} // namespace

progress::Heartbeat count_heartbeat(const JobStore& store) {
    // std::less<> lets find take the view as it is; a string is built only at an owner's first
    // job.
    std::map<std::string, std::pair<QueueCounts, QueueCounts>, std::less<>> owners; // upload, face
    auto of = [&](const Text& user) -> std::pair<QueueCounts, QueueCounts>& {
        auto it = owners.find(user.view());
        if (it == owners.end()) it = owners.emplace(user.str(), std::pair<QueueCounts, QueueCounts>{}).first;
        return it->second;
    };
    store.uploads.jobs().for_each(
        [&](const Text&, const UploadJob& j) { of(j.payload.user_id).first.count(j.status); });
    store.faces.jobs().for_each([&](const Text&, const FaceJob& j) { of(j.payload.user_id).second.count(j.status); });
    progress::Heartbeat beat;
    for (const auto& [owner, c] : owners) {
        const auto& [up, face] = c;
        const progress::HeartbeatCounts counts{up.pending,   up.running,   up.failed,
                                               face.pending, face.running, face.failed};
        beat += counts;
        beat.owners.emplace(owner, counts);
    }
    return beat;
}

void stats_tick(const ManagerParts& parts, StatsLoopState& state) {
    progress::Heartbeat beat = count_heartbeat(parts.store);
    // Failed jobs do not count: 0 pending, 0 running and 3 failed is inactive. Read both flags
    // before the beat is moved into the broadcast.
    const bool upload_active = beat.upload_pending + beat.upload_running != 0;
    const bool face_active = beat.face_pending + beat.face_running != 0;
    parts.context.broadcast(std::move(beat));
    const auto& power = parts.context.deps.keep_awake;
    if (upload_active || face_active) {
        // The flag changes even without a power service, so the log line still comes once per
        // change.
        if (!std::exchange(state.keep_awake, true)) {
            if (power) power->set_system_required(true);
            log::debug(kPowerTarget, "power: ES_SYSTEM_REQUIRED engaged");
        }
    } else if (std::exchange(state.keep_awake, false)) {
        if (power) power->set_system_required(false);
        log::debug(kPowerTarget, "power: returned to normal sleep behavior");
    }
    // Needs activity at the previous tick: a queue empty from the start reports nothing, nor does
    // a job that comes and goes between two ticks.
    if (!upload_active && state.upload_was_active) parts.context.broadcast(progress::QueueDrained{JobKind::Upload});
    if (!face_active && state.face_was_active) parts.context.broadcast(progress::QueueDrained{JobKind::Face});
    state.upload_was_active = upload_active;
    state.face_was_active = face_active;
}

void run_stats_loop(const ManagerParts& parts, const rt::CancellationToken& token) {
    rt::Interval interval(parts.context.options.stats_period);
    StatsLoopState state;
    while (interval.tick(token)) stats_tick(parts, state);
}

} // namespace veldana::background
