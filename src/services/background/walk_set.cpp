#include "background/walk_set.hpp"

#include <vector>

namespace veldana::background {

WalkSet::Walk WalkSet::begin(const std::string& event_id, const std::string& user_id,
                             const rt::CancellationToken& parent) {
    rt::CancellationToken token = parent.child();
    rt::MutexLock lock(mutex_);
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{event_id, user_id, token});
    return Walk(*this, id, token);
}

bool WalkSet::start(std::uint64_t id, const rt::CancellationToken& token) {
    rt::MutexLock lock(mutex_);
    // Under the lock: a stop either cancelled before this (and the walk queues
    // nothing) or finds it started and waits for it.
    if (token.is_cancelled()) return false;
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    it->second.started = true;
    return true;
}

void WalkSet::end(std::uint64_t id) {
    {
        rt::MutexLock lock(mutex_);
        entries_.erase(id);
    }
    cv_.notify_all();
}

bool WalkSet::stop(const std::optional<std::string>& event_id, const std::optional<std::string>& user_id,
                   std::chrono::milliseconds limit) {
    auto covered = [&](const Entry& e) {
        return (!event_id || e.event_id == *event_id) && (!user_id || e.user_id == *user_id);
    };
    std::vector<std::uint64_t> ids;
    std::vector<rt::CancellationToken> tokens;
    rt::MutexLock lock(mutex_);
    for (const auto& [id, e] : entries_) {
        if (!covered(e)) continue;
        ids.push_back(id);
        tokens.push_back(e.token);
    }
    // Cancelling runs the tokens' callbacks: not under the lock.
    lock.unlock();
    for (const auto& t : tokens) t.cancel();
    lock.lock();
    // Only the walks named now: one begun after this call is not this act's.
    // One that had not started sees its cancellation when it does.
    return cv_.wait_for(lock, limit, [&]() VELDANA_REQUIRES(mutex_) {
        for (auto id : ids)
            if (auto it = entries_.find(id); it != entries_.end() && it->second.started) return false;
        return true;
    });
}

} // namespace veldana::background
