#pragma once

#include "rt/mutex.hpp"
#include "rt/unique_function.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace veldana::rt {

// Delayed actions (retry back-off, re-queue after a pause) on one thread with a
// deadline heap. Actions run on that thread one after another, so they must be
// short: hand real work to an Executor. Actions due at the same instant run in
// the order they were scheduled.
class Timers {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    explicit Timers(std::string name = "timers");
    // Stops.
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    TimerId schedule_after(Clock::duration delay, UniqueFunction<void()> action);
    TimerId schedule_at(Clock::time_point deadline, UniqueFunction<void()> action);
    // True when the action was removed before it ran.
    bool cancel(TimerId id);
    std::size_t pending() const;
    // Drops the actions not yet due and joins the thread (after an action in
    // progress); later schedules never run. Idempotent.
    void stop();

private:
    struct Entry {
        Clock::time_point deadline;
        TimerId id;
        // Earliest deadline first; ties by id, that is by scheduling order.
        bool operator>(const Entry& o) const { return deadline != o.deadline ? deadline > o.deadline : id > o.id; }
    };
    void run(std::stop_token stop);

    std::string name_;
    mutable Mutex mutex_;
    std::condition_variable_any cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_ VELDANA_GUARDED_BY(mutex_);
    std::unordered_map<TimerId, UniqueFunction<void()>> actions_ VELDANA_GUARDED_BY(mutex_);
    TimerId next_id_ VELDANA_GUARDED_BY(mutex_) = 1;
    std::jthread thread_;
};

} // namespace veldana::rt
