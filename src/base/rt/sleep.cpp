/*
 * Turns both sleeps into one wait on the cancellation token up to a steady-clock deadline, with
 * its answer negated.
 */
#include "rt/sleep.hpp"

namespace veldana::rt {

bool sleep_for(std::chrono::steady_clock::duration duration, const CancellationToken& token) {
    return sleep_until(std::chrono::steady_clock::now() + duration, token);
}

bool sleep_until(std::chrono::steady_clock::time_point deadline, const CancellationToken& token) {
    return !token.wait_until(deadline);
}

} // namespace veldana::rt
