#include "rt/interval.hpp"
#include "rt/sleep.hpp"
#include "rt/timers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timers, RunInDeadlineOrderAndCancelledOnesNever) {
    Timers timers;
    std::mutex m;
    std::vector<int> order;
    auto record = [&](int v) {
        return [&, v] {
            std::lock_guard lock(m);
            order.push_back(v);
        };
    };
    // The timer thread is held in a first action while the rest is scheduled, so every
    // deadline below has passed before any of them runs: only the heap's order counts.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    auto now = Clock::now();
    timers.schedule_at(now, [&, released] {
        holding = true;
        released.wait();
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    timers.schedule_at(now + 4ms, record(3));
    timers.schedule_at(now + 1ms, record(1));
    auto dropped = timers.schedule_at(now + 2ms, record(99));
    timers.schedule_at(now + 3ms, record(2));
    timers.schedule_at(now + 3ms, record(21)); // same deadline: scheduling order
    EXPECT_TRUE(timers.cancel(dropped));
    EXPECT_FALSE(timers.cancel(dropped));
    EXPECT_EQ(timers.pending(), 4u);
    std::this_thread::sleep_until(now + 5ms);
    release.set_value();

    auto ran = [&] {
        std::lock_guard lock(m);
        return order.size();
    };
    for (auto until = Clock::now() + 10s; Clock::now() < until && ran() < 4;) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 21, 3}));
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(Timers, EarlierTimerScheduledLaterWakesTheThread) {
    Timers timers;
    std::atomic<bool> late{false}, early{false};
    timers.schedule_after(10s, [&] { late = true; });
    auto start = Clock::now();
    timers.schedule_after(10ms, [&] { early = true; });
    // A thread left waiting for the first deadline would run the early action only after 10 s.
    while (!early && Clock::now() - start < 9s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(early);
    EXPECT_FALSE(late); // dropped when the timers go
}

TEST(Interval, TicksAtOnceThenSkipsMissedTicks) {
    // Periods of an hour: a tick that waited for one would stall the test, and a
    // wait of 100 ms tells "waits for the grid" from "returns at once" beyond doubt.
    CancellationToken never;
    Interval fresh(1h);
    EXPECT_TRUE(fresh.tick(never)) << "the first tick is immediate";

    // Started 3.5 periods ago: one late tick at once, then the next grid point
    // (half an hour away) instead of replaying the three missed ticks.
    Interval behind(1h, Clock::now() - 3h - 30min);
    ASSERT_TRUE(behind.tick(never));
    CancellationToken token;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    EXPECT_FALSE(behind.tick(token)) << "a missed tick was replayed";
}

} // namespace
} // namespace veldana::rt
