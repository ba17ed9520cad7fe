#pragma once

#include "background/job.hpp"
#include "background/job_table.hpp"
#include "background/sharded_map.hpp"
#include "bson/object_id.hpp"
#include "photos/same_content.hpp"
#include "rt/cancellation.hpp"
#include "rt/executor.hpp"
#include "rt/mutex.hpp"
#include "text/shared_text.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The manager's in-memory tables: one job table per kind, the running attempts
// and their task handles.
namespace veldana::background {

// What a running attempt waits for instead of failing: the object store that does not answer,
// the database that cannot write (its disk full or its file locked), or, for face work, the
// sidecar that is down. `since` in milliseconds since the epoch.
enum class WaitCause { Store, Disk, Sidecar };
std::string_view wait_cause_name(WaitCause cause); // "store", "disk", "sidecar"
struct JobWait {
    WaitCause cause = WaitCause::Store;
    std::int64_t since = 0;
};

// One attempt in progress, shared by the registry, the attempt and its pipeline.
class RunningJob {
public:
    using Clock = std::chrono::steady_clock;

    RunningJob(std::string id, JobKind k, bson::ObjectId user, bson::ObjectId event, rt::CancellationToken token)
        : job_id(std::move(id)), kind(k), user_id(user), event_id(event), cancel(std::move(token)),
          started_at(Clock::now()), last_progress_(started_at) {}

    const std::string job_id;
    const JobKind kind;
    const bson::ObjectId user_id;
    const bson::ObjectId event_id;
    const rt::CancellationToken cancel;
    const Clock::time_point started_at;

    void touch() {
        rt::MutexLock lock(mutex_);
        last_progress_ = Clock::now();
    }
    Clock::time_point last_progress() const {
        rt::MutexLock lock(mutex_);
        return last_progress_;
    }
    // Set while the attempt waits out an outage, so that every view can say why it does not move.
    void set_wait(std::optional<JobWait> wait) {
        rt::MutexLock lock(mutex_);
        wait_ = wait;
    }
    std::optional<JobWait> wait() const {
        rt::MutexLock lock(mutex_);
        return wait_;
    }

    // Set once by whoever writes the attempt's outcome: the attempt itself, the
    // stuck detector (which puts the job back to pending) or a force-abort
    // (which cancels it on the spot). Whoever loses writes nothing, so a
    // requeue is never undone by the attempt's own "cancelled".
    std::atomic<bool> settled{false};
    // Waits that something else bounds are not stuck: a request to a peer with
    // its own time-out, the turn of another attempt (itself watched), a store
    // or sidecar that is down.
    std::atomic<int> calls_alive{0};

private:
    mutable rt::Mutex mutex_;
    Clock::time_point last_progress_ VELDANA_GUARDED_BY(mutex_);
    std::optional<JobWait> wait_ VELDANA_GUARDED_BY(mutex_);
};

// Marks the attempt as waiting for `cause` from now until the end of the scope.
class WaitingFor {
public:
    WaitingFor(RunningJob& job, WaitCause cause);
    ~WaitingFor() { job_.set_wait(std::nullopt); }
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;

private:
    RunningJob& job_;
};

// Marks a bounded wait (see calls_alive) for the stuck detector while it lasts;
// its end counts as progress.
class CallAlive {
public:
    explicit CallAlive(RunningJob& job) : job_(job) { ++job_.calls_alive; }
    ~CallAlive() {
        --job_.calls_alive;
        job_.touch();
    }
    CallAlive(const CallAlive&) = delete;
    CallAlive& operator=(const CallAlive&) = delete;

private:
    RunningJob& job_;
};

// Wakes the waits for attempts to end (an act that must see its event idle).
class IdleSignal {
public:
    void notify();
    // True once idle() holds, checked at every wake and at least every 50 ms; false when the
    // deadline passes or the token is cancelled first.
    bool wait(const std::function<bool()>& idle, std::chrono::steady_clock::time_point until,
              const rt::CancellationToken& token);

private:
    rt::Mutex mutex_; // pairs the waits with the wakes; guards no member
    std::condition_variable_any cv_;
};

// The handle of a started attempt's task; the serial tells attempts of one job apart.
struct AttemptHandle {
    std::uint64_t serial = 0;
    rt::JoinHandle<void> task;
};

struct JobStore {
    JobTable<UploadJob> uploads;
    JobTable<FaceJob> faces;
    ShardedMap<std::shared_ptr<RunningJob>> running_jobs;
    ShardedMap<AttemptHandle> abort_handles;
    IdleSignal attempt_ended;

    // Shared with the direct upload commands, so that the two paths take turns too.
    photos::same_content::UploadLocks upload_locks;

    // What jobs repeat, held once.
    text::TextPool texts;

    // f(table) for each kind's table in turn.
    template <typename F>
    void each_table(F&& f) {
        f(uploads);
        f(faces);
    }
    template <typename F>
    void each_table(F&& f) const {
        f(uploads);
        f(faces);
    }
    // f(table) with the table of the kind.
    template <typename F>
    decltype(auto) of_kind(JobKind kind, F&& f) {
        if (kind == JobKind::Upload) return f(uploads);
        return f(faces);
    }
    void share_texts(UploadJob& job) { background::share_texts(texts, job); }
    void share_texts(FaceJob& job) { background::share_texts(texts, job); }

    std::shared_ptr<RunningJob> register_running(const std::string& job_id, JobKind kind, bson::ObjectId user_id,
                                                 bson::ObjectId event_id, rt::CancellationToken token);
    // Removes the entry only while it is still this attempt's own.
    void unregister_running(const std::string& job_id, const std::shared_ptr<RunningJob>& entry, std::uint64_t serial);
};

} // namespace veldana::background
