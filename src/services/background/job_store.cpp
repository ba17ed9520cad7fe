/*
 * Keeps the registry of running attempts and the waits tied to it. An attempt is entered by
 * register_running and taken out by unregister_running, which notifies attempt_ended once its
 * entries are gone. While it is registered, WaitingFor records on the shared RunningJob what it
 * waits for.
 */
#include "background/job_store.hpp"

namespace veldana::background {

std::string_view wait_cause_name(WaitCause cause) {
    switch (cause) {
    case WaitCause::Store: return "store";
    case WaitCause::Disk: return "disk";
    case WaitCause::Sidecar: return "sidecar";
    }
    return "store";
}

WaitingFor::WaitingFor(RunningJob& job, WaitCause cause) : job_(job) {
    // The system clock, since JobWait holds milliseconds since the epoch; the steady clock used
    // for progress has no such meaning.
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    job_.set_wait(JobWait{cause, now.count()});
}

void IdleSignal::notify() {
    { rt::MutexLock lock(mutex_); }
    cv_.notify_all();
}

bool IdleSignal::wait(const std::function<bool()>& idle, std::chrono::steady_clock::time_point until,
                      const rt::CancellationToken& token) {
    rt::MutexLock lock(mutex_);
    // A wake between the check and the wait is covered by the periodic re-check.
    for (;;) {
        // idle() runs without the mutex, so it may take other locks or be slow without holding up
        // notify().
        lock.unlock();
        const bool done = idle();
        lock.lock();
        // Checked before the deadline and the token, so a condition that already holds gives true
        // even when time is up.
        if (done) return true;
        if (token.is_cancelled() || std::chrono::steady_clock::now() >= until) return false;
        // Never sleeps past the deadline: with 20 ms left the wait is 20 ms, not 50.
        const auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        cv_.wait_until(lock, token.stop_token(), next, [] { return false; });
    }
}

std::shared_ptr<RunningJob> JobStore::register_running(const std::string& job_id, JobKind kind, bson::ObjectId user_id,
                                                       bson::ObjectId event_id, rt::CancellationToken token) {
    auto entry = std::make_shared<RunningJob>(job_id, kind, user_id, event_id, std::move(token));
    running_jobs.insert(job_id, entry);
    return entry;
}

void JobStore::unregister_running(const std::string& job_id, const std::shared_ptr<RunningJob>& entry,
                                  std::uint64_t serial) {
    // A newer attempt of the same job may own these entries by now, so the pointer and the serial
    // are compared before anything is erased.
    running_jobs.erase_when(job_id, [&](const std::shared_ptr<RunningJob>& e) { return e == entry; });
    abort_handles.erase_when(job_id, [&](const AttemptHandle& h) { return h.serial == serial; });
    attempt_ended.notify();
}

} // namespace veldana::background
