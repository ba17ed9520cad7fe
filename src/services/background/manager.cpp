#include "background/manager.hpp"

#include "background/face_queue.hpp"
#include "background/persistence.hpp"
#include "background/stats.hpp"
#include "background/stuck_detector.hpp"
#include "background/upload_queue.hpp"
#include "logging/log.hpp"
#include "text/lower_case.hpp"

#include <limits>
#include <map>
#include <random>
#include <thread>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::manager";

// Ids are ASCII; a text already in lower case keeps its buffer.
void lower_in_place(Text& t) {
    const std::string_view v = t.view();
    if (std::none_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return;
    t = text::ascii_lower(v);
}

// wyrand: a fast generator, seeded once per thread from the clock and the thread.
std::uint64_t wyrand() {
    thread_local std::uint64_t state = [] {
        auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return t ^ (std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull);
    }();
    state += 0xa0761d6478bd642full;
    const __uint128_t m = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbull);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
}

// Uniform in [0, range) by multiplication with rejection (Lemire).
std::uint64_t uniform_below(std::uint64_t range) {
    std::uint64_t x = wyrand();
    __uint128_t m = static_cast<__uint128_t>(x) * range;
    auto low = static_cast<std::uint64_t>(m);
    if (low < range) {
        const std::uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            x = wyrand();
            m = static_cast<__uint128_t>(x) * range;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

} // namespace

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempts) {
    const std::uint32_t e = attempts == 0 ? 0 : std::min<std::uint32_t>(attempts - 1, 15);
    const std::uint64_t factor = std::uint64_t{1} << e;
    std::uint64_t delay = policy.base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                              ? std::numeric_limits<std::uint64_t>::max()
                              : policy.base_ms * factor;
    return std::min(delay, policy.max_ms);
}

std::uint64_t retry_jitter_ms(std::uint64_t delay) {
    const std::uint64_t top = delay / 4;
    if (top == std::numeric_limits<std::uint64_t>::max()) return wyrand();
    return uniform_below(top + 1);
}

void QueueCounts::count(JobStatus s) {
    switch (s) {
    case JobStatus::Pending:
    case JobStatus::Paused: ++pending; break;
    case JobStatus::Running: ++running; break;
    case JobStatus::Completed: ++completed; break;
    case JobStatus::Failed: ++failed; break;
    case JobStatus::Cancelled: ++cancelled; break;
    case JobStatus::Deadlettered: ++deadlettered; break;
    }
}

Json to_json(const QueueStats& s) {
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
    o["store"] = n.store ? Json(*n.store) : Json(nullptr);
    return o;
}

std::shared_ptr<std::mutex> JobStore::key_lock(const std::string& key) {
    return key_locks.get_or_insert(key, [] { return std::make_shared<std::mutex>(); });
}

namespace {

void share(text::TextPool& pool, Text& t) { t = pool.intern(t); }
void share(text::TextPool& pool, std::optional<Text>& t) {
    if (t) *t = pool.intern(*t);
}

} // namespace

void JobStore::share_texts(UploadJob& job) {
    share(texts, job.payload.event_id);
    share(texts, job.payload.user_id);
    share(texts, job.payload.folder_name);
    share(texts, job.payload.resize_root);
    share(texts, job.batch_id);
}

void JobStore::share_texts(FaceJob& job) {
    share(texts, job.payload.event_id);
    share(texts, job.payload.user_id);
    share(texts, job.batch_id);
}

BackgroundManager::BackgroundManager(ManagerDeps deps, ManagerOptions options)
    : deps_(std::move(deps)), options_(std::move(options)), upload_q_(std::make_shared<IdQueue>(kQueueCapacity)),
      face_q_(std::make_shared<IdQueue>(kQueueCapacity)), upload_permits_(options_.settings.upload_concurrency),
      face_permits_(options_.settings.face_concurrency), settings_(options_.settings) {
    snapshot_store_ = std::make_shared<SnapshotStore>();
    snapshot_store_->path = options_.snapshot_path;
    journal_ = std::make_unique<QueueJournal>(snapshot_store_);
    forwarder_rx_.emplace(progress_.subscribe());
}

