#pragma once

#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"
#include "rt/unique_function.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace veldana::rt {

namespace detail {

template <typename R>
struct TaskOutput {
    using type = R;
};
template <typename U>
struct TaskOutput<Result<U>> {
    using type = U;
};

template <typename T>
struct TaskState {
    Mutex mutex;
    std::condition_variable_any cv;
    std::optional<Result<T>> outcome VELDANA_GUARDED_BY(mutex);
    std::atomic<bool> claimed{false}; // set once by whoever starts or aborts the task
    CancellationToken token;

    explicit TaskState(CancellationToken t) : token(std::move(t)) {}
    void finish(Result<T> r) {
        {
            MutexLock lock(mutex);
            outcome.emplace(std::move(r));
        }
        cv.notify_all();
    }
    bool claim() { return !claimed.exchange(true); }
};

// The text of an exception that escaped a task.
std::string panic_text(std::exception_ptr e);

} // namespace detail

// The outcome of a spawned task. Dropping the handle detaches the task.
template <typename T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : state_(std::move(st)) {}

    // Waits for the task and takes its outcome (join only once). Cancelled when the
    // task was aborted before it started, or when `token` is cancelled first (the
    // task then goes on; the handle stays joinable).
    Result<T> join(const CancellationToken& token = {}) {
        MutexLock lock(state_->mutex);
        if (!state_->cv.wait(lock, token.stop_token(),
                             [&]() VELDANA_REQUIRES(state_->mutex) { return state_->outcome.has_value(); }))
            return AppError::cancelled();
        Result<T> out = std::move(*state_->outcome);
        state_->outcome.reset();
        return out;
    }

    // True when finished within the time.
    bool wait_for(std::chrono::steady_clock::duration timeout) const {
        MutexLock lock(state_->mutex);
        return state_->cv.wait_for(lock, timeout,
                                   [&]() VELDANA_REQUIRES(state_->mutex) { return state_->outcome.has_value(); });
    }
    bool is_finished() const {
        MutexLock lock(state_->mutex);
        return state_->outcome.has_value();
    }

    // Cancels the task's token; a task that has not started yet never runs and
    // its join returns Cancelled at once. A running task ends when it next looks
    // at its token.
    void abort() const {
        state_->token.cancel();
        if (state_->claim()) state_->finish(AppError::cancelled());
    }

    const CancellationToken& token() const { return state_->token; }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// A named pool of up to `threads` threads running tasks in the order spawned,
// each thread started when a task finds no free one. Each task gets a child of
// the executor's token; shutting down cancels them all.
class Executor {
public:
    Executor(std::string name, std::size_t threads);
    // Shuts down.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Runs fn() or fn(const CancellationToken&) on a pool thread; fn may be move-only. A task returning
    // Result<U> gives a JoinHandle<U> with that result; any other return type R a
    // JoinHandle<R>. An exception escaping the task becomes an Unknown error.
    template <typename F>
    auto spawn(F&& fn) {
        constexpr bool takes_token = std::is_invocable_v<F&, const CancellationToken&>;
        using R = typename std::conditional_t<takes_token, std::invoke_result<F&, const CancellationToken&>,
                                              std::invoke_result<F&>>::type;
        using T = typename detail::TaskOutput<R>::type;
        auto st = std::make_shared<detail::TaskState<T>>(token_.child());
        // The callable is destroyed before the outcome is published, so whatever
        // it owns (a permit, say) is released by the time join returns.
        auto job = [st, fn = std::optional<std::decay_t<F>>(std::forward<F>(fn))](bool run) mutable {
            if (!st->claim()) return; // aborted while queued
            if (!run) {
                fn.reset();
                st->finish(AppError::cancelled());
                return;
            }
            std::optional<Result<T>> out;
            try {
                if constexpr (std::is_void_v<R>) {
                    if constexpr (takes_token)
                        (*fn)(st->token);
                    else
                        (*fn)();
                    out.emplace(Result<void>());
                } else if constexpr (takes_token) {
                    out.emplace((*fn)(st->token));
                } else {
                    out.emplace((*fn)());
                }
            } catch (...) {
                out.emplace(AppError::unknown(detail::panic_text(std::current_exception())));
            }
            fn.reset();
            st->finish(std::move(*out));
        };
        post(std::move(job));
        return JoinHandle<T>(std::move(st));
    }

    // Stops taking tasks, cancels every task's token, drops the queued ones (their
    // joins return Cancelled) and waits for the running ones to return.
    void shutdown();

    const std::string& name() const { return name_; }
    std::size_t threads() const { return thread_count_; }
    // The threads started so far.
    std::size_t started() const;
    const CancellationToken& token() const { return token_; }

private:
    using Job = UniqueFunction<void(bool run)>;
    void post(Job job);
    bool start_worker() VELDANA_REQUIRES(mutex_);
    void worker(std::stop_token stop, std::size_t index);

    std::string name_;
    std::size_t thread_count_;
    CancellationToken token_;
    mutable Mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Job> queue_ VELDANA_GUARDED_BY(mutex_);
    bool stopping_ VELDANA_GUARDED_BY(mutex_) = false;
    std::size_t idle_ VELDANA_GUARDED_BY(mutex_) = 0; // threads waiting for a task
    std::vector<std::jthread> workers_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::rt
