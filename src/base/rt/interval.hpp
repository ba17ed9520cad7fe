#pragma once

#include "rt/cancellation.hpp"

#include <chrono>

namespace veldana::rt {

// Periodic ticks for a loop: the first tick is at once, the later ones on the
// grid start + k * period. Ticks missed because the loop was busy are skipped,
// not caught up: the next tick is the next grid point still ahead.
class Interval {
public:
    using Clock = std::chrono::steady_clock;

    explicit Interval(Clock::duration period, Clock::time_point start = Clock::now());

    // Waits for the next tick. False when the token was cancelled first.
    bool tick(const CancellationToken& token);
    // The grid restarts one period from now.
    void reset();
    Clock::duration period() const { return period_; }

private:
    Clock::duration period_;
    Clock::time_point next_;
};

} // namespace veldana::rt
