#pragma once

#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veldana::rt {

// What a broadcast receive gives: a value, the count of values that were
// overwritten before this receiver read them (it then goes on with the oldest
// value still held), the end (every sender gone or closed, and all read), or
// cancellation of the caller's token.
template <typename T>
struct BroadcastRecv {
    enum class Kind { Value, Lagged, Closed, Cancelled };
    Kind kind;
    std::optional<T> value;
    std::uint64_t missed = 0;

    bool has_value() const { return kind == Kind::Value; }
};

namespace detail {
template <typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    Mutex mutex;
    std::condition_variable_any cv;
    std::vector<T> ring VELDANA_GUARDED_BY(mutex);     // grows to `capacity`, then overwrites
    std::uint64_t tail VELDANA_GUARDED_BY(mutex) = 0;  // sequence number of the next value sent
    std::size_t senders VELDANA_GUARDED_BY(mutex) = 0; // live Broadcast handles
    std::size_t receivers VELDANA_GUARDED_BY(mutex) = 0;
    bool closed VELDANA_GUARDED_BY(mutex) = false;

    std::uint64_t oldest() const VELDANA_REQUIRES(mutex) { return tail > capacity ? tail - capacity : 0; }
};
} // namespace detail

template <typename T>
class BroadcastReceiver;

// The sending side of a broadcast: a ring of `capacity` slots that every
// receiver reads at its own pace. A send never waits. Copies share the channel;
// when the last copy goes (or close() is called) receivers see Closed after
// reading what is left.
template <typename T>
class Broadcast {
public:
    explicit Broadcast(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        assert(capacity > 0 && "a broadcast needs at least one slot");
        st_->senders = 1;
    }
    Broadcast(const Broadcast& o) : st_(o.st_) {
        MutexLock lock(st_->mutex);
        ++st_->senders;
    }
    Broadcast& operator=(const Broadcast& o) {
        if (this != &o) {
            Broadcast copy(o);
            std::swap(st_, copy.st_);
        }
        return *this;
    }
    ~Broadcast() {
        if (!st_) return;
        bool last;
        {
            MutexLock lock(st_->mutex);
            last = --st_->senders == 0;
            if (last) st_->closed = true;
        }
        if (last) st_->cv.notify_all();
    }

    // The number of receivers that will see the value; 0 means it was dropped
    // because nobody listens (the send failed).
    std::size_t send(T value) {
        std::size_t receivers;
        {
            MutexLock lock(st_->mutex);
            receivers = st_->receivers;
            if (receivers == 0 || st_->closed) return 0;
            if (st_->ring.size() < st_->capacity)
                st_->ring.push_back(std::move(value));
            else
                st_->ring[st_->tail % st_->capacity] = std::move(value);
            ++st_->tail;
        }
        st_->cv.notify_all();
        return receivers;
    }

    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

    void close() {
        {
            MutexLock lock(st_->mutex);
            st_->closed = true;
        }
        st_->cv.notify_all();
    }

    std::size_t receiver_count() const {
        MutexLock lock(st_->mutex);
        return st_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <typename T>
class BroadcastReceiver {
public:
    using Recv = BroadcastRecv<T>;

    BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // Waits for the next value (see BroadcastRecv).
    Recv recv(const CancellationToken& token) {
        MutexLock lock(st_->mutex);
        if (!st_->cv.wait(lock, token.stop_token(),
                          [&]() VELDANA_REQUIRES(st_->mutex) { return next_ < st_->tail || st_->closed; }))
            return Recv{Recv::Kind::Cancelled, std::nullopt, 0};
        return take();
    }

    // Like recv without waiting: nothing while the channel is open and no value is waiting.
    std::optional<Recv> try_recv() {
        MutexLock lock(st_->mutex);
        if (next_ >= st_->tail && !st_->closed) return std::nullopt;
        return take();
    }

private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
        MutexLock lock(st_->mutex);
        ++st_->receivers;
        next_ = st_->tail;
    }
    void release() {
        if (!st_) return;
        MutexLock lock(st_->mutex);
        --st_->receivers;
    }
    // Under the lock, with a value waiting or the channel closed.
    Recv take() VELDANA_REQUIRES(st_->mutex) {
        if (next_ < st_->oldest()) {
            std::uint64_t missed = st_->oldest() - next_;
            next_ = st_->oldest();
            return Recv{Recv::Kind::Lagged, std::nullopt, missed};
        }
        if (next_ < st_->tail) {
            Recv r{Recv::Kind::Value, st_->ring[next_ % st_->capacity], 0};
            ++next_;
            return r;
        }
        return Recv{Recv::Kind::Closed, std::nullopt, 0};
    }

    std::shared_ptr<detail::BroadcastState<T>> st_;
    std::uint64_t next_ = 0;
};

} // namespace veldana::rt
