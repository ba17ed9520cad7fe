#pragma once

#include "background/job.hpp"
#include "bson/object_id.hpp"
#include "photos/same_content.hpp"
#include "rt/cancellation.hpp"
#include "rt/executor.hpp"
#include "rt/mutex.hpp"
#include "text/shared_text.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The manager's in-memory tables: sharded maps of jobs, running attempts and
// their task handles and the duplicate-key sets.
namespace veldana::background {

// A hash map split into shards, each behind its own reader-writer lock, keyed
// by shared texts (a job's id is held once, by its job, its key and its notes).
// Callbacks run under the shard's lock: they must not block or take another
// shard lock of the same map. A map made with change tracking also notes the
// key of every write, so that a reader can visit only what changed.
template <typename V>
class ShardedMap {
public:
    static constexpr std::size_t kShards = 16;

    ShardedMap() = default;
    explicit ShardedMap(bool track_changes) : track_(track_changes) {}

    void insert(const Text& key, V value) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key.view());
        if (it == s.map.end())
            it = s.map.emplace(key, std::move(value)).first;
        else
            it->second = std::move(value);
        note(s, it->first);
    }
    std::optional<V> take(std::string_view key) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        note(s, it->first);
        s.map.erase(it);
        return out;
    }
    bool erase(std::string_view key) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            note(s, key);
            return false;
        }
        note(s, it->first);
        s.map.erase(it);
        return true;
    }
    // f(V*) under the write lock; V* is null when the key is missing.
    template <typename F>
    auto with(std::string_view key, F&& f) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            note(s, key);
            return f(static_cast<V*>(nullptr));
        }
        note(s, it->first);
        return f(&it->second);
    }
    // f(const V*) under the read lock.
    template <typename F>
    auto read(std::string_view key, F&& f) const {
        const auto& s = shard(key);
        rt::ReadLock lock(s.mutex);
        auto it = s.map.find(key);
        return f(it == s.map.end() ? nullptr : &it->second);
    }
    std::optional<V> get(std::string_view key) const {
        return read(key, [](const V* v) { return v ? std::optional<V>(*v) : std::nullopt; });
    }
    bool contains(std::string_view key) const {
        return read(key, [](const V* v) { return v != nullptr; });
    }
    // The value under the key, made by make() when it is missing.
    template <typename F>
    V get_or_insert(std::string_view key, F&& make) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) {
            it = s.map.emplace(Text(key), make()).first;
            note(s, it->first);
        }
        return it->second;
    }
    // Erases the key when pred(value) holds.
    template <typename F>
    bool erase_when(std::string_view key, F&& pred) {
        auto& s = shard(key);
        rt::WriteLock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end() || !pred(it->second)) return false;
        note(s, it->first);
        s.map.erase(it);
        return true;
    }
    // Shard by shard under read locks: f(const Text& key, const V&).
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& s : shards_) {
            rt::ReadLock lock(s.mutex);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }
    // Shard by shard under write locks.
    template <typename F>
    void for_each_mut(F&& f) {
        for (auto& s : shards_) {
            rt::WriteLock lock(s.mutex);
            for (auto& [k, v] : s.map) {
                f(k, v);
                note(s, k);
            }
        }
    }
    template <typename F>
    std::size_t erase_if(F&& pred) {
        std::size_t n = 0;
        for (auto& s : shards_) {
            rt::WriteLock lock(s.mutex);
            for (auto it = s.map.begin(); it != s.map.end();) {
                if (!pred(it->first, it->second)) {
                    ++it;
                    continue;
                }
                note(s, it->first);
                it = s.map.erase(it);
                ++n;
            }
        }
        return n;
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            rt::ReadLock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

    // The keys written since the last call, each once; empty without tracking.
    std::vector<Text> take_changed() {
        std::vector<Text> out;
        for (auto& s : shards_) {
            TextSet keys;
            {
                rt::WriteLock lock(s.mutex);
                keys.swap(s.changed);
            }
            for (auto& k : keys) out.push_back(k);
        }
        return out;
    }
    // Puts keys back for the next take_changed, after a reader could not act on them.
    void mark_changed(const std::vector<Text>& keys) {
        for (const auto& key : keys) {
            auto& s = shard(key);
            rt::WriteLock lock(s.mutex);
            note(s, key);
        }
    }

private:
    using TextSet = std::unordered_set<Text, text::TextHash, text::TextEqual>;
    struct Shard {
        mutable rt::SharedMutex mutex;
        std::unordered_map<Text, V, text::TextHash, text::TextEqual> map VELDANA_GUARDED_BY(mutex);
        TextSet changed VELDANA_GUARDED_BY(mutex);
    };
    void note(Shard& s, const Text& key) VELDANA_REQUIRES(s.mutex) {
        if (track_) s.changed.insert(key);
    }
    void note(Shard& s, std::string_view key) VELDANA_REQUIRES(s.mutex) {
        if (track_ && !s.changed.contains(key)) s.changed.emplace(key);
    }
    Shard& shard(std::string_view key) { return shards_[text::TextHash{}(key) % kShards]; }
    const Shard& shard(std::string_view key) const { return shards_[text::TextHash{}(key) % kShards]; }
    std::array<Shard, kShards> shards_;
    const bool track_ = false;
};

// The duplicate keys of jobs still known.
class KeySet {
public:
    // False when the key was taken already.
    bool insert(std::string_view key) {
        rt::WriteLock lock(mutex_);
        if (keys_.contains(key)) return false;
        keys_.emplace(key);
        return true;
    }
    void release(std::string_view key) {
        rt::WriteLock lock(mutex_);
        if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
    }
    bool contains(std::string_view key) const {
        rt::ReadLock lock(mutex_);
        return keys_.contains(key);
    }
    std::size_t size() const {
        rt::ReadLock lock(mutex_);
        return keys_.size();
    }

private:
    mutable rt::SharedMutex mutex_;
    std::unordered_set<Text, text::TextHash, text::TextEqual> keys_ VELDANA_GUARDED_BY(mutex_);
};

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
    // Tracked: the queue journal records only the jobs that changed.
    ShardedMap<UploadJob> upload_jobs{true};
    ShardedMap<FaceJob> face_jobs{true};
    ShardedMap<std::shared_ptr<std::mutex>> key_locks; // never shrinks: one entry per event seen
    ShardedMap<std::shared_ptr<RunningJob>> running_jobs;
    ShardedMap<AttemptHandle> abort_handles;
    KeySet upload_keys;
    KeySet face_keys;
    IdleSignal attempt_ended;

    // Shared with the direct upload commands, so that the two paths take turns too.
    photos::same_content::UploadLocks upload_locks;

    // What jobs repeat, held once.
    text::TextPool texts;

    // The mutex of a per-key enqueue lock, made on first use.
    std::shared_ptr<std::mutex> key_lock(const std::string& key);
    // The job's event, user, batch and folders become the pool's texts.
    void share_texts(UploadJob& job);
    void share_texts(FaceJob& job);
    // f(jobs, keys) with the table and the key set of the kind.
    template <typename F>
    decltype(auto) of_kind(JobKind kind, F&& f) {
        if (kind == JobKind::Upload) return f(upload_jobs, upload_keys);
        return f(face_jobs, face_keys);
    }

    std::shared_ptr<RunningJob> register_running(const std::string& job_id, JobKind kind, bson::ObjectId user_id,
                                                 bson::ObjectId event_id, rt::CancellationToken token);
    // Removes the entry only while it is still this attempt's own.
    void unregister_running(const std::string& job_id, const std::shared_ptr<RunningJob>& entry, std::uint64_t serial);
};

} // namespace veldana::background
