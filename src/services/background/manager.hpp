#pragma once

#include "background/folder_upload.hpp"
#include "background/job.hpp"
#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/journal.hpp"
#include "background/options.hpp"
#include "background/progress.hpp"
#include "background/scope.hpp"
#include "background/snapshot.hpp"
#include "background/walk_set.hpp"
#include "background/work_context.hpp"
#include "error/result.hpp"
#include "rt/executor.hpp"
#include "rt/notify.hpp"
#include "rt/timers.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The one shared object of the background jobs: the job tables, the two
// queues, the journal and the progress channel, and the tasks that run them.
//
// Threads: the manager owns a fixed set of loop threads (forwarder, the two
// workers, stuck detector, snapshot, statistics), each queue's pool of attempt
// threads sized by the largest concurrency, and one timer thread for every
// delayed re-queue (retry back-off, paused and stuck re-queues). Nothing holds
// a thread for a queued, paused or waiting job.
namespace veldana::background {

struct QueueStats {
    QueueCounts upload, face;
    bool upload_paused = false, face_paused = false;
    std::size_t upload_concurrency = 0, face_concurrency = 0;
};
Json to_json(const QueueStats& stats);

// What the user must hear of beside the counts: queue entries a damaged
// journal lost at this start, jobs kept aside because their event is missing,
// and the database's own sentence when it was found empty at the start.
// `waiting`: what work of the scope waits for now, one entry per cause, with the
// earliest `since` of its jobs, how many wait, and the ids of the running
// attempts among them (as many as the queues run at once at most).
struct WaitNotice {
    WaitCause cause = WaitCause::Store;
    std::int64_t since = 0;
    std::size_t uploads = 0, faces = 0;
    std::vector<std::string> running;
};
struct QueueNotices {
    std::size_t journal_lost = 0;
    std::size_t held_upload = 0, held_face = 0;
    std::optional<std::string> store;
    std::vector<WaitNotice> waiting;
};
Json to_json(const QueueNotices& notices);

class BackgroundManager {
public:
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
    // The face jobs of the event's photos among `photo_ids` (ids in lower case):
    // running attempts asked to stop, pending and failed ones cancelled. The
    // number of jobs named. For photos being removed, whose jobs have nothing left to do.
    std::uint32_t cancel_face_jobs_of_photos(const std::string& event_id, const std::set<std::string>& photo_ids,
                                             const Scope& scope = Scope::all());
    // The same, but running attempts are finished on the spot.
    std::uint32_t force_abort_event(const std::string& event_id, const Scope& scope = Scope::all());
    // False when no job of the scope has the id (another studio's job is as unknown as none);
    // the command answers both alike.
    bool cancel_job(const std::string& job_id, const Scope& scope = Scope::all());
    // Completed, cancelled and dead-lettered jobs leave the tables.
    std::size_t clear_completed(const Scope& scope = Scope::all());
    // Every job in scope, as cancel_jobs_of_event does for one event.
    std::uint32_t cancel_all(const Scope& scope = Scope::all());
    // Waits until no attempt of the event (of any event when none) is running;
    // false when the time ran out or the token was cancelled first.
    bool wait_until_idle(const std::optional<std::string>& event_id, std::chrono::milliseconds limit,
                         const rt::CancellationToken& token = {});
    // Cancels every job until none is pending or running, looking again at each
    // attempt's end: an attempt may claim its job just before a cancel, and a
    // finishing upload queues its face job. False when the time ran out or the
    // token was cancelled first.
    bool settle(std::chrono::milliseconds limit, const rt::CancellationToken& token = {});

    // Sets the flag and broadcasts QueuePaused / QueueResumed.
    void set_paused(JobKind kind, bool paused);
    bool paused(JobKind kind) const { return queues_.of(kind).paused(); }
    // Ids of a held queue wait without an attempt: the queue is paused, or, for
    // faces, the supervisor reports the sidecar down (attempts against an absent
    // sidecar fail in a millisecond and would all be spent).
    bool held(JobKind kind) const { return queues_.of(kind).held(); }
    void set_queue_concurrency(JobKind kind, std::size_t n) { queues_.of(kind).set_concurrency(n); }
    QueueStats compute_queue_stats(const Scope& scope = Scope::all()) const;
    // The held jobs counted are those of the scope.
    QueueNotices notices(const Scope& scope = Scope::all()) const;
    // Held jobs of the scope are dropped for good, and the snapshot says so
    // before it answers; the number dropped.
    Result<std::size_t> discard_held_jobs(const Scope& scope = Scope::all());
    // Every job of the scope as the page's job records (job_listing::current_jobs), face
    // jobs named by their photo's file name.
    Json list_jobs(const Scope& scope = Scope::all()) const;
    // Each dead-lettered face job whose last error `cause` picks is queued
    // again as a new job, on the disk with the next sync_journal(), and leaves
    // the table (as it does when its photo has a job queued already); the
    // number queued.
    std::size_t requeue_deadlettered_faces(const std::function<bool(const std::string& error)>& cause);

