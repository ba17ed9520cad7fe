#pragma once

#include "rt/mutex.hpp"
#include "rt/side_by_side.hpp"
#include "text/shared_text.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The tables' building blocks: a sharded map keyed by shared texts and a set
// of duplicate keys, each behind annotated locks.
namespace veldana::background {

using Text = text::SharedText;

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
    // Many values at once (a start's replay puts a hundred thousand jobs in):
    // a lock per shard, each shard sized for its share first; many shards are
    // filled side by side. Each value's key is key_of(value); `values` is left empty.
    template <typename KeyOf>
    void insert_all(std::vector<V>& values, KeyOf&& key_of) {
        std::array<std::vector<std::size_t>, kShards> of;
        for (std::size_t i = 0; i < values.size(); ++i)
            of[text::TextHash{}(key_of(values[i]).view()) % kShards].push_back(i);
        auto fill = [&](std::size_t n) {
            auto& s = shards_[n];
            rt::WriteLock lock(s.mutex);
            s.map.reserve(s.map.size() + of[n].size());
            for (const std::size_t i : of[n]) {
                const Text key = key_of(values[i]);
                auto it = s.map.find(key.view());
                if (it == s.map.end())
                    it = s.map.emplace(key, std::move(values[i])).first;
                else
                    it->second = std::move(values[i]);
                note(s, it->first);
            }
        };
        constexpr std::size_t kSideBySide = 4096;
        const std::size_t threads = values.size() < kSideBySide ? 1 : rt::spare_threads();
        rt::side_by_side(threads, [&](std::size_t t) {
            for (std::size_t n = t; n < kShards; n += threads) fill(n);
        });
        values.clear();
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
    void reserve(std::size_t more) {
        rt::WriteLock lock(mutex_);
        keys_.reserve(keys_.size() + more);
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

} // namespace veldana::background
