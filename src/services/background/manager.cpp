/*
 * Owns the parts that queue, run, cancel and persist upload and face jobs, and sequences their
 * start and stop. A job enters through an enqueue call, which passes it to its table with an
 * intake of journal, queue and progress channel; the worker loops started here then take it on.
 * Cancels go the other way: folder walks are stopped first, running attempts get their token
 * cancelled, waiting jobs are cancelled in the tables, then the changes are broadcast and recorded
 * in the journal. The running-jobs registry and the job tables are shared state, and where both
 * are needed the registry is locked first. The journal has to be open before a loop or command can
 * queue, and the exit flush comes before the attempts are told to stop.
 */
#include "background/manager.hpp"

#include "background/face_queue.hpp"
#include "background/job_listing.hpp"
#include "background/persistence.hpp"
#include "background/stats.hpp"
#include "background/stuck_detector.hpp"
#include "background/upload_queue.hpp"
#include "logging/log.hpp"
#include "text/lower_case.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::manager";

} // namespace

Json to_json(const QueueStats& s) {
    // One lambda for both queues, so that the upload and face objects have the same six keys.
    auto counts = [](const QueueCounts& c) {
        Json o = Json::object();
        o["pending"] = c.pending;
        o["running"] = c.running;
        o["completed"] = c.completed;
        o["failed"] = c.failed;
        o["cancelled"] = c.cancelled;
        o["deadlettered"] = c.deadlettered;
        return o;
    };
    Json o = Json::object();
    o["upload"] = counts(s.upload);
    o["face"] = counts(s.face);
    o["upload_paused"] = s.upload_paused;
    o["face_paused"] = s.face_paused;
    o["upload_concurrency"] = s.upload_concurrency;
    o["face_concurrency"] = s.face_concurrency;
    return o;
}

Json to_json(const QueueNotices& n) {
    Json o = Json::object();
    o["journal_lost"] = n.journal_lost;
    o["held_upload"] = n.held_upload;
    o["held_face"] = n.held_face;
    // The key is written even when there is no notice, as null, so a reader need not tell a
    // missing key from an empty one.
    o["store"] = n.store ? Json(*n.store) : Json(nullptr);
    Json waiting = Json::array();
    for (const auto& w : n.waiting)
        waiting.push_back({{"cause", wait_cause_name(w.cause)},
                           {"since", w.since},
                           {"uploads", w.uploads},
                           {"faces", w.faces},
                           {"running", w.running}});
    o["waiting"] = std::move(waiting);
    return o;
}

// Besides answering, keeps the time the outage was first noticed, which is why a const method
// writes a mutable atomic. Without a sidecar in the deps it answers false, so face work is not
// held on its account.
bool BackgroundManager::sidecar_down() const {
    const bool down = deps_.sidecar && deps_.sidecar->watch().reports_down();
    if (!down) {
        sidecar_down_since_.store(0);
        return false;
    }
    // The exchange succeeds only while the stored time is 0, so the first caller to see the outage
    // sets it and later ones leave it. Found down at 1000 and asked again at 1500, it still holds
    // 1000; once the sidecar is up it returns to 0, and the next outage gets its own time.
    std::int64_t none = 0;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    sidecar_down_since_.compare_exchange_strong(none, now.count());
    return true;
}

// Members are built in the order the header declares them, not the order written here: the timers
// and the blocking pool must stand before the queues that refer to them, and the journal before
// the context that does. Moving a declaration in the header can break this.
BackgroundManager::BackgroundManager(ManagerDeps deps, ManagerOptions options)
    : deps_(std::move(deps)), options_(std::move(options)), blocking_(std::make_unique<rt::Executor>("bg-blocking", 2)),
      timers_(std::make_unique<rt::Timers>("bg-timers")),
      upload_q_(std::make_unique<JobQueue>(JobQueue::Setup{JobKind::Upload,
                                                           "bg-upload",
                                                           options_.settings.upload_concurrency,
                                                           options_.settings.upload_retry,
                                                           options_.attempt_threads,
                                                           options_.paused_requeue,
                                                           {},
                                                           true},
                                           *timers_, *blocking_, token_)),
      face_q_(std::make_unique<JobQueue>(
          JobQueue::Setup{JobKind::Face, "bg-face", options_.settings.face_concurrency, options_.settings.face_retry,
                          options_.attempt_threads, options_.paused_requeue, [this] { return sidecar_down(); }, false},
          *timers_, *blocking_, token_)),
      queues_(*upload_q_, *face_q_), snapshot_store_(std::make_shared<SnapshotStore>()),
      journal_(std::make_unique<QueueJournal>(snapshot_store_)), context_{deps_,
                                                                          options_,
                                                                          progress_,
                                                                          *journal_,
                                                                          token_,
                                                                          [this](FacePayload payload,
                                                                                 std::optional<std::string> batch_id) {
                                                                              // Queued from inside the work context, so the job is
                                                                              // written to the journal without waiting for a
                                                                              // flush; a later sync puts it on the disk.
                                                                              return enqueue_face(std::move(payload),
                                                                                                  std::move(batch_id),
                                                                                                  Durability::Deferred);
                                                                          }} {
    // The journal was built with this same store object, so a path set now reaches it too; it must
    // be set before start_tasks() opens the journal.
    snapshot_store_->path = options_.snapshot_path;
    // Subscribed here, not in the forwarder's task, because a receiver gets only what is sent
    // after it exists: events sent before that thread first runs would be missed.
    forwarder_rx_.emplace(progress_.subscribe());
}