    // Accepts a folder walk and runs it on the walk pool (background::start_folder_walk).
    Status start_folder_walk(FolderRun run);
    // Walks the folder and queues its files on the caller's thread
    // (background::enqueue_folder_files).
    WalkCounts enqueue_folder_files(const FolderRun& run, const rt::CancellationToken& token = {});

    // The exit flush: the journal brought up to date and folded into a new
    // snapshot (warning on failure), and nothing recorded afterwards.
    void shutdown();

    std::shared_ptr<RunningJob> register_running_job(const std::string& job_id, JobKind kind, bson::ObjectId user_id,
                                                     bson::ObjectId event_id, rt::CancellationToken token) {
        return store_.register_running(job_id, kind, user_id, event_id, std::move(token));
    }

    // Never waits; dropped when nobody listens.
    void broadcast(ProgressEvent event) { progress_.send(std::move(event)); }
    // A receiver of the records sent from now on.
    ProgressReceiver subscribe() const { return progress_.subscribe(); }

    // The turns of uploads of one content or name to one event, which the
    // direct uploads take with the queued ones.
    photos::same_content::UploadLocks& direct_upload_locks() { return store_.upload_locks; }

private:
    // The one view of the parts from outside: tests that check what no
    // operation shows (tests/services/background/parts.hpp).
    friend struct TestParts;

    BackgroundManager(ManagerDeps deps, ManagerOptions options);
    void start_tasks();
    ManagerParts parts() { return {store_, queues_, context_}; }
    // Folder walks run on their own pool, two at a time, each entered in the walk set while it runs.
    FolderWalks folder_walks();
    // What an enqueue hands its job to.
    Intake intake(JobKind kind);
    // Stops the walks, asks the running attempts to stop and cancels the waiting
    // jobs of the scope (of the event when one is named); the number named.
    std::uint32_t cancel_of(const std::optional<std::string>& event_id, const Scope& scope);
    // Cancels the waiting jobs of the scope (of the event when one is named) in every table.
    void cancel_waiting(const Scope& scope, const std::optional<std::string>& event_id,
                        std::vector<progress::JobCancelled>& noted);
    std::vector<std::shared_ptr<RunningJob>> running_of(const std::optional<std::string>& event_id, const Scope& scope,
                                                        std::vector<JobKind>* kinds);
    // Records the jobs an act changed before it answers.
    void record_now();
    // The face queue's hold: the sidecar reports down. Notes since when it has been down.
    bool sidecar_down() const;
    // Walks feeding the jobs an act is about to cancel queue nothing after it.
    void stop_walks(const std::optional<std::string>& event_id, const Scope& scope);

    ManagerDeps deps_;
    ManagerOptions options_;
    // Milliseconds since the epoch at which face work first found the sidecar down; 0 while it is up.
    mutable std::atomic<std::int64_t> sidecar_down_since_{0};
    JobStore store_;
    WalkSet walk_set_;
    ProgressSender progress_{kProgressCapacity};
    std::optional<ProgressReceiver> forwarder_rx_; // taken by the forwarder
    rt::CancellationToken token_;
    std::unique_ptr<rt::Executor> blocking_;
    std::unique_ptr<rt::Timers> timers_;
    std::unique_ptr<JobQueue> upload_q_, face_q_;
    Queues queues_;

    std::atomic<bool> snapshot_frozen_{false}; // set by the exit flush
    std::atomic<std::size_t> journal_lost_{0};
    std::shared_ptr<SnapshotStore> snapshot_store_;
    std::unique_ptr<QueueJournal> journal_;
    WorkContext context_;

    rt::Notify replayed_; // the snapshot loop waits for it
    std::unique_ptr<rt::Executor> loops_, walks_;
    std::once_flag stopped_;
};

} // namespace veldana::background