std::shared_ptr<BackgroundManager> BackgroundManager::start(ManagerDeps deps, ManagerOptions options) {
    std::shared_ptr<BackgroundManager> m(new BackgroundManager(std::move(deps), std::move(options)));
    m->start_tasks();
    return m;
}

void BackgroundManager::start_tasks() {
    loops_ = std::make_unique<rt::Executor>("bg-loops", 7);
    upload_pool_ = std::make_unique<rt::Executor>("bg-upload", std::max<std::size_t>(1, options_.attempt_threads));
    face_pool_ = std::make_unique<rt::Executor>("bg-face", std::max<std::size_t>(1, options_.attempt_threads));
    blocking_ = std::make_unique<rt::Executor>("bg-blocking", 2);
    walks_ = std::make_unique<rt::Executor>("bg-walks", 2);
    timers_ = std::make_unique<rt::Timers>("bg-timers");

    const rt::CancellationToken token = token_;
    loops_->spawn([this, token, rx = std::move(*forwarder_rx_)]() mutable {
        if (deps_.emit) forward_progress_events(deps_.emit, deps_.audience, std::move(rx), token);
    });
    forwarder_rx_.reset();
    // Before any command can queue: what it accepts goes into this journal.
    if (auto st = journal_->open(); !st)
        log::warn(kTarget, "queue journal could not be opened; jobs cannot be accepted",
                  {{"error", st.error().display()}});
    loops_->spawn([this] { replay_snapshot(*this); });
    if (options_.run_workers) {
        loops_->spawn([this, token] { upload_worker(*this, token); });
        loops_->spawn([this, token] { run_face_worker(*this, token); });
    }
    loops_->spawn([this, token] { run_stuck_detector(*this, options_.stuck_scan, token); });
    if (options_.run_stats_loop) loops_->spawn([this, token] { run_stats_loop(*this, token); });
    // Every loop has its thread from the start: the snapshot loop's waits
    // until the replay has read the file.
    if (options_.run_snapshot_loop)
        loops_->spawn([this, token] {
            if (replayed_.notified(token)) run_snapshot_loop(*this, token);
        });
}

void BackgroundManager::start_snapshot_loop() { replayed_.notify_one(); }

BackgroundManager::~BackgroundManager() { stop(); }

void BackgroundManager::stop() {
    std::call_once(stopped_, [this] {
        token_.cancel();
        upload_q_->close();
        face_q_->close();
        upload_permits_.close();
        face_permits_.close();
        progress_.close();
        // Pools whose tasks schedule timers go first, then the timers, then the
        // pool their actions hand waits to: nothing touches what is gone.
        for (auto* pool : {&walks_, &loops_, &upload_pool_, &face_pool_})
            if (*pool) (*pool)->shutdown();
        if (timers_) timers_->stop();
        if (blocking_) blocking_->shutdown();
    });
}

QueueSettings BackgroundManager::settings() const {
    std::shared_lock lock(settings_mutex_);
    return settings_;
}

