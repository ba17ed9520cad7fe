#pragma once

#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <condition_variable>
#include <cstddef>
#include <list>

namespace veldana::rt {

// Wakes tasks waiting for "something changed". notify_one() wakes the longest
// waiting task or, when none waits, stores one wake for the next notified()
// (further notifies while one is stored add nothing). notify_waiters() wakes
// every current waiter and stores nothing.
class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_waiters();
    // Waits for a wake; false when the token was cancelled first.
    bool notified(const CancellationToken& token);
    // Waiters not yet woken (tests wait on it rather than on time).
    std::size_t waiter_count();

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::list<bool> waiters_ VELDANA_GUARDED_BY(mutex_); // woken flags, in arrival order
    bool stored_ VELDANA_GUARDED_BY(mutex_) = false;
};

} // namespace veldana::rt
