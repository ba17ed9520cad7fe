#pragma once

#include "background/job_store.hpp"
#include "db/store/database.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <chrono>
#include <functional>
#include <string>

// Outages of the peers the pipelines need: while the object store cannot be
// reached, an upload waits for it instead of spending its attempts on failures
// that take milliseconds each.
namespace veldana::background {

struct OutageTimings {
    std::chrono::milliseconds first_probe{1'000}; // doubled after each failed probe
    std::chrono::milliseconds max_probe{30'000};
    std::chrono::milliseconds probe_limit{10'000}; // one probe's own time-out
    // Runs after each probe of the object store that failed: tests count the failures an outage outlasts.
    std::function<void()> failed_probe;
};

// After a failure another attempt may mend: true when the store could not be
// reached and answers again, so the work is worth running again within the
// same attempt; false when it answers at once (the failure stands) or on
// cancellation. No limit: a store that is down is no fault of the photo, so
// however long it stays down no upload is spent on it. The wait is not stuck.
bool outlast_store_outage(const storage::R2Storage& store, RunningJob& running, const OutageTimings& timings,
                          const rt::CancellationToken& token);

// After a failure to write a record: true once the database takes a write again
// (probed with a one-document upsert in "store_probe"), so that the work runs
// again within the same attempt; false on cancellation. A store whose disk is
// full or whose file is locked comes back when it comes back: no limit here.
bool outlast_unwritable_store(const db::Database& db, RunningJob& running, const OutageTimings& timings,
                              const rt::CancellationToken& token);

} // namespace veldana::background
