/*
 * Holds the timing and flow control of one job queue: how long a retry waits, how many permits
 * exist, and where ids go while the queue is held. Delayed and parked ids come back through the
 * timers and are sent to the id channel without blocking; when the channel is full, the blocking
 * pool does the waiting send. The parked ids and their flush flag share one mutex, and the
 * concurrency limit has its own.
 */
#include "background/job_queue.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace veldana::background {

namespace {

// wyrand: a fast generator, seeded once per thread from the clock and the thread.
std::uint64_t wyrand() {
    thread_local std::uint64_t state = [] {
        // The thread id is mixed in so that threads that seed at the same clock reading still
        // start from different states.
        auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return t ^ (std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull);
    }();
    state += 0xa0761d6478bd642full;
    const __uint128_t m = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbull);
    return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
}

// Uniform in [0, range) by multiplication with rejection (Lemire).
std::uint64_t uniform_below(std::uint64_t range) {
    std::uint64_t x = wyrand();
    __uint128_t m = static_cast<__uint128_t>(x) * range;
    auto low = static_cast<std::uint64_t>(m);
    if (low < range) {
        // The threshold is 2^64 mod range; drawing again below it leaves each result equally many
        // inputs. For range 6 it is 4, so a low half of 0 to 3 is rejected. The division is
        // reached only when low < range, which is rare for small ranges. The range must not be 0.
        const std::uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            x = wyrand();
            m = static_cast<__uint128_t>(x) * range;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

} // namespace

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempts) {
    // With base 500 and cap 30000, attempts 0 and 1 both give 500, attempt 3 gives 500 × 4 = 2000,
    // and attempt 7 gives 500 × 64 = 32000, cut to 30000. The exponent stops at 15, so the shift
    // stays in range.
    const std::uint32_t e = attempts == 0 ? 0 : std::min<std::uint32_t>(attempts - 1, 15);
    const std::uint64_t factor = std::uint64_t{1} << e;
    std::uint64_t delay = policy.base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                              ? std::numeric_limits<std::uint64_t>::max()
                              : policy.base_ms * factor;
    return std::min(delay, policy.max_ms);
}

std::uint64_t retry_jitter_ms(std::uint64_t delay) {
    // A delay of 2000 gives a jitter from 0 to 500, both included, hence the + 1 below; a delay
    // under 4 gives 0.
    const std::uint64_t top = delay / 4;
    if (top == std::numeric_limits<std::uint64_t>::max()) return wyrand();
    return uniform_below(top + 1);
}

JobQueue::JobQueue(Setup setup, rt::Timers& timers, rt::Executor& blocking, rt::CancellationToken token)
    : kind_(setup.kind), retry_(setup.retry), paused_requeue_(setup.paused_requeue), hold_(std::move(setup.hold)),
      timers_(timers), blocking_(blocking), token_(std::move(token)), ids_(std::make_shared<Ids>(kQueueCapacity)),
      permits_(setup.concurrency), attempts_(setup.pool, std::max<std::size_t>(1, setup.attempt_threads)),
      concurrency_(setup.concurrency) {
    if (setup.paced) pacing_.emplace(kMaxConcurrency);
}

std::size_t JobQueue::concurrency() const {
    rt::MutexLock lock(concurrency_mutex_);
    return concurrency_;
}

// The difference is worked out from the stored limit under the lock, so overlapping calls each
// apply their own step and the steps add up to the last limit stored. concurrency() reports the
// new limit at once, even while a reduction still waits for permits.
void JobQueue::set_concurrency(std::size_t n) {
    n = std::clamp<std::size_t>(n, 1, kMaxConcurrency);
    std::size_t old;
    {
        rt::MutexLock lock(concurrency_mutex_);
        old = concurrency_;
        concurrency_ = n;
    }
    if (n > old) {
        permits_.add_permits(n - old);
    } else if (n < old) {
        const std::size_t diff = old - n;
        // Free permits are taken at once, so a limit lowered while nothing runs holds for the next
        // job; the rest waits its turn behind the jobs that hold them.
        if (auto free = permits_.try_acquire_many(diff)) {
            // Forgetting the permits keeps them from going back to the semaphore when the guard
            // ends, which is what lowers the limit.
            free->forget();
            return;
        }
        blocking_.spawn([this, diff](const rt::CancellationToken& t) {
            // shrink_permits: one request for all of them, never given back.
            auto got = permits_.acquire_many(diff, t);
            if (got) got->forget();
        });
    }
}

// The hold is optional, and it is asked only when the paused flag is off.
bool JobQueue::held() const { return paused_.load() || (hold_ && hold_()); }

void JobQueue::close() {
    ids_->close();
    permits_.close();
}

void JobQueue::requeue_after(Text id, std::chrono::milliseconds delay) {
    if (token_.is_cancelled()) return;
    // Counted before the timer is set and taken off only after the send has returned, so an id
    // still waiting for room in a full channel is counted too.
    ++requeues_waiting_;
    timers_.schedule_after(delay, [this, q = ids_, id = std::move(id)]() mutable {
        if (q->try_send(id) != rt::SendStatus::Full) { // sent, or closed: dropped
            --requeues_waiting_;
            return;
        }
        // The timer thread never waits: a full queue's send goes to the blocking pool.
        blocking_.spawn([this, q, id = std::move(id)](const rt::CancellationToken& t) mutable {
            q->send(std::move(id), t);
            --requeues_waiting_;
        });
    });
}

void JobQueue::park(Text id) {
    bool schedule = false;
    {
        rt::MutexLock lock(parked_mutex_);
        parked_.push_back(std::move(id));
        // One timer serves all the parked ids: the first id parked sets it, and later ones join
        // the same flush.
        if (!flush_scheduled_) schedule = flush_scheduled_ = true;
    }
    if (schedule) timers_.schedule_after(paused_requeue_, [this] { flush_parked(); });
}

void JobQueue::flush_parked() {
    // Runs on the timer thread every pause period while ids are parked.
    if (held()) {
        // The flag stays set while the queue is held, so park() adds no second timer beside this
        // one. After cancellation no new round is set.
        ++held_rounds_;
        if (!token_.is_cancelled()) timers_.schedule_after(paused_requeue_, [this] { flush_parked(); });
        return;
    }
    std::deque<Text> ids;
    {
        rt::MutexLock lock(parked_mutex_);
        // Taking the ids and clearing the flag under one lock means that an id parked afterwards
        // schedules its own flush and is not left behind.
        ids.swap(parked_);
        flush_scheduled_ = false;
    }
    // An id is removed only once it is sent, so when the channel fills up the rest go on to the
    // blocking pool in their order.
    auto q = ids_;
    while (!ids.empty() && q->try_send(ids.front()) == rt::SendStatus::Sent) ids.pop_front();
    if (!ids.empty() && !q->is_closed())
        blocking_.spawn([q, ids = std::move(ids)](const rt::CancellationToken& t) mutable {
            for (auto& id : ids)
                if (q->send(std::move(id), t) != rt::SendStatus::Sent) return;
        });
}

} // namespace veldana::background
