/*
 * Keeps image counters per event behind one mutex: begin counts an image in, its finish moves it
 * to processed or failed, and get returns a copy.
 */
#include "event_progress.hpp"

namespace veldana::sidecar {

const char* EventCounts::status() const {
    if (in_flight > 0) return "processing";
    if (processed + failed > 0) return "completed";
    return "idle";
}

void EventProgress::begin(const std::string& event_id) {
    rt::MutexLock lock(mutex_);
    EventCounts& c = events_[event_id];
    ++c.total;
    ++c.in_flight;
}

void EventProgress::finish(const std::string& event_id, bool ok, std::uint64_t faces) {
    rt::MutexLock lock(mutex_);
    auto it = events_.find(event_id);
    if (it == events_.end()) return; // forgotten meanwhile by a delete
    EventCounts& c = it->second;
    // A finish from before a forget can land on an entry begun afresh; the test keeps the unsigned
    // count from wrapping below zero.
    if (c.in_flight > 0) --c.in_flight;
    if (ok) {
        ++c.processed;
        c.faces += faces;
    } else {
        ++c.failed;
    }
}

void EventProgress::forget(const std::string& event_id) {
    rt::MutexLock lock(mutex_);
    events_.erase(event_id);
}

void EventProgress::clear() {
    rt::MutexLock lock(mutex_);
    events_.clear();
}

EventCounts EventProgress::get(const std::string& event_id) {
    rt::MutexLock lock(mutex_);
    auto it = events_.find(event_id);
    // An unknown event reads as all zeros, hence "idle", without gaining an entry.
    return it == events_.end() ? EventCounts{} : it->second;
}

} // namespace veldana::sidecar
