/*
 * Runs command tasks on a fixed set of worker threads that share one queue. The first spawn()
 * starts the threads; stop() ends them for good, letting running tasks finish and dropping queued
 * ones. The mutex guards the queue, the threads and the stopped flag.
 */
#include "shell/command_runtime.hpp"

#include "logging/log.hpp"

#include <exception>

namespace veldana::shell {

namespace {
constexpr std::string_view kTarget = "veldana_lib::shell::command_runtime";
}

// With no threads, queued tasks would never run, so 0 counts as 1.
CommandRuntime::CommandRuntime(std::size_t threads) : thread_count_(threads == 0 ? 1 : threads) {}

CommandRuntime::~CommandRuntime() { stop(); }

void CommandRuntime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return; // the task and its responder are dropped: the call is rejected
    if (threads_.empty()) {
        for (std::size_t i = 0; i < thread_count_; ++i) {
            threads_.emplace_back([this](std::stop_token st) { worker(st); });
        }
    }
    tasks_.push_back(std::move(task));
    ready_.notify_one();
}

void CommandRuntime::stop() {
    std::vector<std::jthread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        threads.swap(threads_);
        dropped.swap(tasks_);
    }
    for (auto& t : threads) t.request_stop();
    ready_.notify_all();
    // Joined without the mutex, which workers need in order to leave their wait. The dropped tasks
    // are destroyed after this, also outside the lock.
    threads.clear(); // joins
}

void CommandRuntime::worker(std::stop_token stop) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // False means a stop with an empty queue; stop() empties it before asking the threads
            // to end.
            if (!ready_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            // A command must not take its worker thread down with it.
            log::error(kTarget, "command task threw", {{"error", e.what()}});
        } catch (...) {
            log::error(kTarget, "command task threw", {{"error", "unknown exception"}});
        }
    }
}

} // namespace veldana::shell
