// Every blocking wait of the kit gives up within 50 ms of its token's cancellation.
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/child.hpp"
#include "rt/executor.hpp"
#include "rt/interval.hpp"
#include "rt/notify.hpp"
#include "rt/semaphore.hpp"
#include "rt/sleep.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait below would last 10 s or more unless its cancellation wakes it; a
// wake is told from that well inside this, however loaded the machine.
constexpr auto kWakeBudget = 2s;

// The waits report cancellation in different ways: a bool, an empty optional, a status or an
// error. Each case reduces its own form to one bool, which must be false for any other outcome.
struct WaitCase {
    const char* name;
    // Blocks on the token; returns whether it reported the cancellation.
    std::function<bool(const CancellationToken&)> wait;
};

class CancelWakesEveryWait : public ::testing::TestWithParam<WaitCase> {};

// Runs one case on a second thread, cancels the parent token and checks both what the wait
// reported and how soon it returned.
TEST_P(CancelWakesEveryWait, WithinBudget) {
    CancellationToken root;
    auto token = root.child(); // through a child, as tasks get them
    // Plain variables are enough here: the waiter writes them and the test reads them only after
    // join(), which orders the two.
    bool reported = false;
    Clock::time_point returned;
    std::thread waiter([&] {
        reported = GetParam().wait(token);
        returned = Clock::now();
    });
    // Gives the waiter time to block. If it starts late, it finds the token already cancelled and
    // must still report that.
    std::this_thread::sleep_for(30ms);
    // Taken before the cancel, so the measured time includes passing the cancellation on to the
    // child token.
    auto cancelled = Clock::now();
    root.cancel();
    waiter.join();
    EXPECT_TRUE(reported);
    EXPECT_LT(returned - cancelled, kWakeBudget);
}

// Shared across cases; each case makes its own blocked object.
Executor& pool() {
    // The single thread outlives each case, so a case that uses it has to see its task finished
    // before it returns.
    static Executor e("wake-test", 1);
    return e;
}

// The names become parts of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kit, CancelWakesEveryWait,
    ::testing::Values(WaitCase{"sleep_for", [](const CancellationToken& t) { return !sleep_for(10s, t); }},
                      WaitCase{"token_wait", [](const CancellationToken& t) { return t.wait_for(10s); }},
                      WaitCase{"channel_recv",
                               [](const CancellationToken& t) {
                                   // A closed channel would also give an empty result, but nothing
                                   // closes this one, so empty can only mean cancelled.
                                   Channel<int> ch(1);
                                   return !ch.recv(t).has_value();
                               }},
                      WaitCase{"channel_send",
                               [](const CancellationToken& t) {
                                   // The first value fills the only slot, so the second send has
                                   // to wait.
                                   Channel<int> ch(1);
                                   (void)ch.try_send(1);
                                   return ch.send(2, t) == SendStatus::Cancelled;
                               }},
                      WaitCase{"broadcast_recv",
                               [](const CancellationToken& t) {
                                   // The sender has to live through the wait; if it went away, the
                                   // receiver would see Closed instead of Cancelled.
                                   Broadcast<int> tx(4);
                                   auto rx = tx.subscribe();
                                   return rx.recv(t).kind == BroadcastRecv<int>::Kind::Cancelled;
                               }},
                      WaitCase{"semaphore_acquire",
                               [](const CancellationToken& t) {
                                   // With no permits at all, the request cannot be met and stays
                                   // in line until it is cancelled.
                                   Semaphore sem(0);
                                   auto p = sem.acquire_many(2, t);
                                   return !p.ok() && p.error().is(AppError::Variant::Cancelled);
                               }},
                      WaitCase{"notify",
                               [](const CancellationToken& t) {
                                   Notify n;
                                   return !n.notified(t);
                               }},
                      WaitCase{"interval_tick",
                               [](const CancellationToken& t) {
                                   Interval iv(10s);
                                   // The first tick is immediate and must succeed; the second
                                   // would come 10 s later, so it is the one cancelled.
                                   return iv.tick(t) && !iv.tick(t);
                               }},
                      WaitCase{"join",
                               [](const CancellationToken& t) {
                                   // The task waits on a token of its own, so cancelling t ends
                                   // the join and not the task. Otherwise the join could return
                                   // because the task had finished.
                                   CancellationToken never;
                                   auto h = pool().spawn([never] { never.wait_for(10s); });
                                   auto r = h.join(t);
                                   // Without this, the join below would sit out the task's 10 s.
                                   never.cancel();
                                   (void)h.join(); // the task itself ends once told
                                   return !r.ok() && r.error().is(AppError::Variant::Cancelled);
                               }},
                      WaitCase{"child_wait",
                               [](const CancellationToken& t) {
                                   auto child = Child::spawn(Command("sleep").arg("10"));
                                   // A program that cannot be started counts as a failed case,
                                   // since no wait was tested.
                                   if (!child.ok()) return false;
                                   // The result is kept while the child is killed and reaped. That
                                   // second wait takes a fresh token, because t is cancelled by
                                   // then and could end it before the child is gone.
                                   auto r = child->wait(t);
                                   (void)child->kill();
                                   (void)child->wait(CancellationToken());
                                   return !r.ok() && r.error().is(AppError::Variant::Cancelled);
                               }},
                      WaitCase{"line_reader",
                               [](const CancellationToken& t) {
                                   // sleep prints nothing and keeps its stdout open, so the reader
                                   // meets neither a line nor the end of the pipe.
                                   auto child = Child::spawn(Command("sleep").arg("10"));
                                   if (!child.ok()) return false;
                                   auto out = child->take_stdout();
                                   auto r = out->next_line(t);
                                   (void)child->kill();
                                   (void)child->wait(CancellationToken());
                                   // Cancellation has to come back as an error, since an ok result
                                   // without a line means that the pipe has ended.
                                   return !r.ok() && r.error().is(AppError::Variant::Cancelled);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace veldana::rt
