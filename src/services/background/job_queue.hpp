#pragma once

#include "background/job.hpp"
#include "background/upload_pacing.hpp"
#include "rt/cancellation.hpp"
#include "rt/channel.hpp"
#include "rt/executor.hpp"
#include "rt/mutex.hpp"
#include "rt/semaphore.hpp"
#include "rt/timers.hpp"
#include "text/shared_text.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// One queue of background jobs: the channel of job ids, the permits that bound
// how many run at once, the pool their attempts run on, the ids parked while it
// is held, its paused flag and its retry policy.
namespace veldana::background {

inline constexpr std::size_t kQueueCapacity = 100'000;
inline constexpr std::size_t kMaxConcurrency = 64;

struct RetryPolicy {
    std::uint64_t base_ms = 500;
    std::uint64_t max_ms = 30'000;
    std::uint32_t max_attempts = 3;
};

// base × 2^min(attempts − 1, 15), saturating, capped at max_ms.
std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempts);
// Uniform in [0, delay / 4] from a per-thread wyrand generator.
std::uint64_t retry_jitter_ms(std::uint64_t delay);

class JobQueue {
public:
    using Ids = rt::Channel<Text>;

    struct Setup {
        JobKind kind = JobKind::Upload;
        std::string pool; // the attempt pool's name
        std::size_t concurrency = 1;
        RetryPolicy retry;
        std::size_t attempt_threads = kMaxConcurrency;
        // How often parked ids look whether the queue still holds them.
        std::chrono::milliseconds paused_requeue{500};
        // Holds the queue beside its paused flag (faces: while the sidecar is reported down).
        std::function<bool()> hold;
        // Uploads: below the permits, as many attempts at once as the line takes.
        bool paced = false;
    };

    // Delays run on `timers`; a wait the timer thread must not do goes to `blocking`.
    JobQueue(Setup setup, rt::Timers& timers, rt::Executor& blocking, rt::CancellationToken token);
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    JobKind kind() const { return kind_; }
    Ids& ids() { return *ids_; }
    rt::Semaphore& permits() { return permits_; }
    rt::Executor& attempts() { return attempts_; }
    // None for a queue that is not paced.
    UploadPacing* pacing() { return pacing_ ? &*pacing_ : nullptr; }
    const RetryPolicy& retry() const { return retry_; }
    std::uint64_t next_serial() { return ++serial_; }

    std::size_t concurrency() const;
    // Clamped to [1, kMaxConcurrency]; a lower limit waits for the attempts that hold its permits.
    void set_concurrency(std::size_t n);
    bool paused() const { return paused_.load(); }
    void set_paused(bool paused) { paused_.store(paused); }
    // Ids of a held queue wait without an attempt: it is paused, or its hold says so.
    bool held() const;

    // Sends the id again after the delay, from the timer thread; a full queue
    // hands the wait to the blocking pool.
    void requeue_after(Text id, std::chrono::milliseconds delay);
    // Holds an id until the queue is no longer held.
    void park(Text id);

    // Ends the channel and the permits: the worker's waits return.
    void close();

    // Requeues scheduled and not yet sent: none means no id comes back on its own.
    std::size_t requeues_waiting() const { return requeues_waiting_.load(); }
    // How many times the parked ids found the queue still held.
    std::uint64_t held_rounds() const { return held_rounds_.load(); }

private:
    void flush_parked();

    const JobKind kind_;
    const RetryPolicy retry_;
    const std::chrono::milliseconds paused_requeue_;
    const std::function<bool()> hold_;
    rt::Timers& timers_;
    rt::Executor& blocking_;
    const rt::CancellationToken token_;
    std::shared_ptr<Ids> ids_;
    rt::Semaphore permits_;
    std::optional<UploadPacing> pacing_;
    rt::Executor attempts_;
    std::atomic<bool> paused_{false};
    std::atomic<std::uint64_t> serial_{0};
    std::atomic<std::size_t> requeues_waiting_{0};
    std::atomic<std::uint64_t> held_rounds_{0};

    mutable rt::Mutex concurrency_mutex_;
    std::size_t concurrency_ VELDANA_GUARDED_BY(concurrency_mutex_);

    rt::Mutex parked_mutex_;
    std::deque<Text> parked_ VELDANA_GUARDED_BY(parked_mutex_);
    bool flush_scheduled_ VELDANA_GUARDED_BY(parked_mutex_) = false;
};

// The two queues, indexed by kind: `of` is where a kind picks its queue.
class Queues {
public:
    Queues(JobQueue& upload, JobQueue& face) : queues_{&upload, &face} {}
    JobQueue& of(JobKind kind) const { return *queues_[static_cast<std::size_t>(kind)]; }
    JobQueue& upload() const { return of(JobKind::Upload); }
    JobQueue& face() const { return of(JobKind::Face); }

private:
    std::array<JobQueue*, 2> queues_;
};

} // namespace veldana::background
