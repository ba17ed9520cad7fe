#pragma once

#include "background/job.hpp"
#include "bson/object_id.hpp"
#include "photos/same_content.hpp"
#include "rt/cancellation.hpp"
#include "rt/executor.hpp"
#include "text/shared_text.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The manager's in-memory tables: sharded maps of jobs, running attempts and
// their task handles, the duplicate-key sets and the paused flags.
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
        std::unique_lock lock(s.mutex); // guards s.map
        auto it = s.map.find(key.view());
        if (it == s.map.end())
            it = s.map.emplace(key, std::move(value)).first;
        else
            it->second = std::move(value);
        note(s, it->first);
    }
    std::optional<V> take(std::string_view key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second));
        note(s, it->first);
        s.map.erase(it);
        return out;
    }
    bool erase(std::string_view key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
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
        std::unique_lock lock(s.mutex);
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
        std::shared_lock lock(s.mutex);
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
        std::unique_lock lock(s.mutex);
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
        std::unique_lock lock(s.mutex);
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
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map) f(k, v);
        }
    }
    // Shard by shard under write locks.
    template <typename F>
    void for_each_mut(F&& f) {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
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
            std::unique_lock lock(s.mutex);
            n += std::erase_if(s.map, [&](const auto& kv) {
                if (!pred(kv.first, kv.second)) return false;
                note(s, kv.first);
                return true;
            });
        }
        return n;
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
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
                std::unique_lock lock(s.mutex);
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
            std::unique_lock lock(s.mutex);
            note(s, key);
        }
    }

private:
    using TextSet = std::unordered_set<Text, text::TextHash, text::TextEqual>;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Text, V, text::TextHash, text::TextEqual> map; // guarded by mutex
        TextSet changed;                                                  // guarded by mutex
    };
    void note(Shard& s, const Text& key) {
        if (track_) s.changed.insert(key);
    }
    void note(Shard& s, std::string_view key) {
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
        std::unique_lock lock(mutex_);
        if (keys_.contains(key)) return false;
        keys_.emplace(key);
        return true;
    }
    void release(std::string_view key) {
        std::unique_lock lock(mutex_);
        if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
    }
    bool contains(std::string_view key) const {
        std::shared_lock lock(mutex_);
        return keys_.contains(key);
    }
    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return keys_.size();
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_set<Text, text::TextHash, text::TextEqual> keys_; // guarded by mutex_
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
        std::lock_guard lock(mutex_);
        last_progress_ = Clock::now();
    }
    Clock::time_point last_progress() const {
        std::lock_guard lock(mutex_);
        return last_progress_;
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
    mutable std::mutex mutex_;
    Clock::time_point last_progress_; // guarded by mutex_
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

class PausedFlag {
public:
    void set(bool v) {
        std::unique_lock lock(mutex_);
        paused_ = v;
    }
    bool get() const {
        std::shared_lock lock(mutex_);
        return paused_;
    }

private:
    mutable std::shared_mutex mutex_;
    bool paused_ = false; // guarded by mutex_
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
    PausedFlag upload_paused;
    PausedFlag face_paused;

    // Shared with the direct upload commands, so that the two paths take turns too.
    photos::same_content::UploadLocks upload_locks;

    // What jobs repeat, held once.
    text::TextPool texts;

    // The mutex of a per-key enqueue lock, made on first use.
    std::shared_ptr<std::mutex> key_lock(const std::string& key);
    // The job's event, user, batch and folders become the pool's texts.
    void share_texts(UploadJob& job);
    void share_texts(FaceJob& job);
    KeySet& keys(JobKind kind) { return kind == JobKind::Upload ? upload_keys : face_keys; }
    PausedFlag& paused(JobKind kind) { return kind == JobKind::Upload ? upload_paused : face_paused; }
};

} // namespace veldana::background
