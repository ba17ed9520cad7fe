#pragma once

#include "rt/cancellation.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// Turns per content: uploads of one content to one event take turns from their
// duplicate check to their record, or two files of equal bytes running side by
// side would both be stored. One entry per content while someone holds or waits
// for it, so unrelated contents never wait on each other and memory follows the
// uploads in flight.
namespace veldana::background {

class ContentLocks {
public:
    // Held until destroyed; moves hand the turn on.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : locks_(other.locks_), key_(std::move(other.key_)) { other.locks_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                end();
                locks_ = other.locks_;
                key_ = std::move(other.key_);
                other.locks_ = nullptr;
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { end(); }

    private:
        friend class ContentLocks;
        Turn(ContentLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
        void end() {
            if (locks_) locks_->release(key_);
            locks_ = nullptr;
        }
        ContentLocks* locks_;
        std::string key_;
    };

    // Waits for the turn of (event, digest); none when the token is cancelled first.
    std::optional<Turn> acquire(std::string_view event_id, std::string_view digest, const rt::CancellationToken& token);
    // Contents that someone holds or waits for, and those holders and waiters.
    std::size_t entries() const;
    std::size_t users() const;

private:
    struct Entry {
        bool held = false;
        std::size_t users = 0; // the holder and the waiters
    };
    void release(const std::string& key);

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::unordered_map<std::string, Entry> entries_; // guarded by mutex_
};

} // namespace veldana::background
