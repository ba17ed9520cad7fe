#pragma once

#include "background/job_queue.hpp"
#include "background/outage.hpp"
#include "background/progress.hpp"
#include "db/store/database.hpp"
#include "python_server/client.hpp"
#include "rt/cancellation.hpp"
#include "storage/r2_simple.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veldana::platform::power {
class PowerRequest;
}

// What the background manager is built from: its peers, its settings and the
// switches tests turn.
namespace veldana::background {

struct QueueSettings {
    std::size_t upload_concurrency = 10;
    std::size_t face_concurrency = 4;
    RetryPolicy upload_retry{500, 30'000, 3};
    RetryPolicy face_retry{750, 30'000, 3};
    std::chrono::nanoseconds stuck_threshold = std::chrono::seconds(60);
    // A photo file above this many bytes goes to the sidecar scaled down (tests lower it).
    std::size_t max_image_sent = python_server::kMaxProcessImageBytes;
};

// The program's calls to the sidecar, wherever it runs now; none: no sidecar.
using Sidecar = std::shared_ptr<const python_server::SidecarClient>;

// What the manager works with; the application layer fills it.
struct ManagerDeps {
    std::optional<db::Database> db;
    std::shared_ptr<const storage::R2Storage> storage;
    Sidecar sidecar;
    Emitter emit;
    Audience audience;                                         // none: every window sees every job
    std::shared_ptr<platform::power::PowerRequest> keep_awake; // none: no power requests
    // Signals the deletion sweeper once an attempt has left objects to clean up.
    std::function<void()> wake_cleanup;
    // The database's sentence when it was found empty after an earlier run.
    std::optional<std::string> store_notice;
};

struct ManagerOptions {
    std::filesystem::path snapshot_path; // {app data}/queues/queue.json
    QueueSettings settings;
    std::size_t attempt_threads = kMaxConcurrency; // per queue
    std::chrono::milliseconds paused_requeue{500};
    std::chrono::milliseconds stuck_requeue{500};
    std::chrono::milliseconds stuck_scan{10'000};
    std::chrono::milliseconds snapshot_period{2'000};
    std::chrono::milliseconds stats_period{2'000};
    // An upload that cannot reach the object store waits for it within its
    // attempt, probing as these say, for as long as the store is down.
    OutageTimings store_outage;
    // Tests switch the workers off to look at the tables as the replay left them,
    // and the statistics loop off to drive its ticks themselves.
    bool run_workers = true;
    bool run_stats_loop = true;
    // Off: tests call the journal's record_changes and fold themselves.
    bool run_snapshot_loop = true;
    // Runs after each tick of the snapshot loop: tests wait for a tick to have passed.
    std::function<void()> snapshot_tick_hook;
    // Runs in a folder walk before each file is queued, given the walk's token:
    // tests hold a walk there to act on its event while it runs.
    std::function<void(const rt::CancellationToken&)> walk_file_hook;
};

} // namespace veldana::background
