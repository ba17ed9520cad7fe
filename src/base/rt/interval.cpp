/*
 * Sleeps until the stored tick time, then moves it along a fixed grid to a point after now.
 */
#include "rt/interval.hpp"

#include "rt/sleep.hpp"

#include <cassert>

namespace veldana::rt {

Interval::Interval(Clock::duration period, Clock::time_point start) : period_(period), next_(start) {
    assert(period > Clock::duration::zero() && "an interval needs a positive period");
}

bool Interval::tick(const CancellationToken& token) {
    if (!sleep_until(next_, token)) return false;
    auto now = Clock::now();
    next_ += period_;
    // With period 10, a tick due at 0 but handled at 35 steps to 10, then adds (25 / 10 + 1) * 10
    // = 30, giving 40.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
    return true;
}

void Interval::reset() { next_ = Clock::now() + period_; }

} // namespace veldana::rt