Result<std::string> BackgroundManager::enqueue_upload(UploadPayload payload, std::optional<std::string> batch_id,
                                                      Durability durability) {
    lower_in_place(payload.event_id);
    lower_in_place(payload.user_id);
    auto lock_mutex = store_.key_lock("upload::" + payload.event_id);
    std::lock_guard lock(*lock_mutex);
    UploadJob job;
    job.id = new_job_id();
    job.payload = std::move(payload);
    job.created_at = utc_now();
    if (batch_id) job.batch_id = *batch_id;
    store_.share_texts(job);
    const std::string key = dedup_key(job);
    if (!store_.upload_keys.insert(key)) return AppError::validation("duplicate upload (already queued)");
    const Text id = job.id;
    progress::UploadEnqueued enqueued{job.id,       job.payload.event_id,    job.payload.file_path,
                                      job.batch_id, job.payload.folder_name, job.payload.user_id};
    Status recorded = journal_->add(job, [&] { store_.upload_jobs.insert(id, std::move(job)); });
    if (recorded && durability == Durability::Synced) recorded = journal_->sync();
    if (!recorded) {
        // Accepted only once it would survive a crash.
        store_.upload_jobs.erase(id);
        store_.upload_keys.release(key);
        return recorded.error();
    }
    broadcast(std::move(enqueued));
    if (upload_q_->send(id, token_) != rt::SendStatus::Sent) {
        // A job that never reached the queue would hold its key for the rest of the run.
        store_.upload_jobs.erase(id);
        store_.upload_keys.release(key);
        return AppError::unavailable("upload queue closed: channel closed");
    }
    return id;
}

Result<std::string> BackgroundManager::enqueue_face(FacePayload payload, std::optional<std::string> batch_id,
                                                    Durability durability) {
    lower_in_place(payload.event_id);
    lower_in_place(payload.user_id);
    lower_in_place(payload.photo_id);
    auto lock_mutex = store_.key_lock("face::" + payload.event_id);
    std::lock_guard lock(*lock_mutex);
    FaceJob job;
    job.id = new_job_id();
    job.payload = std::move(payload);
    job.created_at = utc_now();
    if (batch_id) job.batch_id = *batch_id;
    store_.share_texts(job);
    const std::string key = dedup_key(job);
    if (!store_.face_keys.insert(key)) return AppError::validation("duplicate face job (already queued)");
    const Text id = job.id;
    progress::FaceEnqueued enqueued{job.id, job.payload.event_id, job.payload.photo_id, job.batch_id,
                                    job.payload.user_id};
    Status recorded = journal_->add(job, [&] { store_.face_jobs.insert(id, std::move(job)); });
    if (recorded && durability == Durability::Synced) recorded = journal_->sync();
    if (!recorded) {
        store_.face_jobs.erase(id);
        store_.face_keys.release(key);
        return recorded.error();
    }
    broadcast(std::move(enqueued));
    if (face_q_->send(id, token_) != rt::SendStatus::Sent) {
        store_.face_jobs.erase(id);
        store_.face_keys.release(key);
        return AppError::unavailable("face queue closed: channel closed");
    }
    return id;
}

Status BackgroundManager::sync_journal() { return journal_->sync(); }

void BackgroundManager::record_attempt_start() {
    if (auto st = journal_->record_changes(store_, false); !st)
        log::warn(kTarget, "attempt start not recorded", {{"error", st.error().display()}});
}

