/*
 * Counts the recent failures of each user name and makes the next attempt wait accordingly. A
 * caller takes an Attempt from begin(), checks the password while holding it, and reports the
 * outcome through succeeded() or failed(). Two locks divide the work: mutex_ guards the map and
 * the counters and is held briefly, while a name's turn is held as long as its Attempt lives.
 */
#include "auth/login_throttle.hpp"

#include <openssl/sha.h>

#include <thread>

namespace veldana::auth {

namespace {

using Clock = std::chrono::steady_clock;

// Names tracked at once, and how long a name's failures are remembered.
constexpr std::size_t kMaxNames = 4096;
constexpr auto kForgetAfter = std::chrono::minutes(15);

// A name as the throttle keeps it: its SHA-256, so that a stranger's long names
// cost 32 bytes each.
std::string key_of(std::string_view name) {
    std::string key(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(),
           reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

} // namespace

// Shared between the map and the running or waiting attempts of one name, so a use count of one
// means that the map alone holds it.
struct LoginThrottle::Attempt::Name {
    std::mutex turn;                // held for the whole of one attempt
    unsigned failures = 0;          // guarded by the owner's mutex_
    Clock::time_point last_failure; // guarded by the owner's mutex_
};

LoginThrottle::LoginThrottle(Sleeper sleeper, TurnWaiter on_turn_wait)
    : sleeper_(std::move(sleeper)), on_turn_wait_(std::move(on_turn_wait)) {
    if (!sleeper_) sleeper_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::chrono::milliseconds LoginThrottle::delay_after(unsigned failures) {
    if (failures < kFreeFailures) return std::chrono::milliseconds(0);
    // With 3 failures the wait is 250 ms, with 4 it is 500, with 6 it is 2000, and from 7 on it
    // stays at 4000. The limit of 16 keeps the shift within the width of unsigned.
    const unsigned doublings = std::min(failures - kFreeFailures, 16u);
    return std::min(kMaxDelay, kFirstDelay * (1u << doublings));
}

LoginThrottle::Attempt LoginThrottle::begin(std::string_view name) {
    std::shared_ptr<Attempt::Name> entry;
    {
        rt::MutexLock lock(mutex_);
        std::string key = key_of(name);
        auto it = names_.find(key);
        if (it == names_.end()) {
            // Pruning precedes the insert, so a full map of 4096 drops to at most 4095 before the
            // new name goes in, if any entry can be dropped.
            if (names_.size() >= kMaxNames) prune_locked();
            it = names_.emplace(std::move(key), std::make_shared<Attempt::Name>()).first;
        }
        entry = it->second;
    }
    // Waits for the turn without mutex_. The attempt being waited for needs mutex_ to record its
    // outcome, so holding it here would deadlock.
    Attempt attempt(*this, entry);
    unsigned failures;
    {
        rt::MutexLock lock(mutex_);
        // Read only once the turn is ours, so the outcome of the attempt just before is counted.
        failures = Clock::now() - entry->last_failure > kForgetAfter ? 0 : entry->failures;
    }
    // The delay passes while the turn is held, so parallel attempts for one name cannot share a
    // single wait; other names go on.
    if (const auto d = delay_after(failures); d.count() > 0) sleeper_(d);
    return attempt;
}

void LoginThrottle::prune_locked() {
    const auto now = Clock::now();
    auto oldest = names_.end();
    for (auto it = names_.begin(); it != names_.end();) {
        // begin() copies the pointer out of the map under mutex_, so an idle entry cannot come
        // into use during this loop.
        const bool idle = it->second.use_count() == 1;
        if (idle && (it->second->failures == 0 || now - it->second->last_failure > kForgetAfter)) {
            it = names_.erase(it);
            continue;
        }
        if (idle && (oldest == names_.end() || it->second->last_failure < oldest->second->last_failure)) oldest = it;
        ++it;
    }
    // If every entry is in use, none is dropped and the map grows past the limit for a while.
    if (names_.size() >= kMaxNames && oldest != names_.end()) names_.erase(oldest);
}

// name_ is declared before turn_: the mutex exists before it is locked, and it is unlocked before
// the entry can be freed.
LoginThrottle::Attempt::Attempt(LoginThrottle& owner, std::shared_ptr<Name> name)
    : owner_(&owner), name_(std::move(name)), turn_(name_->turn, std::try_to_lock) {
    if (turn_.owns_lock()) return;
    if (owner.on_turn_wait_) owner.on_turn_wait_();
    turn_.lock();
}

LoginThrottle::Attempt::~Attempt() = default;

void LoginThrottle::Attempt::succeeded() {
    rt::MutexLock lock(owner_->mutex_);
    name_->failures = 0;
}

void LoginThrottle::Attempt::failed() {
    rt::MutexLock lock(owner_->mutex_);
    const auto now = Clock::now();
    // After more than 15 quiet minutes the count starts over, so this failure becomes the first.
    if (now - name_->last_failure > kForgetAfter) name_->failures = 0;
    ++name_->failures;
    name_->last_failure = now;
}

} // namespace veldana::auth
