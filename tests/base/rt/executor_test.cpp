/*
 * Checks how the pool runs tasks and how their outcomes come back through join handles. A value,
 * an error or an exception from a task all arrive as the result of join. Abort and shutdown drop a
 * task that is still queued, but only cancel the token of one that has started, so the tests use
 * Notify to learn that a task is running before they act on it.
 */
#include "rt/executor.hpp"
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;

TEST(Executor, JoinGivesValuesResultsAndErrors) {
    Executor ex("test", 2);
    auto plain = ex.spawn([] { return 41 + 1; });
    auto result = ex.spawn([]() -> Result<std::string> { return std::string("ok"); });
    // A Result or Status returned by a task becomes the result of join itself, not a value nested
    // inside an ok one.
    auto failed = ex.spawn([]() -> Status { return AppError::validation("bad input"); });
    // The exception does not escape the worker thread; join reports its text as an unknown error.
    auto thrown = ex.spawn([]() -> int { throw std::runtime_error("boom"); });
    auto with_token = ex.spawn([](const CancellationToken& t) { return !t.is_cancelled(); });

    EXPECT_EQ(*plain.join(), 42);
    EXPECT_EQ(*result.join(), "ok");
    auto f = failed.join();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().display(), "Validation error: bad input");
    auto t = thrown.join();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "Unknown error: task panicked: boom");
    EXPECT_TRUE(*with_token.join());
}

TEST(Executor, TaskMayOwnMoveOnlyState) {
    Executor ex("test", 1);
    Semaphore sem(1);
    auto permit = sem.try_acquire();
    ASSERT_TRUE(permit.has_value());
    // Owning the permit makes the lambda move-only, so the executor has to store tasks without
    // copying them.
    auto h = ex.spawn([p = std::move(*permit)] { return p.count(); });
    EXPECT_EQ(*h.join(), 1u);
    // This holds only if the task's captures are destroyed before join returns; otherwise the
    // permit could still be out.
    EXPECT_EQ(sem.available_permits(), 1u) << "the permit went with the finished task";
}

TEST(Executor, AbortStopsRunningTaskAndDropsQueuedOne) {
    // With a single thread, the second task stays queued for as long as the first one waits.
    Executor ex("test", 1);
    Notify started;
    auto running = ex.spawn([&](const CancellationToken& t) {
        started.notify_one();
        t.wait();
        return 1;
    });
    std::atomic<bool> ran{false};
    auto queued = ex.spawn([&] { ran = true; });
    // Without this, the first task might still be queued when it is aborted, and its join would
    // give Cancelled instead of 1.
    ASSERT_TRUE(started.notified(CancellationToken()));

    queued.abort();
    EXPECT_TRUE(queued.is_finished()) << "a queued task's join returns at once";
    EXPECT_TRUE(queued.join().error().is(AppError::Variant::Cancelled));

    running.abort();
    EXPECT_EQ(*running.join(), 1) << "a started task ends on its own terms";
    // The worker is free again and skipped the aborted task.
    EXPECT_EQ(*ex.spawn([] { return 7; }).join(), 7);
    EXPECT_FALSE(ran);
}

TEST(Executor, ShutdownCancelsTasksAndRefusesNewOnes) {
    auto ex = std::make_unique<Executor>("test", 1);
    Notify started;
    auto running = ex->spawn([&](const CancellationToken& t) {
        started.notify_one();
        // wait_for returns true on cancellation and false when the time runs out, so the value
        // tells the two apart.
        return t.wait_for(10s);
    });
    auto queued = ex->spawn([] { return false; });
    ASSERT_TRUE(started.notified(CancellationToken()));
    ex->shutdown();
    EXPECT_TRUE(*running.join()) << "the running task saw its token cancelled";
    EXPECT_TRUE(queued.join().error().is(AppError::Variant::Cancelled));
    // Spawning after shutdown still gives a handle that can be joined; the refusal shows up as its
    // outcome.
    EXPECT_TRUE(ex->spawn([] { return 1; }).join().error().is(AppError::Variant::Cancelled));
    ex.reset();
}

TEST(Executor, RunsTasksInParallelUpToItsSize) {
    Executor ex("test", 3);
    std::atomic<int> inside{0};
    Notify all_in;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i)
        hs.push_back(ex.spawn([&](const CancellationToken& t) {
            if (++inside == 3) all_in.notify_one();
            t.wait_for(5s);
        }));
    EXPECT_TRUE(all_in.notified(CancellationToken()));
    // Abort cancels the tokens and so cuts the 5 s waits short. All three tasks have started by
    // now, so their joins are still ok.
    for (auto& h : hs) h.abort();
    for (auto& h : hs) EXPECT_TRUE(h.join().ok());
}

TEST(Executor, StartsAThreadOnlyForATaskNoFreeThreadTakes) {
    Executor ex("test", 3);
    EXPECT_EQ(ex.started(), 0u) << "a pool at rest holds no thread";
    std::atomic<int> inside{0};
    Notify in;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
        hs.push_back(ex.spawn([&](const CancellationToken& t) {
            ++inside;
            in.notify_one();
            t.wait_for(5s);
        }));
        if (i < 3) {
            // Each of the first three finds every started thread busy.
            ASSERT_TRUE(in.notified(CancellationToken()));
            EXPECT_EQ(ex.started(), static_cast<std::size_t>(i + 1));
        }
    }
    EXPECT_EQ(ex.started(), 3u) << "never more than its size";
    for (auto& h : hs) h.abort();
    for (auto& h : hs) {
        auto r = h.join();
        // The last two tasks may be dropped while queued, or be picked up by a thread that an
        // abort has just freed, so both outcomes are right.
        EXPECT_TRUE(r.ok() || r.error().is(AppError::Variant::Cancelled));
    }
}

} // namespace
} // namespace veldana::rt
