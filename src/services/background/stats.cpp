#include "background/stats.hpp"

#include "logging/log.hpp"
#include "platform/power.hpp"
#include "rt/interval.hpp"

#include <utility>

namespace veldana::background {

namespace {

constexpr std::string_view kPowerTarget = "veldana_lib::platform";

} // namespace

void stats_tick(BackgroundManager& m, StatsLoopState& state) {
    progress::Heartbeat beat = m.count_heartbeat();
    const bool upload_active = beat.upload_pending + beat.upload_running != 0;
    const bool face_active = beat.face_pending + beat.face_running != 0;
    m.broadcast(std::move(beat));
    const auto& power = m.context().deps.keep_awake;
    if (upload_active || face_active) {
        if (!std::exchange(state.keep_awake, true)) {
            if (power) power->set_system_required(true);
            log::debug(kPowerTarget, "power: ES_SYSTEM_REQUIRED engaged");
        }
    } else if (std::exchange(state.keep_awake, false)) {
        if (power) power->set_system_required(false);
        log::debug(kPowerTarget, "power: returned to normal sleep behavior");
    }
    if (!upload_active && state.upload_was_active) m.broadcast(progress::QueueDrained{JobKind::Upload});
    if (!face_active && state.face_was_active) m.broadcast(progress::QueueDrained{JobKind::Face});
    state.upload_was_active = upload_active;
    state.face_was_active = face_active;
}

void run_stats_loop(BackgroundManager& m, const rt::CancellationToken& token) {
    rt::Interval interval(m.context().options.stats_period);
    StatsLoopState state;
    while (interval.tick(token)) stats_tick(m, state);
}

} // namespace veldana::background