std::shared_ptr<BackgroundManager> BackgroundManager::start(ManagerDeps deps, ManagerOptions options) {
    // The constructor is private, so std::make_shared could not call it. The tasks start only once
    // the object is complete, since they use its members from other threads at once.
    std::shared_ptr<BackgroundManager> m(new BackgroundManager(std::move(deps), std::move(options)));
    m->start_tasks();
    return m;
}

void BackgroundManager::start_tasks() {
    // Seven threads for at most seven tasks: forwarder, replay, two workers, stuck detector,
    // statistics and snapshot loop. A task added below needs one more, or it may wait behind a
    // loop that ends only at the stop.
    loops_ = std::make_unique<rt::Executor>("bg-loops", 7);
    walks_ = std::make_unique<rt::Executor>("bg-walks", 2);

    const rt::CancellationToken token = token_;
    // The tasks hold a plain this, not a shared_ptr, so they do not keep the manager alive; the
    // destructor can therefore run and wait for them in stop(). With no emit function the
    // forwarder ends at once.
    loops_->spawn([this, token, rx = std::move(*forwarder_rx_)]() mutable {
        if (deps_.emit) forward_progress_events(deps_.emit, deps_.audience, std::move(rx), token);
    });
    // Moving out of the optional leaves it engaged with a moved-from receiver; the reset empties
    // it.
    forwarder_rx_.reset();
    // Before any command can queue: what it accepts goes into this journal.
    if (auto st = journal_->open(); !st)
        log::warn(kTarget, "queue journal could not be opened; jobs cannot be accepted",
                  {{"error", st.error().display()}});
    // Comes after open(), because the journal's generation, fixed there, marks where the older
    // journals end and this run's own begins.
    loops_->spawn([this] { replay_snapshot(parts(), folder_walks(), journal_lost_, replayed_); });
    if (options_.run_workers) {
        loops_->spawn([this, token] { upload_worker(*upload_q_, store_, context_, token); });
        loops_->spawn([this, token] { run_face_worker(*face_q_, store_, context_, token); });
    }
    loops_->spawn([this, token] { run_stuck_detector(store_, queues_, context_, options_.stuck_scan, token); });
    if (options_.run_stats_loop) loops_->spawn([this, token] { run_stats_loop(parts(), token); });
    // Every loop has its thread from the start: the snapshot loop's waits
    // until the replay has read the file.
    if (options_.run_snapshot_loop)
        loops_->spawn([this, token] {
            // A fold writes the jobs in the tables as the new snapshot and removes the journals it
            // replaces, so one taken before the replay would drop jobs not read back yet. If the
            // token is cancelled first, the loop does not start.
            if (replayed_.notified(token)) run_snapshot_loop(store_, *journal_, options_, snapshot_frozen_, token);
        });
}

// The walks' enqueue is Deferred, so a folder of a thousand files does not cost a thousand
// flushes; the jobs are on the disk with the next sync of the journal.
FolderWalks BackgroundManager::folder_walks() {
    return {walk_set_, *walks_, context_, [this](UploadPayload payload, std::optional<std::string> batch_id) {
                return enqueue_upload(std::move(payload), std::move(batch_id), Durability::Deferred);
            }};
}

Status BackgroundManager::start_folder_walk(FolderRun run) {
    return background::start_folder_walk(folder_walks(), std::move(run));
}

WalkCounts BackgroundManager::enqueue_folder_files(const FolderRun& run, const rt::CancellationToken& token) {
    return background::enqueue_folder_files(folder_walks(), run, token);
}

