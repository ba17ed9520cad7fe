#include "rt/executor.hpp"

#include "logging/log.hpp"

#include <pthread.h>

namespace veldana::rt {

namespace {
constexpr std::string_view kTarget = "veldana_lib::rt::executor";
}

std::string detail::panic_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string("task panicked: ") + ex.what();
    } catch (...) {
        return "task panicked";
    }
}

Executor::Executor(std::string name, std::size_t threads)
    : name_(std::move(name)), thread_count_(threads == 0 ? 1 : threads) {
    workers_.reserve(thread_count_);
    for (std::size_t i = 0; i < thread_count_; ++i)
        workers_.emplace_back([this, i](std::stop_token stop) { worker(stop, i); });
}

Executor::~Executor() { shutdown(); }

void Executor::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            cv_.notify_one();
            return;
        }
    }
    job(false);
}

void Executor::shutdown() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        dropped.swap(queue_);
    }
    token_.cancel();
    for (auto& job : dropped) job(false);
    for (auto& w : workers_) w.request_stop();
    cv_.notify_all();
    workers_.clear(); // joins
}

void Executor::worker(std::stop_token stop, std::size_t index) {
    // Thread names are limited to 15 characters.
    std::string thread_name = name_.substr(0, 11) + "-" + std::to_string(index);
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(true);
    }
    log::trace(kTarget, "worker stopped", {{"executor", name_}, {"index", index}});
}

} // namespace veldana::rt
