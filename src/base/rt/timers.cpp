/*
 * Runs scheduled actions on one thread that sleeps until the earliest deadline. The heap orders
 * the ids by deadline while the map owns the actions, so an id missing from the map marks a
 * cancelled timer. Scheduling and cancelling change both under the mutex from any thread.
 */
#include "rt/timers.hpp"

#include <pthread.h>

namespace veldana::rt {

Timers::Timers(std::string name) : name_(std::move(name)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Timers::~Timers() { stop(); }

void Timers::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

Timers::TimerId Timers::schedule_after(Clock::duration delay, UniqueFunction<void()> action) {
    return schedule_at(Clock::now() + delay, std::move(action));
}

Timers::TimerId Timers::schedule_at(Clock::time_point deadline, UniqueFunction<void()> action) {
    TimerId id;
    {
        MutexLock lock(mutex_);
        id = next_id_++;
        actions_.emplace(id, std::move(action));
        heap_.push(Entry{deadline, id});
    }
    cv_.notify_one();
    return id;
}

bool Timers::cancel(TimerId id) {
    MutexLock lock(mutex_);
    // The heap entry stays behind and is skipped when it comes due.
    return actions_.erase(id) > 0;
}

std::size_t Timers::pending() const {
    MutexLock lock(mutex_);
    return actions_.size();
}

void Timers::run(std::stop_token stop) {
    // Linux allows a thread name 15 characters and a NUL; a longer one would be rejected whole.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    MutexLock lock(mutex_);
    while (!stop.stop_requested()) {
        if (heap_.empty()) {
            cv_.wait(lock, stop, [&]() VELDANA_REQUIRES(mutex_) { return !heap_.empty(); });
            continue;
        }
        // A copy, because the wait below gives up the mutex and a push may then move the heap's
        // entries.
        Entry next = heap_.top();
        if (Clock::now() < next.deadline) {
            // Wakes early when an earlier timer is scheduled.
            cv_.wait_until(lock, stop, next.deadline,
                           [&]() VELDANA_REQUIRES(mutex_) { return heap_.top().id != next.id; });
            continue;
        }
        heap_.pop();
        auto it = actions_.find(next.id);
        if (it == actions_.end()) continue; // cancelled
        auto action = std::move(it->second);
        // Erased before it runs, so cancel() answers false once an action has started.
        actions_.erase(it);
        // With the mutex free, the action may itself schedule or cancel timers without deadlock.
        lock.unlock();
        action();
        lock.lock();
    }
}

} // namespace veldana::rt