BackgroundManager::~BackgroundManager() { stop(); }

void BackgroundManager::stop() {
    // Both an explicit stop and the destructor come through here; call_once lets the second pass
    // do nothing, and a concurrent caller wait until the first has finished.
    std::call_once(stopped_, [this] {
        // The token goes first, so that the loops waited for below are already told to end; a
        // shutdown of their pool before it could wait forever.
        token_.cancel();
        upload_q_->close();
        face_q_->close();
        progress_.close();
        // Pools whose tasks schedule timers go first, then the timers, then the
        // pool their actions hand waits to: nothing touches what is gone.
        for (auto* pool : {&walks_, &loops_})
            if (*pool) (*pool)->shutdown();
        upload_q_->attempts().shutdown();
        face_q_->attempts().shutdown();
        timers_->stop();
        blocking_->shutdown();
    });
}

Intake BackgroundManager::intake(JobKind kind) {
    // The queue is picked by kind and must match the table the caller enqueues into, or the job's
    // id would wait in the other kind's queue.
    return {*journal_, queues_.of(kind), progress_, store_.texts, token_};
}

Result<std::string> BackgroundManager::enqueue_upload(UploadPayload payload, std::optional<std::string> batch_id,
                                                      Durability durability) {
    return store_.uploads.enqueue(std::move(payload), std::move(batch_id), intake(JobKind::Upload), durability);
}

Result<std::string> BackgroundManager::enqueue_face(FacePayload payload, std::optional<std::string> batch_id,
                                                    Durability durability) {
    return store_.faces.enqueue(std::move(payload), std::move(batch_id), intake(JobKind::Face), durability);
}

Status BackgroundManager::sync_journal() { return journal_->sync(); }

