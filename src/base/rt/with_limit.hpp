#pragma once

#include "rt/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

// A blocking call that cannot be abandoned (libmongoc's, a flush at exit), waited for at most a
// limit on a thread of its own.
namespace veldana::rt {

// The result of `fn`, or nothing when it has not returned within `limit`. A call that overruns is
// left to finish on its detached thread, which holds what it needs; its result is then dropped.
template <typename F>
std::optional<std::invoke_result_t<F>> run_with_limit(F fn, std::chrono::milliseconds limit) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "the call answers a value, so that its return can be told apart");
    struct Shared {
        Mutex mu;
        std::condition_variable_any cv;
        std::optional<T> result VELDANA_GUARDED_BY(mu);
    };
    auto shared = std::make_shared<Shared>();
    const auto until = std::chrono::steady_clock::now() + limit;
    std::thread([shared, fn = std::move(fn)]() mutable {
        T value = fn();
        {
            MutexLock lock(shared->mu);
            shared->result = std::move(value);
        }
        shared->cv.notify_all();
    }).detach();
    MutexLock lock(shared->mu);
    if (!shared->cv.wait_until(lock, until, [&]() VELDANA_REQUIRES(shared->mu) { return shared->result.has_value(); }))
        return std::nullopt;
    return std::move(shared->result);
}

} // namespace veldana::rt
