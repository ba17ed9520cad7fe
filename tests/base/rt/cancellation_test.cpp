#include "rt/cancellation.hpp"
#include "rt/sleep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait below would last 10 s or more unless its cancellation wakes it; a
// wake is told from that well inside this, however loaded the machine.
constexpr auto kWakeBudget = 2s;

// Cancels the token from another thread after a pause and records when.
struct DelayedCancel {
    std::atomic<Clock::time_point> at{};
    std::jthread thread;
    DelayedCancel(CancellationToken token, std::chrono::milliseconds after)
        : thread([this, token, after] {
              std::this_thread::sleep_for(after);
              at = Clock::now();
              token.cancel();
          }) {}
};

TEST(CancellationToken, ChildFollowsParentButNotTheOtherWay) {
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    // A child made after the cancellation starts cancelled.
    EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandle) {
    CancellationToken child;
    {
        CancellationToken root;
        child = root.child();
    }
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbackRunsOnceAndNotAfterUnregistering) {
    CancellationToken token;
    int runs = 0, dropped_runs = 0;
    auto reg = token.on_cancel([&] { ++runs; });
    auto dropped = token.child().on_cancel([&] { ++dropped_runs; });
    dropped.reset();
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dropped_runs, 0);

    // Registered on an already-cancelled token: runs at once.
    bool late = false;
    auto reg2 = token.on_cancel([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(CancellationToken, WaitWakesOnParentCancellation) {
    CancellationToken root;
    auto child = root.child();
    DelayedCancel c(root, 30ms);
    child.wait();
    EXPECT_LT(Clock::now() - c.at.load(), kWakeBudget);
    EXPECT_FALSE(CancellationToken().wait_for(10ms));
}

TEST(SleepFor, SleepsFullyWhenNotCancelled) {
    CancellationToken token;
    auto start = Clock::now();
    EXPECT_TRUE(sleep_for(40ms, token));
    EXPECT_GE(Clock::now() - start, 40ms);
}

TEST(SleepFor, CancellationCutsItShort) {
    CancellationToken token;
    DelayedCancel c(token, 30ms);
    EXPECT_FALSE(sleep_for(10s, token));
    EXPECT_LT(Clock::now() - c.at.load(), kWakeBudget);

    auto start = Clock::now();
    EXPECT_FALSE(sleep_for(10s, token)) << "an already-cancelled token returns at once";
    EXPECT_LT(Clock::now() - start, kWakeBudget);
}

} // namespace
} // namespace veldana::rt