void BackgroundManager::record_now() {
    // A cancel the answer reports must not come back after a crash.
    if (auto st = journal_->record_changes(store_); !st)
        log::warn(kTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
}

// Collects the running attempts of the scope, and of the event when one is given. With `kinds`,
// kinds[i] belongs to the i-th entry returned; callers that only ask whether anything runs pass
// null.
std::vector<std::shared_ptr<RunningJob>> BackgroundManager::running_of(const std::optional<std::string>& event_id,
                                                                       const Scope& scope,
                                                                       std::vector<JobKind>* kinds) {
    std::vector<std::shared_ptr<RunningJob>> out;
    store_.running_jobs.for_each([&](const Text& id, const std::shared_ptr<RunningJob>& entry) {
        // Lock order: running_jobs before the job tables.
        std::optional<JobKind> kind;
        // Event id first, user id second, as the table holding the job knows them.
        std::optional<std::pair<std::string, std::string>> ids;
        store_.each_table([&](const auto& table) {
            // each_table cannot be left early, so the tables after the one that knew the id are
            // passed over here.
            if (ids) return;
            ids = table.owner_of(id);
            if (ids) kind = table.kind;
        });
        // An attempt whose job is in neither table has no known event or owner, so it is left out,
        // and the idle checks do not wait for it.
        if (!ids) return;
        if (event_id && ids->first != *event_id) return;
        if (!scope.covers(ids->second)) return;
        out.push_back(entry);
        if (kinds) kinds->push_back(*kind);
    });
    return out;
}

void BackgroundManager::cancel_waiting(const Scope& scope, const std::optional<std::string>& event_id,
                                       std::vector<progress::JobCancelled>& noted) {
    store_.each_table([&](auto& table) {
        table.cancel_waiting(
            [&](const auto& job) {
                return (!event_id || job.payload.event_id == *event_id) && scope.covers(job.payload.user_id);
            },
            noted);
    });
}

// Must run before the caller collects jobs, or a walk could queue more behind the cancel. A walk
// that does not end in time is only logged, and the cancel goes on.
void BackgroundManager::stop_walks(const std::optional<std::string>& event_id, const Scope& scope) {
    if (!walk_set_.stop(event_id, scope.user_id))
        log::warn(kTarget, "a folder walk was still queueing after its stop",
                  {{"event_id", event_id.value_or(std::string("(all)"))}});
}

// Names the running attempts first and the waiting jobs after them in one list, which serves both
// the broadcasts and the count. A running attempt is only asked to stop here; force_abort_event()
// is the variant that settles it.
std::uint32_t BackgroundManager::cancel_of(const std::optional<std::string>& event_id, const Scope& scope) {
    stop_walks(event_id, scope);
    std::vector<progress::JobCancelled> noted;
    std::vector<JobKind> kinds;
    auto running = running_of(event_id, scope, &kinds);
    for (std::size_t i = 0; i < running.size(); ++i) {
        running[i]->cancel.cancel();
        noted.push_back({running[i]->job_id, kinds[i], running[i]->user_id.to_hex()});
    }
    cancel_waiting(scope, event_id, noted);
    for (auto& e : noted) broadcast(std::move(e));
    record_now();
    // The broadcasts moved the elements' contents out, but the vector keeps its size, so two
    // running and five waiting jobs still give 7.
    return static_cast<std::uint32_t>(noted.size());
}

// Event ids are compared as plain strings with those in the payloads, so the caller's is brought
// to lower case first.
std::uint32_t BackgroundManager::cancel_jobs_of_event(const std::string& event_id, const Scope& scope) {
    return cancel_of(text::ascii_lower(event_id), scope);
}

std::uint32_t BackgroundManager::cancel_face_jobs_of_photos(const std::string& event_id_in,
                                                            const std::set<std::string>& photo_ids,
                                                            const Scope& scope) {
    const std::string event_id = text::ascii_lower(event_id_in);
    std::vector<progress::JobCancelled> noted;
    store_.running_jobs.for_each([&](const Text& id, const std::shared_ptr<RunningJob>& entry) {
        // Lock order: running_jobs before the job tables.
        const bool named = store_.faces.jobs().read(id, [&](const FaceJob* j) {
            return j && j->payload.event_id == event_id && scope.covers(j->payload.user_id) &&
                   photo_ids.contains(text::ascii_lower(j->payload.photo_id.view()));
        });
        if (!named) return;
        entry->cancel.cancel();
        noted.push_back({entry->job_id, JobKind::Face, entry->user_id.to_hex()});
    });
    store_.faces.cancel_waiting(
        [&](const FaceJob& job) {
            return job.payload.event_id == event_id && scope.covers(job.payload.user_id) &&
                   photo_ids.contains(text::ascii_lower(job.payload.photo_id.view()));
        },
        noted);
    const auto n = static_cast<std::uint32_t>(noted.size());
    for (auto& e : noted) broadcast(std::move(e));
    // Unlike cancel_of(), a call that named no job changed nothing and spares the journal write.
    if (n > 0) record_now();
    return n;
}

std::uint32_t BackgroundManager::cancel_all(const Scope& scope) { return cancel_of(std::nullopt, scope); }

std::uint32_t BackgroundManager::force_abort_event(const std::string& event_id_in, const Scope& scope) {
    const std::string event_id = text::ascii_lower(event_id_in);
    stop_walks(event_id, scope);
    std::vector<progress::JobCancelled> noted;
    std::vector<JobKind> kinds;
    auto running = running_of(event_id, scope, &kinds);
    for (std::size_t i = 0; i < running.size(); ++i) {
        auto& entry = running[i];
        entry->cancel.cancel();
        noted.push_back({entry->job_id, kinds[i], entry->user_id.to_hex()});
        // take() removes the handle from the registry, so no other caller can get it; a job
        // without a valid task is still settled below.
        if (auto handle = store_.abort_handles.take(entry->job_id); handle && handle->task.valid())
            handle->task.abort();
        // Whoever settles first writes the outcome; an attempt that already
        // finished keeps its own.
        if (entry->settled.exchange(true)) continue;
        // Reached only by the one who turned `settled` from false to true, so the attempt cannot
        // write a second outcome over this one. A job whose attempt settled first is still in
        // `noted` and in the number returned.
        store_.of_kind(kinds[i], [&](auto& table) { table.cancel_aborted(entry->job_id); });
        // Removed only if the id still maps to this same entry, so that an attempt registered
        // later under the same job id is not lost.
        store_.running_jobs.erase_when(entry->job_id, [&](const std::shared_ptr<RunningJob>& e) { return e == entry; });
    }
    cancel_waiting(scope, event_id, noted);
    for (auto& e : noted) broadcast(std::move(e));
    // Entries erased here have no attempt end of their own to announce, so the waiters in
    // wait_until_idle() and settle() are woken to look again.
    store_.attempt_ended.notify();
    record_now();
    return static_cast<std::uint32_t>(noted.size());
}

// Looks among the running attempts first and then in the tables. A running job is only asked to
// stop, and its attempt settles it; a waiting one is cancelled in its table at once.
bool BackgroundManager::cancel_job(const std::string& job_id, const Scope& scope) {
    auto entry = store_.running_jobs.get(job_id);
    if (entry && *entry) {
        const auto& r = **entry;
        // Answers false, as for an unknown id, so the caller cannot learn that another user's job
        // exists.
        if (!scope.covers(r.user_id.to_hex())) return false;
        r.cancel.cancel();
        broadcast(progress::JobCancelled{job_id, r.kind, r.user_id.to_hex()});
        return true;
    }
    bool found = false, cancelled = false;
    store_.each_table([&](auto& table) {
        if (found) return;
        // `found` ends the search, while an owner is given only for a job that was really
        // cancelled: one that is found but has no owner returned gives false and no broadcast.
        auto c = table.cancel(job_id, scope);
        found = c.found;
        if (!c.owner) return;
        cancelled = true;
        broadcast(progress::JobCancelled{job_id, table.kind, *c.owner});
    });
    record_now();
    return cancelled;
}

std::size_t BackgroundManager::clear_completed(const Scope& scope) {
    std::size_t n = 0;
    store_.each_table([&](auto& table) { n += table.clear_finished(scope); });
    return n;
}

bool BackgroundManager::wait_until_idle(const std::optional<std::string>& event_id_in, std::chrono::milliseconds limit,
                                        const rt::CancellationToken& token) {
    const std::optional<std::string> event_id =
        event_id_in ? std::optional(text::ascii_lower(*event_id_in)) : std::nullopt;
    // The empty test runs over everyone's attempts, whatever the user. The limit is measured on
    // the steady clock, so a change of the system time neither shortens nor stretches it.
    return store_.attempt_ended.wait([&] { return running_of(event_id, Scope::all(), nullptr).empty(); },
                                     std::chrono::steady_clock::now() + limit, token);
}

bool BackgroundManager::settle(std::chrono::milliseconds limit, const rt::CancellationToken& token) {
    // `idle` looks at the registry of attempts and `settled` at the statuses in the tables; both
    // are needed, since a job can be pending with no attempt registered for it.
    auto idle = [&] { return running_of(std::nullopt, Scope::all(), nullptr).empty(); };
    auto settled = [&] {
        const auto s = compute_queue_stats();
        return s.upload.running == 0 && s.face.running == 0 && s.upload.pending == 0 && s.face.pending == 0;
    };
    cancel_all(Scope::all());
    return store_.attempt_ended.wait(
        [&] {
            // While an attempt runs, its end wakes the wait again. If the last upload has just
            // queued a face job, idle is true but one face is pending: the cancel below clears it
            // and the check is repeated at once, because no further attempt end may come to wake
            // the wait.
            if (!idle()) return false;
            if (settled()) return true;
            // What was queued or claimed since the last cancel.
            cancel_all(Scope::all());
            return idle() && settled();
        },
        std::chrono::steady_clock::now() + limit, token);
}

void BackgroundManager::set_paused(JobKind kind, bool paused) {
    queues_.of(kind).set_paused(paused);
    if (paused)
        broadcast(progress::QueuePaused{kind});
    else
        broadcast(progress::QueueResumed{kind});
}

// The counts follow the scope, but the pause flags and concurrency belong to the whole queue and
// are the same for every user. The tables are read one after the other, so the numbers need not be
// of a single instant.
QueueStats BackgroundManager::compute_queue_stats(const Scope& scope) const {
    QueueStats s;
    s.upload = store_.uploads.counts(scope);
    s.face = store_.faces.counts(scope);
    s.upload_paused = queues_.upload().paused();
    s.face_paused = queues_.face().paused();
    s.upload_concurrency = queues_.upload().concurrency();
    s.face_concurrency = queues_.face().concurrency();
    return s;
}

QueueNotices BackgroundManager::notices(const Scope& scope) const {
    QueueNotices n;
    n.journal_lost = journal_lost_.load();
    const HeldJobs held = journal_->held();
    // covers() gives a bool, which adds 1 or 0.
    for (const auto& j : held.uploads) n.held_upload += scope.covers(j.payload.user_id);
    for (const auto& j : held.faces) n.held_face += scope.covers(j.payload.user_id);
    n.store = deps_.store_notice;
    std::map<WaitCause, WaitNotice> by_cause;
    // Merges one waiting job into its cause's entry and returns the entry, so the caller can add a
    // running id. Two uploads with the same cause, since 500 and since 300, become one entry with
    // since 300 and uploads 2.
    auto note = [&](WaitCause cause, std::int64_t since, JobKind kind) -> WaitNotice& {
        auto [it, fresh] = by_cause.try_emplace(cause, WaitNotice{cause, since, 0, 0, {}});
        if (!fresh) it->second.since = std::min(it->second.since, since);
        ++(kind == JobKind::Upload ? it->second.uploads : it->second.faces);
        return it->second;
    };
    store_.running_jobs.for_each([&](const Text&, const std::shared_ptr<RunningJob>& r) {
        if (!r || !scope.covers(r->user_id.to_hex())) return;
        // Only an attempt that is waiting at this moment has a value here; the others are working
        // and are not listed.
        if (auto w = r->wait()) note(w->cause, w->since, r->kind).running.push_back(r->job_id);
    });
    // Face jobs are held, not run, while the sidecar is down: each one still waiting counts. A
    // paused queue holds them anyway, and the page says that instead.
    if (!paused(JobKind::Face) && sidecar_down())
        store_.faces.jobs().for_each([&](const Text&, const FaceJob& j) {
            // Failed jobs count too, as they still wait for another try. Nothing is added to
            // `running`, since these have no attempt, so `faces` can be larger than the list of
            // ids.
            if (scope.covers(j.payload.user_id) && (j.status == JobStatus::Pending || j.status == JobStatus::Failed))
                note(WaitCause::Sidecar, sidecar_down_since_.load(), JobKind::Face);
        });
    for (auto& [cause, w] : by_cause) n.waiting.push_back(w);
    return n;
}

Result<std::size_t> BackgroundManager::discard_held_jobs(const Scope& scope) {
    // A copy of the whole held set, not only the scope's part, taken before the drop so that a
    // failed fold can put it back.
    HeldJobs before = journal_->held();
    const std::size_t dropped = journal_->discard_held([&](const std::string& user) { return scope.covers(user); });
    // With nothing dropped there is nothing to write. Otherwise a fold is needed, not a mere
    // record of changes, because held jobs are carried in the snapshot and leave the disk only
    // with a new one.
    if (dropped == 0 || snapshot_frozen_) return dropped;
    if (auto st = journal_->fold(store_); !st) {
        // The disk still holds them: so does the page, until a discard lands.
        journal_->hold(std::move(before));
        return st.error();
    }
    log::info(kTarget, "held jobs discarded", {{"jobs", dropped}});
    return dropped;
}

Json BackgroundManager::list_jobs(const Scope& scope) const {
    Json rows = job_listing::current_jobs(store_, scope);
    // Without a database the rows go out as they are, with no file names looked up for the face
    // jobs.
    if (deps_.db) job_listing::name_face_photos(*deps_.db, rows);
    return rows;
}

std::size_t BackgroundManager::requeue_deadlettered_faces(const std::function<bool(const std::string&)>& cause) {
    // Copies are gathered first and acted on after the walk, because the loop below adds to and
    // erases from the very table being walked.
    std::vector<std::pair<std::string, FaceJob>> lost;
    store_.faces.jobs().for_each([&](const Text& id, const FaceJob& j) {
        if (j.status == JobStatus::Deadlettered && j.last_error && cause(*j.last_error)) lost.emplace_back(id, j);
    });
    std::size_t queued = 0;
    for (auto& [id, job] : lost) {
        // Any error but Validation, such as a closed queue, leaves the dead-lettered entry in
        // place for a later call. Of three jobs, one queued, one duplicate and one refused, two
        // entries go and 1 is returned.
        auto again = enqueue_face(job.payload, job.batch_id, Durability::Deferred);
        // A photo queued again meanwhile has its job already: the old entry goes either way.
        if (again || again.error().is(AppError::Variant::Validation)) store_.faces.jobs().erase(id);
        if (again) ++queued;
    }
    return queued;
}

void BackgroundManager::shutdown() {
    log::info(kTarget, "background: shutdown requested; flushing snapshot");
    // Later records would write the jobs cancelled at exit out of the files.
    snapshot_frozen_ = true;
    journal_->freeze();
    // The fold brings the journal up to date first, so that an exit that
    // cuts the snapshot's write short still finds every job on the disk.
    if (auto st = journal_->fold(store_); !st)
        log::warn(kTarget, "snapshot save on shutdown failed", {{"error", st.error().display()}});
    // Asked to stop only after the fold, so that cancels from here cannot reach the tables before
    // the snapshot is taken. Nothing is waited for; stop() does that.
    store_.running_jobs.for_each([](const Text&, const std::shared_ptr<RunningJob>& r) {
        if (r) r->cancel.cancel();
    });
}

} // namespace veldana::background
