/*
 * Turns the photos of one event into face jobs under a single new batch id: rows from a cursor go
 * one by one to the manager, and the outcome of each enqueue is tallied. The enqueues are
 * deferred, so the journal sync has to come after the loop; if it fails, the caller gets that
 * error instead of the counts.
 */
#include "background/event_faces.hpp"

#include "background/manager.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::commands::background";

} // namespace

Result<EventFaceCounts> queue_event_faces(const db::Database& db, BackgroundManager& m, bson::ObjectId event,
                                          const std::string& user_id, bool reprocess) {
    bson::Document filter{{"event_id", event}};
    if (!reprocess) filter.append("is_processed", bson::Document{{"$ne", true}});
    VELDANA_TRY_ASSIGN(auto cursor, db.collection(db::kPhotosCollection).find(filter));
    EventFaceCounts counts;
    counts.batch_id = new_job_id();
    int failed_rows = 0;
    for (;;) {
        auto row = cursor.next();
        if (!row) {
            log::warn(kTarget, "face enqueue cursor row failed", {{"error", row.error().text()}});
            // A cursor that keeps failing must not spin for ever.
            if (++failed_rows >= 3) break;
            continue;
        }
        // Failures count only in a row: two, a good row and two more let the scan go on.
        failed_rows = 0;
        if (!*row) break;
        ++counts.total;
        const bson::Value* id = (*row)->get("_id");
        // Such a row stays in total but reaches no other count.
        if (!id || !id->is<bson::ObjectId>()) continue;
        const std::string photo = id->as_object_id().to_hex();
        auto queued = m.enqueue_face({event.to_hex(), user_id, photo}, counts.batch_id, Durability::Deferred);
        if (!tally(counts, queued))
            log::warn(kTarget, "face enqueue failed", {{"error", queued.error().display()}, {"photo", photo}});
    }
    // One sync for the whole event, before the answer says they are queued.
    VELDANA_TRY(m.sync_journal());
    return counts;
}

} // namespace veldana::background