void BackgroundManager::record_now() {
    // A cancel the answer reports must not come back after a crash.
    if (auto st = journal_->record_changes(store_); !st)
        log::warn(kTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
}

std::vector<std::shared_ptr<RunningJob>> BackgroundManager::running_of(const std::optional<std::string>& event_id,
                                                                       const Scope& scope,
                                                                       std::vector<JobKind>* kinds) {
    std::vector<std::shared_ptr<RunningJob>> out;
    store_.running_jobs.for_each([&](const Text& id, const std::shared_ptr<RunningJob>& entry) {
        // Lock order: running_jobs before the job tables.
        auto upload = store_.upload_jobs.read(id, [&](const UploadJob* j) {
            return j ? std::optional<std::pair<std::string, std::string>>({j->payload.event_id, j->payload.user_id})
                     : std::nullopt;
        });
        std::optional<JobKind> kind;
        std::optional<std::pair<std::string, std::string>> ids = upload;
        if (ids) {
            kind = JobKind::Upload;
        } else {
            ids = store_.face_jobs.read(id, [&](const FaceJob* j) {
                return j ? std::optional<std::pair<std::string, std::string>>({j->payload.event_id, j->payload.user_id})
                         : std::nullopt;
            });
            if (ids) kind = JobKind::Face;
        }
        if (!ids) return;
        if (event_id && ids->first != *event_id) return;
        if (!scope.covers(ids->second)) return;
        out.push_back(entry);
        if (kinds) kinds->push_back(*kind);
    });
    return out;
}

template <typename J>
std::uint32_t BackgroundManager::cancel_waiting(ShardedMap<J>& jobs, KeySet& keys, JobKind kind, const Scope& scope,
                                                const std::optional<std::string>& event_id,
                                                std::vector<progress::JobCancelled>& noted) {
    std::uint32_t n = 0;
    std::vector<std::string> freed;
    jobs.for_each_mut([&](const Text& id, J& job) {
        if (event_id && job.payload.event_id != *event_id) return;
        if (!scope.covers(job.payload.user_id)) return;
        if (job.status != JobStatus::Pending && job.status != JobStatus::Failed) return;
        job.status = JobStatus::Cancelled;
        freed.push_back(dedup_key(job));
        noted.push_back({id, kind, job.payload.user_id});
        ++n;
    });
    // Never a key-set lock inside a table shard lock.
    for (const auto& key : freed) keys.release(key);
    return n;
}

void BackgroundManager::stop_walks(const std::optional<std::string>& event_id, const Scope& scope) {
    if (!walk_set_.stop(event_id, scope.user_id))
        log::warn(kTarget, "a folder walk was still queueing after its stop",
                  {{"event_id", event_id.value_or(std::string("(all)"))}});
}

std::uint32_t BackgroundManager::cancel_jobs_of_event(const std::string& event_id_in, const Scope& scope) {
    const std::string event_id = text::ascii_lower(event_id_in);
    stop_walks(event_id, scope);
    std::vector<progress::JobCancelled> noted;
    std::vector<JobKind> kinds;
    auto running = running_of(event_id, scope, &kinds);
    for (std::size_t i = 0; i < running.size(); ++i) {
        running[i]->cancel.cancel();
        noted.push_back({running[i]->job_id, kinds[i], running[i]->user_id.to_hex()});
    }
    cancel_waiting(store_.upload_jobs, store_.upload_keys, JobKind::Upload, scope, event_id, noted);
    cancel_waiting(store_.face_jobs, store_.face_keys, JobKind::Face, scope, event_id, noted);
    for (auto& e : noted) broadcast(std::move(e));
    record_now();
    return static_cast<std::uint32_t>(noted.size());
}

std::uint32_t BackgroundManager::cancel_all(const Scope& scope) {
    stop_walks(std::nullopt, scope);
    std::vector<progress::JobCancelled> noted;
    std::vector<JobKind> kinds;
    auto running = running_of(std::nullopt, scope, &kinds);
    for (std::size_t i = 0; i < running.size(); ++i) {
        running[i]->cancel.cancel();
        noted.push_back({running[i]->job_id, kinds[i], running[i]->user_id.to_hex()});
    }
    cancel_waiting(store_.upload_jobs, store_.upload_keys, JobKind::Upload, scope, std::nullopt, noted);
    cancel_waiting(store_.face_jobs, store_.face_keys, JobKind::Face, scope, std::nullopt, noted);
    for (auto& e : noted) broadcast(std::move(e));
    record_now();
    return static_cast<std::uint32_t>(noted.size());
}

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
        if (auto handle = store_.abort_handles.take(entry->job_id); handle && handle->task.valid())
            handle->task.abort();
        // Whoever settles first writes the outcome; an attempt that already
        // finished keeps its own.
        if (entry->settled.exchange(true)) continue;
        std::optional<std::string> key;
        if (kinds[i] == JobKind::Upload) {
            key = store_.upload_jobs.with(entry->job_id, [](UploadJob* j) -> std::optional<std::string> {
                if (!j) return std::nullopt;
                j->status = JobStatus::Cancelled;
                return dedup_key(*j);
            });
        } else {
            key = store_.face_jobs.with(entry->job_id, [](FaceJob* j) -> std::optional<std::string> {
                if (!j) return std::nullopt;
                j->status = JobStatus::Cancelled;
                return dedup_key(*j);
            });
        }
        if (key) store_.keys(kinds[i]).release(*key);
        store_.running_jobs.erase_when(entry->job_id, [&](const std::shared_ptr<RunningJob>& e) { return e == entry; });
    }
    cancel_waiting(store_.upload_jobs, store_.upload_keys, JobKind::Upload, scope, event_id, noted);
    cancel_waiting(store_.face_jobs, store_.face_keys, JobKind::Face, scope, event_id, noted);
    for (auto& e : noted) broadcast(std::move(e));
    notify_idle();
    record_now();
    return static_cast<std::uint32_t>(noted.size());
}

