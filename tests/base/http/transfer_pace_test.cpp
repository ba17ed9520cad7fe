/*
 * Checks when a transfer is judged too slow, by feeding made-up times and byte counts to
 * TransferPace. No real time passes, because each sample carries its own offset from a fixed
 * start.
 */
#include "http/transfer_pace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldana::http {
namespace {

using namespace std::chrono_literals;
using Clock = TransferPace::Clock;

// One wake-up of the transfer loop. moved is the running total since the start, not the bytes
// added since the last sample.
struct Sample {
    std::chrono::milliseconds at;
    std::uint64_t moved;
    bool answering;
    bool too_slow;
};

struct Case {
    std::string name;
    std::uint64_t min_rate; // bytes a second, over a window of 10 s
    std::vector<Sample> samples;
};

// Each case feeds a 10 s window the samples of one transfer, as the transfer
// loop does at its wake-ups, and checks the verdict after each.
TEST(TransferPace, JudgesTheBytesOfEachWindow) {
    // In the fourth case the total goes from 1,000 at 10 s to 1,999 at 20 s. That is 999 bytes in
    // a window that needs 100 times 10, or 1,000, so it ends.
    const std::vector<Case> cases = {
        {"nothing is judged within the first window", 100, {{1s, 0, false, false}, {9'999ms, 0, false, false}}},
        {"a transfer that never moved ends after one window", 0, {{5s, 0, false, false}, {10s, 0, false, true}}},
        {"a slow line that keeps moving goes on past any fixed total",
         100,
         {{10s, 1'000, false, false},
          {20s, 2'000, false, false},
          {600s, 60'000, false, false},
          {3'600s, 360'000, false, false}}},
        {"moving less than the rate over a window ends it",
         100,
         {{10s, 1'000, false, false}, {15s, 1'100, false, false}, {20s, 1'999, false, true}}},
        {"a burst then silence: judged on the window, not the average so far",
         100,
         {{1s, 5'000'000, false, false}, {11'500ms, 5'000'000, false, true}}},
        {"waiting for the answer, one byte a window is enough",
         100,
         {{1s, 500, false, false},
          {10s, 1'000, true, false},
          {19s, 1'000, true, false},
          {20'500ms, 1'000, true, true}}},
        {"an answer that trickles is held to the rate",
         100,
         {{9s, 1'000, true, false}, {18s, 1'001, false, false}, {28s, 1'002, false, true}}},
    };
    for (const Case& c : cases) {
        const auto start = Clock::time_point{} + 1h;
        // The pace remembers earlier samples, so each case gets its own, and its samples must be
        // fed in order of time.
        TransferPace pace(10s, c.min_rate, start);
        for (const Sample& s : c.samples) {
            EXPECT_EQ(pace.too_slow(start + s.at, s.moved, s.answering), s.too_slow)
                << c.name << " at " << s.at.count() << " ms";
        }
    }
}

} // namespace
} // namespace veldana::http
