/*
 * Keeps a job inside its current attempt while a peer it needs is down, probing that peer with
 * growing pauses. Both waits give true once the peer answers, so the work can run again, and false
 * once the token is cancelled. The object store is probed before the first pause, the database
 * only after it.
 */
#include "background/outage.hpp"

#include "logging/log.hpp"

#include <algorithm>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::outage";

} // namespace

bool outlast_store_outage(const storage::R2Storage& store, RunningJob& running, const OutageTimings& timings,
                          const rt::CancellationToken& token) {
    CallAlive waiting(running);
    auto probe = store.reachable(timings.probe_limit, token);
    // Past this line the probe holds an error, which the warning below reads.
    if (probe || token.is_cancelled()) return false;
    if (timings.failed_probe) timings.failed_probe();
    WaitingFor why(running, WaitCause::Store);
    log::warn(kTarget, "object store unreachable; waiting for it",
              {{"job_id", running.job_id}, {"error", probe.error().display()}});
    auto pause = std::max(timings.first_probe, std::chrono::milliseconds(1));
    for (std::uint32_t probes = 1;; ++probes) {
        if (token.wait_for(pause)) return false;
        // With the default timings the pauses run 1, 2, 4, 8, 16 and then 30 seconds. The inner
        // max keeps a max_probe set below first_probe from shortening the pause.
        pause = std::min(pause * 2, std::max(timings.max_probe, timings.first_probe));
        probe = store.reachable(timings.probe_limit, token);
        // Checked before the answer, so a probe cut short by cancellation is not counted as
        // failed.
        if (token.is_cancelled()) return false;
        if (probe) {
            // One is added for the probe made before the loop.
            log::info(kTarget, "object store reachable again", {{"job_id", running.job_id}, {"probes", probes + 1}});
            return true;
        }
        if (timings.failed_probe) timings.failed_probe();
        log::debug(kTarget, "object store still unreachable",
                   {{"job_id", running.job_id}, {"probes", probes + 1}, {"error", probe.error().display()}});
    }
}

bool outlast_unwritable_store(const db::Database& db, RunningJob& running, const OutageTimings& timings,
                              const rt::CancellationToken& token) {
    CallAlive waiting(running);
    auto probe = [&] {
        db::UpdateOptions upsert;
        upsert.upsert = true;
        // The fixed _id makes repeated probes rewrite one document.
        return db.collection("store_probe")
            .update_one(bson::Document{{"_id", "probe"}},
                        bson::Document{{"$set", bson::Document{{"at", bson::DateTime::now()}}}}, upsert);
    };
    WaitingFor why(running, WaitCause::Disk);
    log::warn(kTarget, "database cannot write; waiting for it", {{"job_id", running.job_id}});
    auto pause = std::max(timings.first_probe, std::chrono::milliseconds(1));
    for (std::uint32_t probes = 1;; ++probes) {
        if (token.wait_for(pause)) return false;
        pause = std::min(pause * 2, std::max(timings.max_probe, timings.first_probe));
        auto answer = probe();
        if (token.is_cancelled()) return false;
        if (answer) {
            log::info(kTarget, "database writes again", {{"job_id", running.job_id}, {"probes", probes}});
            return true;
        }
        log::debug(kTarget, "database still cannot write",
                   {{"job_id", running.job_id}, {"probes", probes}, {"error", answer.error().display()}});
    }
}

} // namespace veldana::background
