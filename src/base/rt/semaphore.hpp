#pragma once

#include "error/result.hpp"
#include "rt/cancellation.hpp"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace veldana::rt {

class Semaphore;

// Permits held until this object goes; then they return to the semaphore.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(SemaphorePermit&& o) noexcept;
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit();

    std::size_t count() const { return count_; }
    // Keeps the permits out of the semaphore for good (shrinking a limit).
    void forget() { count_ = 0; }

private:
    friend class Semaphore;
    struct State;
    SemaphorePermit(std::shared_ptr<State> st, std::size_t n) : st_(std::move(st)), count_(n) {}
    std::shared_ptr<State> st_;
    std::size_t count_ = 0;
};

// A counting semaphore that serves waiters first come, first served: a request
// for several permits at the head of the line takes each permit that comes free
// until it has them all, and every request behind it, smaller ones included,
// waits until then.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for the permits. Cancelled when the token is cancelled first;
    // Unavailable "semaphore closed" once the semaphore is closed.
    Result<SemaphorePermit> acquire(const CancellationToken& token) { return acquire_many(1, token); }
    Result<SemaphorePermit> acquire_many(std::size_t n, const CancellationToken& token);
    // Only when the permits are free and nobody waits.
    std::optional<SemaphorePermit> try_acquire_many(std::size_t n);
    std::optional<SemaphorePermit> try_acquire() { return try_acquire_many(1); }

    void add_permits(std::size_t n);
    std::size_t available_permits() const;
    // Requests waiting in line.
    std::size_t waiter_count() const;
    // Fails every waiting and later acquire; permits held stay valid.
    void close();
    bool is_closed() const;

private:
    std::shared_ptr<SemaphorePermit::State> st_;
};

} // namespace veldana::rt
