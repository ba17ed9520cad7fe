/*
 * Counts permits for callers that block until theirs are free. The semaphore and its permits share
 * one State, so a permit may outlive the semaphore and still return what it holds. An acquire
 * takes its permits at once or queues a Waiter; returned permits pass through release() and
 * distribute(), which fill the queue from the front before the condition variable wakes the
 * waiting threads.
 */
#include "rt/semaphore.hpp"

#include "rt/mutex.hpp"

namespace veldana::rt {

struct SemaphorePermit::State {
    struct Waiter {
        std::size_t wanted;
        std::size_t got = 0;
    };
    Mutex mutex;
    std::condition_variable_any cv;
    std::size_t available VELDANA_GUARDED_BY(mutex);
    std::list<Waiter> waiters VELDANA_GUARDED_BY(mutex); // in arrival order
    bool closed VELDANA_GUARDED_BY(mutex) = false;

    explicit State(std::size_t n) : available(n) {}

    // Hands free permits to the head of the line, in order. Returns whether
    // some waiter became complete.
    bool distribute() VELDANA_REQUIRES(mutex) {
        // With 2 free, a head wanting 3 and a second wanting 1, the head gets 2 and the loop
        // stops; a release of 2 then completes both. A complete waiter stays listed until its own
        // thread erases it, and passes through here with `give` 0.
        bool completed = false;
        for (auto& w : waiters) {
            std::size_t give = std::min(available, w.wanted - w.got);
            w.got += give;
            available -= give;
            if (w.got < w.wanted) break; // the head keeps everyone behind it waiting
            completed = true;
        }
        return completed;
    }

    void release(std::size_t n) {
        if (n == 0) return;
        bool wake;
        {
            MutexLock lock(mutex);
            available += n;
            wake = distribute();
        }
        if (wake) cv.notify_all();
    }
};

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)), count_(o.count_) {
    o.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
        // The permits held so far go back first, or overwriting st_ would lose them.
        if (st_) st_->release(count_);
        st_ = std::move(o.st_);
        count_ = o.count_;
        o.count_ = 0;
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    if (st_) st_->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<SemaphorePermit::State>(permits)) {}

Result<SemaphorePermit> Semaphore::acquire_many(std::size_t n, const CancellationToken& token) {
    MutexLock lock(st_->mutex);
    if (st_->closed) return AppError::unavailable("semaphore closed");
    if (st_->waiters.empty() && st_->available >= n) {
        st_->available -= n;
        return SemaphorePermit(st_, n);
    }
    auto me = st_->waiters.insert(st_->waiters.end(), {n, 0});
    // No notify is needed: permits stay free only while everyone queued is complete, so this can
    // newly complete only `me`, which tests its share before sleeping.
    st_->distribute();
    bool done = st_->cv.wait(lock, token.stop_token(),
                             [&]() VELDANA_REQUIRES(st_->mutex) { return me->got == me->wanted || st_->closed; });
    // The share is tested first, so a request completed just as the token is cancelled or the
    // semaphore closes still gets its permits.
    if (done && me->got == me->wanted) {
        st_->waiters.erase(me);
        return SemaphorePermit(st_, n);
    }
    // Cancelled or closed: give back what was gathered; the waiters behind may
    // now be served.
    st_->available += me->got;
    st_->waiters.erase(me);
    bool wake = st_->distribute();
    lock.unlock();
    if (wake) st_->cv.notify_all();
    if (!done) return AppError::cancelled();
    return AppError::unavailable("semaphore closed");
}

std::optional<SemaphorePermit> Semaphore::try_acquire_many(std::size_t n) {
    MutexLock lock(st_->mutex);
    if (st_->closed || !st_->waiters.empty() || st_->available < n) return std::nullopt;
    st_->available -= n;
    return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(std::size_t n) { st_->release(n); }

std::size_t Semaphore::available_permits() const {
    MutexLock lock(st_->mutex);
    return st_->available;
}

std::size_t Semaphore::waiter_count() const {
    MutexLock lock(st_->mutex);
    return st_->waiters.size();
}

void Semaphore::close() {
    {
        MutexLock lock(st_->mutex);
        st_->closed = true;
    }
    st_->cv.notify_all();
}

bool Semaphore::is_closed() const {
    MutexLock lock(st_->mutex);
    return st_->closed;
}

} // namespace veldana::rt
