#pragma once

#include "background/job.hpp"
#include "background/job_store.hpp"
#include "background/journal.hpp"
#include "background/outage.hpp"
#include "background/progress.hpp"
#include "background/snapshot.hpp"
#include "background/upload_pacing.hpp"
#include "background/walk_set.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "python_server/client.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"
#include "rt/timers.hpp"
#include "storage/r2_simple.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace veldana::platform::power {
class PowerRequest;
}

// The one shared object of the background jobs: job tables, the two job-id
// queues, the concurrency semaphores, the paused flags, the settings and the
// progress channel, and the tasks that run the queues.
//
// Threads: the manager owns a fixed set of loop threads (forwarder, the two
// workers, stuck detector, snapshot, statistics), one pool of attempt threads
// per queue sized by the largest concurrency, and one timer thread for every
// delayed re-queue (retry back-off, paused and stuck re-queues). Nothing holds
// a thread for a queued, paused or waiting job.
namespace veldana::background {

inline constexpr std::size_t kQueueCapacity = 100'000;
inline constexpr std::size_t kMaxConcurrency = 64;

struct RetryPolicy {
    std::uint64_t base_ms = 500;
    std::uint64_t max_ms = 30'000;
    std::uint32_t max_attempts = 3;
};

struct QueueSettings {
    std::size_t upload_concurrency = 10;
    std::size_t face_concurrency = 4;
    RetryPolicy upload_retry{500, 30'000, 3};
    RetryPolicy face_retry{750, 30'000, 3};
    std::chrono::nanoseconds stuck_threshold = std::chrono::seconds(60);
    // A photo file above this many bytes goes to the sidecar scaled down (tests lower it).
    std::size_t max_image_sent = python_server::kMaxProcessImageBytes;
};

// base × 2^min(attempts − 1, 15), saturating, capped at max_ms.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempts);
// Uniform in [0, delay / 4] from a per-thread wyrand generator.
std::uint64_t retry_jitter_ms(std::uint64_t delay);

// The program's calls to the sidecar, wherever it runs now; none: no sidecar.
using Sidecar = std::shared_ptr<const python_server::SidecarClient>;

// Which jobs an act covers: one user's (a studio acting on its own work), or
// every job (an administrator, the program itself).
struct Scope {
    std::optional<std::string> user_id; // 24 lower-case hex digits; none: all users

    static Scope all() { return {}; }
    static Scope of_user(std::string id) { return {std::move(id)}; }
    bool covers(std::string_view job_user) const { return !user_id || *user_id == job_user; }
};

struct QueueCounts {
    std::size_t pending = 0, running = 0, completed = 0, failed = 0, cancelled = 0, deadlettered = 0;
    void count(JobStatus s);
    bool operator==(const QueueCounts&) const = default;
};

struct QueueStats {
    QueueCounts upload, face;
    bool upload_paused = false, face_paused = false;
    std::size_t upload_concurrency = 0, face_concurrency = 0;
};
Json to_json(const QueueStats& stats);

// What the user must hear of beside the counts: queue entries a damaged
// journal lost at this start, jobs kept aside because their event is missing,
// and the database's own sentence when it was found empty at the start.
struct QueueNotices {
    std::size_t journal_lost = 0;
    std::size_t held_upload = 0, held_face = 0;
    std::optional<std::string> store;
};
Json to_json(const QueueNotices& notices);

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
    // attempt, probing as these say, for at most `outage_limit` before the
    // attempt fails.
    OutageTimings store_outage;
    std::chrono::milliseconds outage_limit{600'000};
    // Tests switch the workers off to look at the tables as the replay left them,
    // and the statistics loop off to drive its ticks themselves.
    bool run_workers = true;
    bool run_stats_loop = true;
    // Off: tests call the journal's record_changes and fold themselves.
    bool run_snapshot_loop = true;
    // Runs in a folder walk before each file is queued, given the walk's token:
    // tests hold a walk there to act on its event while it runs.
    std::function<void(const rt::CancellationToken&)> walk_file_hook;
};

// When an accepted job is on the disk: before the enqueue returns, or with the
// caller's next sync_journal() (callers that queue many, or whose work is
// recorded otherwise, such as a folder walk).
enum class Durability { Synced, Deferred };

class BackgroundManager : public std::enable_shared_from_this<BackgroundManager> {
public:
    using IdQueue = rt::Channel<Text>;

    // Builds the manager and starts its tasks: forwarder, snapshot replay (the
    // snapshot loop starts once the replay has read the file), the two workers,
    // stuck detector and statistics loop.
    static std::shared_ptr<BackgroundManager> start(ManagerDeps deps, ManagerOptions options);
    ~BackgroundManager();
    BackgroundManager(const BackgroundManager&) = delete;
    BackgroundManager& operator=(const BackgroundManager&) = delete;

    // Ends every task and waits for them; for tests and the end of the process.
    void stop();

    // Validation "duplicate upload (already queued)"; Unavailable when closed;
    // Io when the job could not be written to the queue journal.
    Result<std::string> enqueue_upload(UploadPayload payload, std::optional<std::string> batch_id,
                                       Durability durability = Durability::Synced);
    // Validation "duplicate face job (already queued)"; Unavailable when closed;
    // Io when the job could not be written to the queue journal.
    Result<std::string> enqueue_face(FacePayload payload, std::optional<std::string> batch_id,
                                     Durability durability = Durability::Synced);
    // Every job queued with Durability::Deferred so far on the disk.
    Status sync_journal();

    // The event's folder walks are stopped first; then its running attempts are
    // asked to stop, and its pending and failed jobs become cancelled and free
    // their keys. The number of jobs named.
    std::uint32_t cancel_jobs_of_event(const std::string& event_id, const Scope& scope = Scope::all());
    // The same, but running attempts are finished on the spot.
    std::uint32_t force_abort_event(const std::string& event_id, const Scope& scope = Scope::all());
    // False when no job of the scope has the id (another studio's job is as unknown as none).
    bool cancel_job(const std::string& job_id, const Scope& scope = Scope::all());
    // Completed, cancelled and dead-lettered jobs leave the tables.
    std::size_t clear_completed(const Scope& scope = Scope::all());
    // Every job in scope, as cancel_jobs_of_event does for one event.
    std::uint32_t cancel_all(const Scope& scope = Scope::all());
    // Waits until no attempt of the event (of any event when none) is running;
    // false when the time ran out or the token was cancelled first.
    bool wait_until_idle(const std::optional<std::string>& event_id, std::chrono::milliseconds limit,
                         const rt::CancellationToken& token = {});

    // Sets the flag and broadcasts QueuePaused / QueueResumed.
    void set_paused(JobKind kind, bool paused);
    // Ids of a held queue wait without an attempt: the queue is paused, or, for
    // faces, the supervisor reports the sidecar down (attempts against an absent
    // sidecar fail in a millisecond and would all be spent).
    bool held(JobKind kind) const;
    void set_queue_concurrency(JobKind kind, std::size_t n);
    QueueStats compute_queue_stats(const Scope& scope = Scope::all()) const;
    // The held jobs counted are those of the scope.
    QueueNotices notices(const Scope& scope = Scope::all()) const;
    // Held jobs of the scope are dropped for good, and the snapshot says so
    // before it answers; the number dropped.
    Result<std::size_t> discard_held_jobs(const Scope& scope = Scope::all());
    // The replay: entries of the queue journal that damage took.
    void note_journal_loss(std::size_t lost) { journal_lost_ += lost; }
    // The heartbeat's counts, as compute_queue_stats counts them: of every job,
    // and of each owner's jobs.
    progress::Heartbeat count_heartbeat() const;

    // The exit flush: the journal brought up to date and folded into a new
    // snapshot (warning on failure), and nothing recorded afterwards.
    void shutdown();

    // An attempt counts from its start: it is in the journal before it runs,
    // so that a process that dies during it does not give the job its
    // attempt back.
    void record_attempt_start();

    std::shared_ptr<RunningJob> register_running_job(const std::string& job_id, JobKind kind, bson::ObjectId user_id,
                                                     bson::ObjectId event_id, rt::CancellationToken token);
    // Removes the entry only while it is still this attempt's own.
    void unregister_running_job(const std::string& job_id, const std::shared_ptr<RunningJob>& entry,
                                std::uint64_t serial);

    // Never waits; dropped when nobody listens.
    void broadcast(ProgressEvent event) { progress_.send(std::move(event)); }
    // A receiver of the records sent from now on.
    ProgressReceiver subscribe() const { return progress_.subscribe(); }

    // Sends the id again after the delay, from the timer thread; a full queue
    // hands the wait to the blocking pool.
    void requeue_after(JobKind kind, Text id, std::chrono::milliseconds delay);
    // Holds an id of a paused queue until the queue is resumed.
    void park(JobKind kind, Text id);

    JobStore& store() { return store_; }
    // The turns of uploads of one content or name to one event, queued or direct.
    photos::same_content::UploadLocks& upload_locks() { return store_.upload_locks; }
    const JobStore& store() const { return store_; }
    QueueSettings settings() const;
    const ManagerDeps& deps() const { return deps_; }
    const ManagerOptions& options() const { return options_; }
    IdQueue& queue(JobKind kind) { return kind == JobKind::Upload ? *upload_q_ : *face_q_; }
    rt::Semaphore& permits(JobKind kind) { return kind == JobKind::Upload ? upload_permits_ : face_permits_; }
    // Below the upload permits: how many uploads the line takes at once.
    UploadPacing& upload_pacing() { return upload_pacing_; }
    rt::Executor& attempts(JobKind kind) { return kind == JobKind::Upload ? *upload_pool_ : *face_pool_; }
    std::uint64_t next_serial() { return ++serial_; }
    // Folder walks run here, two at a time, each entered in walk_set while it runs.
    rt::Executor& walks() { return *walks_; }
    WalkSet& walk_set() { return walk_set_; }
    std::atomic<bool>& keep_awake_flag() { return keep_awake_; }
    const rt::CancellationToken& token() const { return token_; }
    SnapshotStore& snapshot_store() { return *snapshot_store_; }
    QueueJournal& journal() { return *journal_; }
    // True once the exit flush has saved: no periodic save replaces it.
    bool snapshot_frozen() const { return snapshot_frozen_; }
    // Lets the snapshot loop start: the replay calls it once it has read the
    // file and filled the tables.
    void start_snapshot_loop();

private:
    BackgroundManager(ManagerDeps deps, ManagerOptions options);
    void start_tasks();
    void flush_parked(JobKind kind);
    template <typename J>
    std::uint32_t cancel_waiting(ShardedMap<J>& jobs, KeySet& keys, JobKind kind, const Scope& scope,
                                 const std::optional<std::string>& event_id,
                                 std::vector<progress::JobCancelled>& noted);
    std::vector<std::shared_ptr<RunningJob>> running_of(const std::optional<std::string>& event_id, const Scope& scope,
                                                        std::vector<JobKind>* kinds);
    void notify_idle();
    // Records the jobs an act changed before it answers.
    void record_now();
    // Walks feeding the jobs an act is about to cancel queue nothing after it.
    void stop_walks(const std::optional<std::string>& event_id, const Scope& scope);

    ManagerDeps deps_;
    ManagerOptions options_;
    JobStore store_;
    WalkSet walk_set_;
    ProgressSender progress_{kProgressCapacity};
    std::optional<ProgressReceiver> forwarder_rx_; // taken by the forwarder
    std::shared_ptr<IdQueue> upload_q_, face_q_;
    rt::Semaphore upload_permits_, face_permits_;
    UploadPacing upload_pacing_{kMaxConcurrency};
    std::atomic<bool> keep_awake_{false};
    std::atomic<std::uint64_t> serial_{0};

    mutable std::shared_mutex settings_mutex_;
    QueueSettings settings_; // guarded by settings_mutex_

    std::mutex parked_mutex_;
    std::deque<Text> parked_upload_, parked_face_;                       // guarded by parked_mutex_
    bool flush_scheduled_upload_ = false, flush_scheduled_face_ = false; // guarded by parked_mutex_

    std::mutex idle_mutex_;
    std::condition_variable_any idle_cv_;

    std::atomic<bool> snapshot_frozen_{false}; // set by the exit flush
    std::atomic<std::size_t> journal_lost_{0};
    std::shared_ptr<SnapshotStore> snapshot_store_;
    std::unique_ptr<QueueJournal> journal_;

    rt::CancellationToken token_;
    rt::Notify replayed_; // the snapshot loop waits for it
    std::unique_ptr<rt::Executor> loops_, upload_pool_, face_pool_, blocking_, walks_;
    std::unique_ptr<rt::Timers> timers_;
    std::once_flag stopped_;
};

} // namespace veldana::background
