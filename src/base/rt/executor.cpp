#include "rt/executor.hpp"

#include "logging/log.hpp"

#include <pthread.h>

#include <system_error>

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

// Threads start as tasks come: a pool at rest holds none, and one never holds
// more than the work it has had at once called for.
Executor::Executor(std::string name, std::size_t threads)
    : name_(std::move(name)), thread_count_(threads == 0 ? 1 : threads) {}

Executor::~Executor() { shutdown(); }

void Executor::post(Job job) {
    {
        MutexLock lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            if (queue_.size() <= idle_ || workers_.size() == thread_count_ || start_worker()) {
                cv_.notify_one();
                return;
            }
            // No thread to run it at all.
            job = std::move(queue_.back());
            queue_.pop_back();
        }
    }
    job(false);
}

// False when the pool has no thread and none starts.
bool Executor::start_worker() {
    const std::size_t index = workers_.size();
    try {
        workers_.emplace_back([this, index](std::stop_token stop) { worker(stop, index); });
    } catch (const std::system_error& e) {
        // The system has no thread to give: the task waits for one of the pool's.
        log::warn(kTarget, "cannot start a pool thread",
                  {{"executor", name_}, {"threads", index}, {"error", e.what()}});
    }
    return !workers_.empty();
}

void Executor::shutdown() {
    std::deque<Job> dropped;
    std::vector<std::jthread> workers;
    {
        MutexLock lock(mutex_);
        if (stopping_ && workers_.empty()) return;
        stopping_ = true;
        dropped.swap(queue_);
        workers.swap(workers_);
    }
    token_.cancel();
    for (auto& job : dropped) job(false);
    for (auto& w : workers) w.request_stop();
    cv_.notify_all();
    workers.clear(); // joins
}

std::size_t Executor::started() const {
    MutexLock lock(mutex_);
    return workers_.size();
}

void Executor::worker(std::stop_token stop, std::size_t index) {
    // Thread names are limited to 15 characters.
    std::string thread_name = name_.substr(0, 11) + "-" + std::to_string(index);
    pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
    while (true) {
        Job job;
        {
            MutexLock lock(mutex_);
            ++idle_;
            const bool got = cv_.wait(lock, stop, [&]() VELDANA_REQUIRES(mutex_) { return !queue_.empty(); });
            --idle_;
            if (!got) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job(true);
    }
    log::trace(kTarget, "worker stopped", {{"executor", name_}, {"index", index}});
}

} // namespace veldana::rt
