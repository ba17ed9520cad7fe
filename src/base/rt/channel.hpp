#pragma once

#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

namespace veldana::rt {

enum class SendStatus { Sent, Full, Closed, Cancelled };

// A bounded queue for many producers and many consumers, shared by reference
// (hold it in a std::shared_ptr when its users live on different tasks).
// A send waits while the queue is full; close() fails every later send and lets
// receivers drain what is left before they see the end.
template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {
        assert(capacity > 0 && "a channel needs room for one value");
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Sent, Closed (the value is dropped) or Cancelled.
    SendStatus send(T value, const CancellationToken& token) {
        MutexLock lock(mutex_);
        ++waiting_senders_;
        const bool room = not_full_.wait(
            lock, token.stop_token(), [&]() VELDANA_REQUIRES(mutex_) { return closed_ || items_.size() < capacity_; });
        --waiting_senders_;
        if (!room) return SendStatus::Cancelled;
        if (closed_) return SendStatus::Closed;
        items_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return SendStatus::Sent;
    }

    // Sent, Full or Closed; never waits.
    SendStatus try_send(T value) {
        MutexLock lock(mutex_);
        if (closed_) return SendStatus::Closed;
        if (items_.size() >= capacity_) return SendStatus::Full;
        items_.push_back(std::move(value));
        lock.unlock();
        not_empty_.notify_one();
        return SendStatus::Sent;
    }

    // The next value; nothing once the channel is closed and drained, or when the
    // token is cancelled first (the caller tells the two apart by its token).
    std::optional<T> recv(const CancellationToken& token) {
        std::optional<T> out;
        {
            MutexLock lock(mutex_);
            if (!not_empty_.wait(lock, token.stop_token(),
                                 [&]() VELDANA_REQUIRES(mutex_) { return closed_ || !items_.empty(); }))
                return std::nullopt;
            out = pop();
        }
        return announced(std::move(out));
    }

    std::optional<T> try_recv() {
        std::optional<T> out;
        {
            MutexLock lock(mutex_);
            out = pop();
        }
        return announced(std::move(out));
    }

    // Idempotent; wakes every waiting sender and receiver.
    void close() {
        {
            MutexLock lock(mutex_);
            closed_ = true;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    bool is_closed() const {
        MutexLock lock(mutex_);
        return closed_;
    }
    std::size_t size() const {
        MutexLock lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }
    // Sends inside send(), waiting for room or about to (tests wait on it rather than on time).
    std::size_t waiting_senders() const {
        MutexLock lock(mutex_);
        return waiting_senders_;
    }

private:
    // The front value, taken under the lock; the room it leaves is announced after the lock goes.
    std::optional<T> pop() VELDANA_REQUIRES(mutex_) {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }
    std::optional<T> announced(std::optional<T> out) {
        if (out) not_full_.notify_one();
        return out;
    }

    const std::size_t capacity_;
    mutable Mutex mutex_;
    std::condition_variable_any not_full_, not_empty_;
    std::deque<T> items_ VELDANA_GUARDED_BY(mutex_);
    bool closed_ VELDANA_GUARDED_BY(mutex_) = false;
    std::size_t waiting_senders_ VELDANA_GUARDED_BY(mutex_) = 0;
};

} // namespace veldana::rt