bool BackgroundManager::cancel_job(const std::string& job_id, const Scope& scope) {
    auto entry = store_.running_jobs.get(job_id);
    if (entry && *entry) {
        const auto& r = **entry;
        if (!scope.covers(r.user_id.to_hex())) return false;
        r.cancel.cancel();
        broadcast(progress::JobCancelled{job_id, r.kind, r.user_id.to_hex()});
        return true;
    }
    auto cancel_in = [&](auto& jobs, KeySet& keys, JobKind kind) {
        bool found = false, in_scope = false;
        std::optional<std::string> key;
        std::string owner;
        jobs.with(job_id, [&](auto* j) {
            if (!j) return 0;
            found = true;
            if (!scope.covers(j->payload.user_id)) return 0;
            in_scope = true;
            owner = j->payload.user_id;
            const auto was = j->status;
            j->status = JobStatus::Cancelled;
            // A finished job holds no key; its key may belong to a newer job.
            if (was == JobStatus::Pending || was == JobStatus::Paused || was == JobStatus::Failed) key = dedup_key(*j);
            return 0;
        });
        if (key) keys.release(*key);
        if (in_scope) broadcast(progress::JobCancelled{job_id, kind, owner});
        return std::pair{found, in_scope};
    };
    auto [found, cancelled] = cancel_in(store_.upload_jobs, store_.upload_keys, JobKind::Upload);
    if (!found) cancelled = cancel_in(store_.face_jobs, store_.face_keys, JobKind::Face).second;
    record_now();
    return cancelled;
}

std::size_t BackgroundManager::clear_completed(const Scope& scope) {
    auto finished = [&](const auto& job) { return is_final(job.status) && scope.covers(job.payload.user_id); };
    std::size_t n = store_.upload_jobs.erase_if([&](const Text&, const UploadJob& j) { return finished(j); });
    n += store_.face_jobs.erase_if([&](const Text&, const FaceJob& j) { return finished(j); });
    return n;
}

bool BackgroundManager::wait_until_idle(const std::optional<std::string>& event_id_in, std::chrono::milliseconds limit,
                                        const rt::CancellationToken& token) {
    const std::optional<std::string> event_id =
        event_id_in ? std::optional(text::ascii_lower(*event_id_in)) : std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(idle_mutex_);
    // Unregistering notifies; the periodic re-check covers an entry removed
    // between the scan and the wait.
    for (;;) {
        lock.unlock();
        const bool idle = running_of(event_id, Scope::all(), nullptr).empty();
        lock.lock();
        if (idle) return true;
        if (token.is_cancelled() || std::chrono::steady_clock::now() >= until) return false;
        const auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        idle_cv_.wait_until(lock, token.stop_token(), next, [] { return false; });
    }
}

void BackgroundManager::notify_idle() {
    { std::lock_guard lock(idle_mutex_); }
    idle_cv_.notify_all();
}

