#include "rt/interval.hpp"
#include "rt/sleep.hpp"
#include "rt/timers.hpp"

#include <gtest/gtest.h>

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
    auto now = Clock::now();
    timers.schedule_at(now + 60ms, record(3));
    timers.schedule_at(now + 20ms, record(1));
    auto dropped = timers.schedule_at(now + 30ms, record(99));
    timers.schedule_at(now + 40ms, record(2));
    timers.schedule_at(now + 40ms, record(21)); // same deadline: scheduling order
    EXPECT_TRUE(timers.cancel(dropped));
    EXPECT_FALSE(timers.cancel(dropped));
    EXPECT_EQ(timers.pending(), 4u);

    for (auto until = Clock::now() + 2s; Clock::now() < until && timers.pending() > 0;)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms); // the last action may still be running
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
    while (!early && Clock::now() - start < 2s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(early);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_FALSE(late); // dropped when the timers go
}

TEST(Interval, TicksAtOnceThenSkipsMissedTicks) {
    CancellationToken token;
    auto start = Clock::now();
    Interval iv(50ms, start);
    ASSERT_TRUE(iv.tick(token));
    EXPECT_LT(Clock::now() - start, 15ms) << "the first tick is immediate";

    std::this_thread::sleep_for(170ms); // misses the ticks at 50, 100 and 150 ms
    ASSERT_TRUE(iv.tick(token));        // late tick, at once
    auto before = Clock::now();
    ASSERT_TRUE(iv.tick(token));
    // The next one waits for the 200 ms grid point instead of replaying 100 and 150.
    EXPECT_GE(Clock::now() - before, 5ms);
    EXPECT_GE(Clock::now() - start, 200ms);
}

} // namespace
} // namespace veldana::rt
