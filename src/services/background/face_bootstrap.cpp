/*
 * Walks the unprocessed photos once after a cancellable delay and hands each one with usable ids
 * to the manager as a face job outside any batch. Trouble is logged and shown in the returned
 * counts, never raised as an error. No journal sync follows the deferred enqueues, because the
 * photo records themselves show what is still to be done.
 */
#include "background/face_bootstrap.hpp"

#include "background/manager.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib";

// An absent field and one of another type, such as an id kept as text, both give nullopt.
std::optional<bson::ObjectId> oid(const bson::Document& doc, std::string_view key) {
    const bson::Value* v = doc.get(key);
    if (!v || !v->is<bson::ObjectId>()) return std::nullopt;
    return v->as_object_id();
}

} // namespace

BootstrapCounts run_face_bootstrap(const db::Database& db, BackgroundManager& m, const rt::CancellationToken& token,
                                   std::chrono::milliseconds delay) {
    BootstrapCounts counts;
    if (token.wait_for(delay)) return counts;
    bson::Document filter{{"$or", bson::Array{bson::Document{{"is_processed", bson::Document{{"$ne", true}}}},
                                              bson::Document{{"is_processed", bson::Document{{"$exists", false}}}}}}};
    db::FindOptions options;
    // The loop sees only these fields: one it reads later must be added here, or it looks absent.
    options.projection = bson::Document{{"_id", std::int32_t{1}},
                                        {"event_id", std::int32_t{1}},
                                        {"studio_id", std::int32_t{1}},
                                        {"user_id", std::int32_t{1}}};
    auto cursor = db.collection(db::kPhotosCollection).find(filter, options);
    if (!cursor) {
        log::warn(kTarget, "face bootstrap scan failed", {{"error", cursor.error().display()}});
        return counts;
    }
    int failed_rows = 0;
    std::string last_error;
    // Only reaching the cursor's end sets this back to true, so a cancel or three failed rows in a
    // row leave it false.
    counts.complete = false;
    while (!token.is_cancelled()) {
        auto row = cursor->next();
        if (!row) {
            // A cursor that keeps failing ends the scan.
            ++counts.unread;
            last_error = row.error().display();
            if (++failed_rows >= 3) break;
            continue;
        }
        // unread keeps its sum: a failure, a good row and another failure make unread 2 but
        // failed_rows 1.
        failed_rows = 0;
        if (!*row) {
            counts.complete = true;
            break;
        }
        const auto& doc = **row;
        auto id = oid(doc, "_id");
        auto event = oid(doc, "event_id");
        if (!id || !event) {
            ++counts.skipped;
            continue;
        }
        auto owner = oid(doc, "studio_id");
        // The studio comes first; the user stands in when studio_id gives no id.
        if (!owner) owner = oid(doc, "user_id");
        if (!owner) {
            ++counts.skipped;
            continue;
        }
        // Found again by the next start's bootstrap when lost.
        auto queued =
            m.enqueue_face({event->to_hex(), owner->to_hex(), id->to_hex()}, std::nullopt, Durability::Deferred);
        // A refused enqueue lands in skipped beside rows without usable ids, and the scan goes on.
        if (queued)
            ++counts.enqueued;
        else
            ++counts.skipped;
    }
    if (counts.unread != 0 || !counts.complete)
        log::warn(kTarget, "face bootstrap left photos out; the next start scans them again",
                  {{"unread_rows", counts.unread},
                   {"scan_complete", counts.complete},
                   {"cancelled", token.is_cancelled()},
                   {"error", last_error}});
    log::info(kTarget, "face bootstrap done",
              {{"enqueued", counts.enqueued}, {"skipped", counts.skipped}, {"unread", counts.unread}});
    return counts;
}

} // namespace veldana::background