void BackgroundManager::set_paused(JobKind kind, bool paused) {
    store_.paused(kind).set(paused);
    if (paused)
        broadcast(progress::QueuePaused{kind});
    else
        broadcast(progress::QueueResumed{kind});
}

bool BackgroundManager::held(JobKind kind) const {
    if ((kind == JobKind::Upload ? store_.upload_paused : store_.face_paused).get()) return true;
    return kind == JobKind::Face && deps_.sidecar && deps_.sidecar->watch().reports_down();
}

void BackgroundManager::set_queue_concurrency(JobKind kind, std::size_t n) {
    n = std::clamp<std::size_t>(n, 1, kMaxConcurrency);
    std::size_t old;
    {
        std::unique_lock lock(settings_mutex_);
        auto& slot = kind == JobKind::Upload ? settings_.upload_concurrency : settings_.face_concurrency;
        old = slot;
        slot = n;
    }
    if (n > old) {
        permits(kind).add_permits(n - old);
    } else if (n < old) {
        const std::size_t diff = old - n;
        // Free permits are taken at once, so a limit lowered while nothing runs holds for the next
        // job; the rest waits its turn behind the jobs that hold them.
        if (auto free = permits(kind).try_acquire_many(diff)) {
            free->forget();
            return;
        }
        blocking_->spawn([this, kind, diff](const rt::CancellationToken& t) {
            // shrink_permits: one request for all of them, never given back.
            auto got = permits(kind).acquire_many(diff, t);
            if (got) got->forget();
        });
    }
}

QueueStats BackgroundManager::compute_queue_stats(const Scope& scope) const {
    QueueStats s;
    store_.upload_jobs.for_each([&](const Text&, const UploadJob& j) {
        if (scope.covers(j.payload.user_id)) s.upload.count(j.status);
    });
    store_.face_jobs.for_each([&](const Text&, const FaceJob& j) {
        if (scope.covers(j.payload.user_id)) s.face.count(j.status);
    });
    s.upload_paused = store_.upload_paused.get();
    s.face_paused = store_.face_paused.get();
    const auto settings = this->settings();
    s.upload_concurrency = settings.upload_concurrency;
    s.face_concurrency = settings.face_concurrency;
    return s;
}

QueueNotices BackgroundManager::notices(const Scope& scope) const {
    QueueNotices n;
    n.journal_lost = journal_lost_.load();
    const HeldJobs held = journal_->held();
    for (const auto& j : held.uploads) n.held_upload += scope.covers(j.payload.user_id);
    for (const auto& j : held.faces) n.held_face += scope.covers(j.payload.user_id);
    n.store = deps_.store_notice;
    return n;
}

Result<std::size_t> BackgroundManager::discard_held_jobs(const Scope& scope) {
    HeldJobs before = journal_->held();
    const std::size_t dropped = journal_->discard_held([&](const std::string& user) { return scope.covers(user); });
    if (dropped == 0 || snapshot_frozen_) return dropped;
    if (auto st = journal_->fold(store_); !st) {
        // The disk still holds them: so does the page, until a discard lands.
        journal_->hold(std::move(before));
        return st.error();
    }
    log::info(kTarget, "held jobs discarded", {{"jobs", dropped}});
    return dropped;
}

