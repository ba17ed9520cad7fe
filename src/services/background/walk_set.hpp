#pragma once

#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

// The folder walks accepted and not yet ended: those waiting for a walk
// thread as well as those queueing files now. An act that ends an event's jobs
// (its deletion, a stop, a wipe) first stops the walks feeding it, or a walk
// would queue uploads into an event that is already gone.
namespace veldana::background {

class WalkSet {
public:
    // Ends the walk's entry when it goes out of scope.
    class Walk {
    public:
        Walk(WalkSet& set, std::uint64_t id, rt::CancellationToken token) : set_(&set), id_(id), token_(token) {}
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;
        Walk(Walk&& other) noexcept : set_(std::exchange(other.set_, nullptr)), id_(other.id_), token_(other.token_) {}
        Walk& operator=(Walk&&) = delete;
        ~Walk() {
            if (set_) set_->end(id_);
        }
        // Cancelled with the parent token given to begin, and by stop.
        const rt::CancellationToken& token() const { return token_; }
        // Marks the walk as queueing; false when it was stopped before it
        // started, and then it must queue nothing.
        bool start() { return set_->start(id_, token_); }

    private:
        WalkSet* set_;
        std::uint64_t id_;
        rt::CancellationToken token_;
    };

    // Ids in lower case, as the job tables hold them. Called when the walk is
    // accepted, so that an act finds it even while it waits for a thread.
    Walk begin(const std::string& event_id, const std::string& user_id, const rt::CancellationToken& parent);

    // Cancels the walks of the event (of every event when none), of one user
    // when given, and waits until those that had started have ended; one not
    // started yet will queue nothing. False when one still ran after the limit.
    bool stop(const std::optional<std::string>& event_id, const std::optional<std::string>& user_id,
              std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    struct Entry {
        std::string event_id, user_id;
        rt::CancellationToken token;
        bool started = false;
    };
    bool start(std::uint64_t id, const rt::CancellationToken& token);
    void end(std::uint64_t id);

    rt::Mutex mutex_;
    std::condition_variable_any cv_;
    std::map<std::uint64_t, Entry> entries_ VELDANA_GUARDED_BY(mutex_);
    std::uint64_t next_id_ VELDANA_GUARDED_BY(mutex_) = 0;
};

} // namespace veldana::background
