#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Short work cut into parts run at once, for what a start waits on (reading
// a big queue back): threads of their own, gone when the work is done.
namespace veldana::rt {

// The threads worth using for such work: the machine's, at most `most`.
inline unsigned spare_threads(unsigned most = 8) {
    return std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, std::max(1u, most));
}

// Runs part(0) .. part(parts - 1) and returns once each has: part 0 on the
// calling thread, every other on a thread of its own, or on the caller when
// no thread can be had.
template <typename F>
void side_by_side(std::size_t parts, F&& part) {
    std::vector<std::jthread> threads;
    threads.reserve(parts > 0 ? parts - 1 : 0);
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            threads.emplace_back([&part, k] { part(k); });
        } catch (const std::system_error&) {
            part(k);
        }
    }
    if (parts > 0) part(0);
}

} // namespace veldana::rt