progress::Heartbeat BackgroundManager::count_heartbeat() const {
    std::map<std::string, std::pair<QueueCounts, QueueCounts>, std::less<>> owners; // upload, face
    auto of = [&](const Text& user) -> std::pair<QueueCounts, QueueCounts>& {
        auto it = owners.find(user.view());
        if (it == owners.end()) it = owners.emplace(user.str(), std::pair<QueueCounts, QueueCounts>{}).first;
        return it->second;
    };
    store_.upload_jobs.for_each([&](const Text&, const UploadJob& j) { of(j.payload.user_id).first.count(j.status); });
    store_.face_jobs.for_each([&](const Text&, const FaceJob& j) { of(j.payload.user_id).second.count(j.status); });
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

void BackgroundManager::shutdown() {
    log::info(kTarget, "background: shutdown requested; flushing snapshot");
    // Later records would write the jobs cancelled at exit out of the files.
    snapshot_frozen_ = true;
    journal_->freeze();
    // The fold brings the journal up to date first, so that an exit that
    // cuts the snapshot's write short still finds every job on the disk.
    if (auto st = journal_->fold(store_); !st)
        log::warn(kTarget, "snapshot save on shutdown failed", {{"error", st.error().display()}});
    store_.running_jobs.for_each([](const Text&, const std::shared_ptr<RunningJob>& r) {
        if (r) r->cancel.cancel();
    });
}

std::shared_ptr<RunningJob> BackgroundManager::register_running_job(const std::string& job_id, JobKind kind,
                                                                    bson::ObjectId user_id, bson::ObjectId event_id,
                                                                    rt::CancellationToken token) {
    auto entry = std::make_shared<RunningJob>(job_id, kind, user_id, event_id, std::move(token));
    store_.running_jobs.insert(job_id, entry);
    return entry;
}

void BackgroundManager::unregister_running_job(const std::string& job_id, const std::shared_ptr<RunningJob>& entry,
                                               std::uint64_t serial) {
    store_.running_jobs.erase_when(job_id, [&](const std::shared_ptr<RunningJob>& e) { return e == entry; });
    store_.abort_handles.erase_when(job_id, [&](const AttemptHandle& h) { return h.serial == serial; });
    notify_idle();
}

void BackgroundManager::requeue_after(JobKind kind, Text id, std::chrono::milliseconds delay) {
    if (token_.is_cancelled() || !timers_) return;
    auto q = kind == JobKind::Upload ? upload_q_ : face_q_;
    timers_->schedule_after(delay, [this, q, id = std::move(id)]() mutable {
        if (q->try_send(id) != rt::SendStatus::Full) return; // sent, or closed: dropped
        // The timer thread never waits: a full queue's send goes to the blocking pool.
        blocking_->spawn(
            [q, id = std::move(id)](const rt::CancellationToken& t) mutable { q->send(std::move(id), t); });
    });
}

void BackgroundManager::park(JobKind kind, Text id) {
    bool schedule = false;
    {
        std::lock_guard lock(parked_mutex_);
        (kind == JobKind::Upload ? parked_upload_ : parked_face_).push_back(std::move(id));
        bool& scheduled = kind == JobKind::Upload ? flush_scheduled_upload_ : flush_scheduled_face_;
        if (!scheduled) schedule = scheduled = true;
    }
    if (schedule && timers_) timers_->schedule_after(options_.paused_requeue, [this, kind] { flush_parked(kind); });
}

void BackgroundManager::flush_parked(JobKind kind) {
    // Runs on the timer thread every pause period while ids are parked.
    if (held(kind)) {
        if (timers_ && !token_.is_cancelled())
            timers_->schedule_after(options_.paused_requeue, [this, kind] { flush_parked(kind); });
        return;
    }
    std::deque<Text> ids;
    {
        std::lock_guard lock(parked_mutex_);
        ids.swap(kind == JobKind::Upload ? parked_upload_ : parked_face_);
        (kind == JobKind::Upload ? flush_scheduled_upload_ : flush_scheduled_face_) = false;
    }
    auto q = kind == JobKind::Upload ? upload_q_ : face_q_;
    while (!ids.empty() && q->try_send(ids.front()) == rt::SendStatus::Sent) ids.pop_front();
    if (!ids.empty() && !q->is_closed())
        blocking_->spawn([q, ids = std::move(ids)](const rt::CancellationToken& t) mutable {
            for (auto& id : ids)
                if (q->send(std::move(id), t) != rt::SendStatus::Sent) return;
        });
}

} // namespace veldana::background
