/*
 * Passes wakes through a list of flags, one per waiting thread, guarded by one mutex; a wake with
 * no unflagged waiter is stored for the next notified() call.
 */
#include "rt/notify.hpp"

#include <algorithm>

namespace veldana::rt {

void Notify::notify_one() {
    MutexLock lock(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), false);
    if (it == waiters_.end()) {
        stored_ = true;
        return;
    }
    *it = true;
    lock.unlock();
    // All waiters share cv_, so waking just one thread could pick one whose flag is unset, leaving
    // the flagged one asleep.
    cv_.notify_all();
}

void Notify::notify_waiters() {
    {
        MutexLock lock(mutex_);
        for (bool& woken : waiters_) woken = true;
    }
    cv_.notify_all();
}

std::size_t Notify::waiter_count() {
    MutexLock lock(mutex_);
    return std::size_t(std::count(waiters_.begin(), waiters_.end(), false));
}

bool Notify::notified(const CancellationToken& token) {
    MutexLock lock(mutex_);
    if (stored_) {
        stored_ = false;
        return true;
    }
    auto me = waiters_.insert(waiters_.end(), false);
    // A wake that lands together with cancellation still counts as received.
    cv_.wait(lock, token.stop_token(), [&]() VELDANA_REQUIRES(mutex_) { return *me; });
    bool woken = *me;
    waiters_.erase(me);
    return woken;
}

} // namespace veldana::rt
