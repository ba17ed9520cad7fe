#include "background/content_lock.hpp"

namespace veldana::background {

std::optional<ContentLocks::Turn> ContentLocks::acquire(std::string_view event_id, std::string_view digest,
                                                        const rt::CancellationToken& token) {
    std::string key;
    key.reserve(event_id.size() + 1 + digest.size());
    key.append(event_id).append(":").append(digest);
    std::unique_lock lock(mutex_);
    auto it = entries_.try_emplace(key).first;
    ++it->second.users;
    // Rehashing moves no node, so the reference stays valid while others come and go.
    Entry& entry = it->second;
    const bool got = cv_.wait(lock, token.stop_token(), [&] { return !entry.held; });
    if (!got) {
        if (--entry.users == 0) entries_.erase(key);
        return std::nullopt;
    }
    entry.held = true;
    return Turn(this, std::move(key));
}

void ContentLocks::release(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        it->second.held = false;
        if (--it->second.users == 0) entries_.erase(it);
    }
    // Waiters of other contents wake and wait again; the waiters of one content are few.
    cv_.notify_all();
}

std::size_t ContentLocks::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ContentLocks::users() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, entry] : entries_) n += entry.users;
    return n;
}

} // namespace veldana::background
