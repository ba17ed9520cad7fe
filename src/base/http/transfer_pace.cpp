#include "http/transfer_pace.hpp"

#include <algorithm>

namespace veldana::http {

TransferPace::TransferPace(std::chrono::milliseconds window, std::uint64_t min_rate, Clock::time_point start)
    : window_(std::max(window, std::chrono::milliseconds(1))), min_rate_(min_rate), start_(start),
      // A few hundred samples a window: judged a little generously, kept small however long the transfer.
      step_(window_ / 300) {
    samples_.emplace_back(start, 0);
}

std::uint64_t TransferPace::needed() const {
    const auto ms = static_cast<std::uint64_t>(window_.count());
    return std::max<std::uint64_t>(1, min_rate_ * ms / 1000);
}

bool TransferPace::too_slow(Clock::time_point now, std::uint64_t moved, bool answering) {
    if (moved > samples_.back().second && now - samples_.back().first >= step_) samples_.emplace_back(now, moved);
    const auto from = now - window_;
    // The newest sample at or before the window's start is what the transfer had then.
    while (samples_.size() > 1 && samples_[1].first <= from) samples_.pop_front();
    if (now - start_ < window_) return false;
    const std::uint64_t in_window = moved - std::min(moved, samples_.front().second);
    return in_window < (answering ? 1 : needed());
}

} // namespace veldana::http
