#include "rt/with_limit.hpp"

#include <gtest/gtest.h>

#include <future>

namespace veldana::rt {
namespace {

using namespace std::chrono_literals;

TEST(RunWithLimit, AnswersTheResultOrNothingOnceTheLimitHasPassed) {
    EXPECT_EQ(run_with_limit([] { return 7; }, 60s), 7);

    // A call that cannot end before the test lets it: the wait gives up at the limit.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = release->get_future().share();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with_limit(
                  [gate] {
                      gate.wait();
                      return 1;
                  },
                  50ms),
              std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    release->set_value(); // the call left behind ends on its own thread
}

} // namespace
} // namespace veldana::rt
