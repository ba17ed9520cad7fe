/*
 * Exercises the bounded channel and the broadcast, mostly by having one thread wait in a call
 * while another acts on the far end. Where a blocked sender is needed, the test watches the
 * channel's own count of waiting senders, so it acts only once that state exists. Closing the
 * channel lets receivers drain what is buffered before they see the end. The broadcast keeps a
 * position for each receiver and tells a slow one how much it lost.
 */
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastRecv<int>::Kind;

// Until the channel has `n` senders waiting inside send(); a blocked one has not returned.
template <typename T>
void wait_for_senders(const Channel<T>& ch, std::size_t n) {
    // The limit turns a sender that never blocks into a failed assertion instead of a hung test.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         ch.waiting_senders() < n && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ch.waiting_senders(), n);
}

TEST(Channel, FullChannelBlocksSenderUntilReceive) {
    Channel<int> ch(2);
    CancellationToken token;
    ASSERT_EQ(ch.try_send(1), SendStatus::Sent);
    ASSERT_EQ(ch.send(2, token), SendStatus::Sent);
    EXPECT_EQ(ch.try_send(3), SendStatus::Full);

    // Both slots are taken by 1 and 2, so this send has to wait. Receiving 1 frees a slot and 3
    // goes in behind 2.
    auto sender = std::async(std::launch::async, [&] { return ch.send(3, token); });
    wait_for_senders(ch, 1);
    EXPECT_EQ(ch.size(), 2u) << "the waiting send added nothing";
    EXPECT_EQ(ch.recv(token), 1);
    EXPECT_EQ(sender.get(), SendStatus::Sent);
    EXPECT_EQ(ch.recv(token), 2);
    EXPECT_EQ(ch.recv(token), 3);
    EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Channel, CloseReleasesBlockedSenderAndReceiversDrainFirst) {
    Channel<std::string> ch(1);
    CancellationToken token;
    ASSERT_EQ(ch.send("kept", token), SendStatus::Sent);
    auto sender = std::async(std::launch::async, [&] { return ch.send("lost", token); });
    wait_for_senders(ch, 1);
    ch.close();
    EXPECT_EQ(sender.get(), SendStatus::Closed);
    EXPECT_EQ(ch.try_send("late"), SendStatus::Closed);
    EXPECT_EQ(ch.recv(token), "kept");
    EXPECT_EQ(ch.recv(token), std::nullopt);
    // An empty recv can also mean cancellation, so this shows that the close ended it.
    EXPECT_FALSE(token.is_cancelled());
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    Channel<int> ch(8);
    CancellationToken token;
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            while (auto v = ch.recv(token)) sum += *v;
        });
    {
        // The jthreads join at the end of this block, so the close below comes after the last
        // send. An earlier close would make sends return Closed.
        std::vector<std::jthread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&] {
                for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(ch.send(i, token), SendStatus::Sent);
            });
    }
    ch.close();
    for (auto& c : consumers) c.join();
    // Each producer sends 1 to 2000, which adds up to 2001000; four of them give 8004000.
    EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOn) {
    Broadcast<int> tx(4);
    CancellationToken token;
    EXPECT_EQ(tx.send(-1), 0u) << "no receiver: the send fails";

    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(tx.send(i), 2u);
        auto r = fast.recv(token);
        ASSERT_EQ(r.kind, Kind::Value);
        EXPECT_EQ(*r.value, i);
    }
    auto lag = slow.recv(token);
    ASSERT_EQ(lag.kind, Kind::Lagged);
    // Four slots keep 6 to 9 out of 0 to 9, so the six values 0 to 5 are gone.
    EXPECT_EQ(lag.missed, 6u);
    for (int expected = 6; expected < 10; ++expected) {
        auto r = slow.recv(token);
        ASSERT_EQ(r.kind, Kind::Value);
        EXPECT_EQ(*r.value, expected);
    }
    EXPECT_FALSE(slow.try_recv().has_value());

    // Lagging again after catching up counts only the new losses.
    for (int i = 10; i < 15; ++i) tx.send(i);
    // The receiver stood at 10; after 10 to 14 are sent the buffer holds 11 to 14, so just 10 is
    // lost.
    EXPECT_EQ(slow.recv(token).missed, 1u);
    EXPECT_EQ(*slow.recv(token).value, 11);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
    auto tx = std::make_unique<Broadcast<std::string>>(8);
    auto copy = std::make_unique<Broadcast<std::string>>(*tx);
    auto rx = tx->subscribe();
    CancellationToken token;
    tx->send("a");
    auto waiting = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        while (true) {
            auto r = rx.recv(token);
            if (r.kind != BroadcastRecv<std::string>::Kind::Value) return std::make_pair(got, r.kind);
            got.push_back(*r.value);
        }
    });
    // The copy still counts as a sender, so the receiver waits on whether or not it has taken "a"
    // yet.
    tx.reset();
    EXPECT_EQ(copy->send("b"), 1u) << "a copy still sends to the open channel";
    copy.reset();
    auto [got, end] = waiting.get();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(end, BroadcastRecv<std::string>::Kind::Closed);
}

} // namespace
} // namespace veldana::rt
