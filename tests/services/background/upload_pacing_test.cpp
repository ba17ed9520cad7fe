#include "background/upload_pacing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldana::background {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

struct Step {
    std::uint64_t bytes;
    std::chrono::milliseconds took;
    std::size_t limit_after;
};

struct Case {
    std::string name;
    std::size_t running; // uploads holding a ticket while the photos are recorded
    std::vector<Step> steps;
};

TEST(UploadPacing, GivesWayWhileTheLineIsTheLimitAndTakesItBack) {
    const std::vector<Case> cases = {
        {"fast photos leave the ceiling alone", 10, {{10 * kMiB, 1s, 64}}},
        // Ten at once on 1 Mbit/s: 12.5 kB/s each. Each slow photo gives one place up
        // below the uploads that run, down to one.
        {"a line at 12.5 kB/s an upload", 10, {{2 * kMiB, 168s, 9}, {2 * kMiB, 168s, 8}, {2 * kMiB, 168s, 7}}},
        {"never below one", 1, {{2 * kMiB, 168s, 1}, {2 * kMiB, 168s, 1}}},
        // Between the two marks nothing moves: a step down must not make the next photo count as fast.
        {"between slow and fast the limit holds", 4, {{2 * kMiB, 168s, 3}, {6 * kMiB, 96s, 3}}},
        {"the line recovers", 3, {{2 * kMiB, 168s, 2}, {10 * kMiB, 2s, 3}, {10 * kMiB, 2s, 4}}},
        // A small photo's time is a round trip, whatever the line.
        {"small photos are no measure", 10, {{512 * 1024, 60s, 64}}},
    };
    for (const Case& c : cases) {
        UploadPacing pacing(64);
        std::vector<UploadPacing::Ticket> tickets;
        for (std::size_t i = 0; i < c.running; ++i) tickets.push_back(*pacing.admit({}));
        for (const Step& s : c.steps) {
            pacing.record(s.bytes, s.took);
            EXPECT_EQ(pacing.limit(), s.limit_after) << c.name;
        }
    }
}

TEST(UploadPacing, HoldsUploadsBackAtTheLimitUntilOneEnds) {
    UploadPacing pacing(64);
    std::vector<UploadPacing::Ticket> tickets;
    for (int i = 0; i < 3; ++i) tickets.push_back(*pacing.admit({}));
    pacing.record(2 * kMiB, 100s); // 3 running, limit 2
    ASSERT_EQ(pacing.limit(), 2u);
    rt::CancellationToken ended;
    ended.cancel();
    // At the limit a waiter stays out until its token ends; a ticket given back lets one in.
    EXPECT_FALSE(pacing.admit(ended).has_value());
    tickets.pop_back();
    EXPECT_FALSE(pacing.admit(ended).has_value());
    tickets.pop_back();
    auto in = pacing.admit(ended);
    EXPECT_TRUE(in.has_value());
}

} // namespace
} // namespace veldana::background
