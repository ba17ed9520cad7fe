/*
 * Checks the semaphore's permit accounting and its first-come line, then the single stored wake of
 * Notify. Permits are given back when their owner is destroyed, so the tests release them by
 * ending a scope or overwriting a result. Before permits are added or a wake is sent, the waiter
 * counts confirm that the other threads are really in line.
 */
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds or 10 s pass, for state that another thread changes.
template <typename F>
void until_true(F done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    // The condition is evaluated once more here, so it has to be one that stays true once reached.
    ASSERT_TRUE(done());
}

// Also used to fix the order of the line: a second request is started only after the first one is
// counted as waiting.
void wait_for_waiters(const Semaphore& sem, std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 2s;
         sem.waiter_count() < n && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sem.waiter_count(), n);
}

TEST(Semaphore, PermitsReturnWhenDroppedAndAddPermitsGrows) {
    Semaphore sem(2);
    CancellationToken token;
    {
        auto a = sem.acquire(token);
        ASSERT_TRUE(a.ok());
        auto b = sem.try_acquire_many(1);
        ASSERT_TRUE(b.has_value());
        EXPECT_FALSE(sem.try_acquire().has_value());
        EXPECT_EQ(sem.available_permits(), 0u);
        // The move leaves nothing behind in b, so the permit comes back once and the count below
        // is 2, not 3.
        SemaphorePermit moved = std::move(*b);
        EXPECT_EQ(moved.count(), 1u);
    }
    EXPECT_EQ(sem.available_permits(), 2u);
    sem.add_permits(3);
    auto five = sem.try_acquire_many(5);
    ASSERT_TRUE(five.has_value());
    // The two original permits and the three added ones are all taken here; forget() keeps the
    // reset below from returning them.
    five->forget();
    five.reset();
    EXPECT_EQ(sem.available_permits(), 0u) << "forgotten permits stay out";
}

TEST(Semaphore, AcquireManyHoldsBackLaterSmallerRequests) {
    Semaphore sem(1);
    CancellationToken token;
    auto held = sem.acquire(token);
    ASSERT_TRUE(held.ok());

    std::atomic<int> finished{0};
    std::atomic<int> big_rank{0}, small_rank{0};
    auto big = std::async(std::launch::async, [&] {
        // The permit is returned through the future, so it stays taken until the test lets go of
        // it.
        auto p = sem.acquire_many(3, token);
        big_rank = ++finished;
        return p;
    });
    wait_for_waiters(sem, 1);
    auto small = std::async(std::launch::async, [&] {
        auto p = sem.acquire(token);
        small_rank = ++finished;
        return p;
    });
    wait_for_waiters(sem, 2);

    // One permit comes free: it goes to the head of the line, not to the small request.
    held = AppError::unknown("released");
    // Together with the one just released, this makes two of the three permits the big request
    // needs. It holds both, which is why none are available.
    sem.add_permits(1);
    EXPECT_EQ(sem.waiter_count(), 2u) << "both still wait";
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_TRUE(sem.try_acquire().has_value() == false) << "try_acquire does not jump the line";

    sem.add_permits(1);
    auto big_permit = big.get();
    ASSERT_TRUE(big_permit.ok());
    EXPECT_EQ(big_permit->count(), 3u);
    EXPECT_EQ(sem.waiter_count(), 1u) << "the small request still waits";
    EXPECT_EQ(small_rank, 0);

    // Overwriting the result destroys the permit and returns all three. The small request takes
    // one, which leaves the two checked below.
    big_permit = AppError::unknown("released");
    auto small_permit = small.get();
    ASSERT_TRUE(small_permit.ok());
    EXPECT_EQ(big_rank, 1);
    EXPECT_EQ(small_rank, 2);
    EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, CancelledHeadGivesBackWhatItGatheredAndUnblocksTheLine) {
    Semaphore sem(1);
    // Separate tokens let the head of the line be cancelled without touching the request behind
    // it.
    CancellationToken big_token, token;
    auto big = std::async(std::launch::async, [&] { return sem.acquire_many(2, big_token); });
    wait_for_waiters(sem, 1);
    EXPECT_EQ(sem.available_permits(), 0u) << "the head gathered the free permit";
    auto small = std::async(std::launch::async, [&] { return sem.acquire(token); });
    wait_for_waiters(sem, 2);

    big_token.cancel();
    EXPECT_TRUE(big.get().error().is(AppError::Variant::Cancelled));
    EXPECT_TRUE(small.get().ok());

    // The small request's permit went back with the temporary result above, so the acquire below
    // fails because of the close and not for lack of a permit.
    sem.close();
    auto closed = sem.acquire(token);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().display(), "Service unavailable: semaphore closed");
}

TEST(Notify, StoresOneWakeWhenNobodyWaits) {
    Notify n;
    CancellationToken token;
    n.notify_one();
    n.notify_one(); // collapses into the stored one
    EXPECT_TRUE(n.notified(token));
    // With nothing stored, a wait on this token returns false at once, while one on the live token
    // would block for good.
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(n.notified(cancelled)) << "only one wake was stored";
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyWaitersWakesAllWithoutStoring) {
    Notify n;
    CancellationToken token;
    std::atomic<int> woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { woken += n.notified(token); });
    until_true([&] { return n.waiter_count() == 3; });
    n.notify_one();
    // The waiter leaves the count inside notify_one itself, so this needs no polling; the woken
    // thread's own update does.
    EXPECT_EQ(n.waiter_count(), 2u) << "one wake for one waiter";
    until_true([&] { return woken == 1; });
    EXPECT_EQ(woken, 1);
    n.notify_waiters();
    // Destroying the jthreads joins them, so the total is final when it is read.
    waiters.clear();
    EXPECT_EQ(woken, 3);

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(n.notified(cancelled)) << "notify_waiters stores nothing";
}

} // namespace
} // namespace veldana::rt
