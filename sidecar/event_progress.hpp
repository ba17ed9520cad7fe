#pragma once

#include "rt/mutex.hpp"

#include <cstdint>
#include <map>
#include <string>

// How far the images sent for one event have got, for the faces view's poll.
namespace veldana::sidecar {

struct EventCounts {
    std::uint64_t total = 0;     // images received
    std::uint64_t processed = 0; // answered with their faces
    std::uint64_t failed = 0;
    std::uint64_t faces = 0;
    std::uint64_t in_flight = 0;

    // "processing" while an image is being worked on, "completed" once some
    // were and none is, "idle" for an event the sidecar has not seen.
    const char* status() const;
};

class EventProgress {
public:
    void begin(const std::string& event_id);
    void finish(const std::string& event_id, bool ok, std::uint64_t faces);
    void forget(const std::string& event_id);
    void clear();
    EventCounts get(const std::string& event_id);

private:
    rt::Mutex mutex_;
    std::map<std::string, EventCounts> events_ VELDANA_GUARDED_BY(mutex_);
};

} // namespace veldana::sidecar
