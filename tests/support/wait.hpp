#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veldana::test {

// Checks `cond` until it holds or `limit` has passed, and once more at the end,
// so that what came true during the last pause still counts.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

} // namespace veldana::test
