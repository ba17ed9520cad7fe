#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

// Whether a transfer still moves, judged on the bytes the peer has taken (and
// those received), never on what the kernel has queued. Over every window of
// its length a transfer must move at least `min_rate` bytes a second (and at
// least one byte); once its request is all taken and it waits for the answer,
// one byte in the window is enough. Nothing is judged before one window has
// passed, so a slow line sets how long a transfer takes, not a fixed total.
namespace veldana::http {

class TransferPace {
public:
    using Clock = std::chrono::steady_clock;

    TransferPace(std::chrono::milliseconds window, std::uint64_t min_rate, Clock::time_point start);

    // `moved`: bytes taken by the peer plus bytes received, so far (never less
    // than before); `answering`: the request is all taken and no answer byte
    // came yet. True when the transfer is too slow to go on.
    bool too_slow(Clock::time_point now, std::uint64_t moved, bool answering);

    // The bytes the window must see while bytes are still to move.
    std::uint64_t needed() const;
    std::chrono::milliseconds window() const { return window_; }

private:
    std::chrono::milliseconds window_;
    std::uint64_t min_rate_;
    Clock::time_point start_;
    // Samples closer than this are not kept.
    Clock::duration step_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_; // oldest first
};

} // namespace veldana::http
