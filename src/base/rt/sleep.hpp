#pragma once

#include "rt/cancellation.hpp"

#include <chrono>

namespace veldana::rt {

// Sleeps for the duration unless the token is cancelled first. Returns true when
// it slept the whole time, false when cancellation cut it short (at once if the
// token already was cancelled).
bool sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token);
bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancellationToken& token);

} // namespace veldana::rt
