#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <string>

// Face work asked for one event: a face job for each of its photos.
namespace veldana::background {

class BackgroundManager;

struct EventFaceCounts {
    std::string batch_id;
    std::uint32_t total = 0; // photos read
    std::uint32_t enqueued = 0;
    std::uint32_t duplicates = 0; // a job of the photo was queued already
    std::uint32_t errors = 0;
};

// One batch of face jobs, for the event's photos not yet processed (every one
// with `reprocess`), owned by `user_id`; on the disk before it returns. A
// cursor that fails three rows in a row ends the scan.
Result<EventFaceCounts> queue_event_faces(const db::Database& db, BackgroundManager& m, bson::ObjectId event,
                                          const std::string& user_id, bool reprocess);

} // namespace veldana::background
