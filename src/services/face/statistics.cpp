/*
 * Computes an event's face progress afresh from its photo records on each call, keeping no state
 * in between. event_stats and processing_status combine document counts with face_sum, an
 * aggregation whose result goes through sum_as_count to become a bounded 32-bit number.
 * processed_photos instead reads the records, turns each into a JSON row and sorts the rows in
 * memory. The counts and the sum are separate queries, so they can reflect different moments while
 * detection is writing.
 */
#include "face/statistics.hpp"

#include "db/collections.hpp"
#include "db/models/photo.hpp"
#include "logging/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veldana::face::statistics {

namespace {

using bson::Document;

constexpr std::string_view kTarget = "veldana_lib::commands::faces";

// NaN is handled first because it fails both comparisons and converting it to an integer is
// undefined, as is converting a value out of range. So 3e9 gives 2147483647, and -2.7 gives -2.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// The first "$sum" of face_count over the matching photos. `strict`: a failed
// cursor read is an error (else it counts as no answer).
Result<std::int32_t> face_sum(const db::Database& db, Document match, bool strict) {
    // Grouping on a null `_id` puts all matching photos into one group, so the pipeline yields at
    // most one document, and none when nothing matches.
    std::vector<Document> pipeline{
        Document{{"$match", std::move(match)}},
        Document{{"$group", Document{{"_id", nullptr}, {"total_faces", Document{{"$sum", "$face_count"}}}}}}};
    VELDANA_TRY_ASSIGN(auto cursor, db.collection(db::kPhotosCollection).aggregate(pipeline));
    // The result has two layers: the outer one tells whether the read worked, the inner one
    // whether there was a document. `strict` affects only the outer one; a failure to start the
    // aggregation is an error either way.
    auto first = cursor.next();
    if (!first) {
        if (strict) return std::move(first).error();
        return 0;
    }
    if (!*first) return 0;
    return sum_as_count((*first)->get("total_faces"));
}

} // namespace

// Accepts a null pointer, which is what a lookup of an absent field is treated as here. A 64-bit
// 3000000000 is clamped to 2147483647 rather than wrapping to a negative count.
std::int32_t sum_as_count(const bson::Value* value) {
    if (!value) return 0;
    if (auto* i = value->get_if<std::int32_t>()) return *i;
    if (auto* l = value->get_if<std::int64_t>()) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(*l, std::numeric_limits<std::int32_t>::min(),
                                                                  std::numeric_limits<std::int32_t>::max()));
    }
    if (auto* d = value->get_if<double>()) return saturate(*d);
    return 0;
}

Result<Json> event_stats(const db::Database& db, const bson::ObjectId& event) {
    auto photos = db::photos_collection(db);
    VELDANA_TRY_ASSIGN(auto photo_count, photos.count_documents(Document{{"event_id", event}}));
    VELDANA_TRY_ASSIGN(auto processed, photos.count_documents(Document{{"event_id", event}, {"is_processed", true}}));
    // Sums over all photos of the event, processed or not, and a failed read of the result shows
    // as 0 faces instead of failing the whole call.
    VELDANA_TRY_ASSIGN(auto faces, face_sum(db, Document{{"event_id", event}}, false));
    Json out = Json::object();
    out["photo_count"] = photo_count;
    out["face_count"] = faces;
    out["processed_faces"] = processed;
    return out;
}

Result<Json> processing_status(const db::Database& db, const bson::ObjectId& event, const std::string& event_id_text) {
    auto photos = db::photos_collection(db);
    VELDANA_TRY_ASSIGN(auto total, photos.count_documents(Document{{"event_id", event}}));
    VELDANA_TRY_ASSIGN(auto processed, photos.count_documents(Document{{"event_id", event}, {"is_processed", true}}));
    // Unlike event_stats, this sums only processed photos and passes a failed read on as an error.
    VELDANA_TRY_ASSIGN(auto faces, face_sum(db, Document{{"event_id", event}, {"is_processed", true}}, true));
    // With 10 photos, 0 processed stays "idle", 4 gives "processing" and 10 gives "completed". An
    // event without photos also stays "idle", because both branches need at least one processed
    // photo.
    std::string status = "idle";
    if (processed > 0 && processed < total)
        status = "processing";
    else if (processed > 0 && processed == total)
        status = "completed";
    Json out = Json::object();
    out["event_id"] = event_id_text;
    // The counts are signed, so the lower bound of 0 keeps a negative one from turning into a huge
    // unsigned number.
    out["total_photos"] = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    out["processed_photos"] = static_cast<std::uint64_t>(std::max<std::int64_t>(processed, 0));
    out["total_faces"] = faces;
    // Holds the same sum of faces as `total_faces`, whereas event_stats puts a number of photos
    // under this key.
    out["processed_faces"] = faces;
    out["current_photo"] = nullptr;
    out["status"] = status;
    out["started_at"] = nullptr;
    out["estimated_completion"] = nullptr;
    return out;
}

Result<Json> processed_photos(const db::Database& db, const bson::ObjectId& event) {
    // Reads raw documents rather than typed photos, so a record that does not decode can be logged
    // by its `_id` and passed over while the rest are still listed.
    VELDANA_TRY_ASSIGN(
        auto cursor, db.collection(db::kPhotosCollection).find(Document{{"event_id", event}, {"is_processed", true}}));
    // Keeps the sort key beside the JSON, so sorting need not look it up in the row.
    struct Row {
        std::int32_t face_count;
        Json value;
    };
    std::vector<Row> rows;
    std::uint64_t skipped = 0;
    for (;;) {
        auto next = cursor.next();
        if (!next) {
            log::warn(kTarget, "processed_photos: cursor row error", {{"error", next.error().display()}});
            ++skipped;
            continue;
        }
        if (!*next) break;
        const auto& doc = **next;
        auto photo = db::models::deserialize_photo(doc);
        if (!photo) {
            // The id is taken from the raw document because there is no decoded photo to ask; its
            // type is checked before the conversion.
            const bson::Value* id = doc.get("_id");
            const std::string id_text =
                id && id->get_if<bson::ObjectId>() ? id->as_object_id().to_hex() : std::string("<no _id>");
            log::warn(kTarget, "processed_photos: skipping decode failure",
                      {{"photo_id", id_text}, {"error", photo.error().display()}});
            ++skipped;
            continue;
        }
        // The stored count wins even if it differs from the length of `faces`, which is used only
        // for records without a count.
        const std::int32_t count =
            photo->face_count ? *photo->face_count : static_cast<std::int32_t>(photo->faces.size());
        Json row = Json::object();
        row["id"] = photo->id ? photo->id->to_hex() : std::string();
        row["filename"] = photo->filename;
        row["face_count"] = count;
        row["s3_url"] = photo->s3_url ? Json(*photo->s3_url) : Json(nullptr);
        row["processing_status"] = photo->is_processed.value_or(false) ? "completed" : "pending";
        rows.push_back({count, std::move(row)});
    }
    // Stability keeps cursor order among equal counts: photos A, B, C with 2, 5, 2 faces come out
    // as B, A, C.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.face_count > b.face_count; });
    Json out = Json::array();
    for (auto& r : rows) out.push_back(std::move(r.value));
    log::info(kTarget, "processed_photos: returning", {{"count", out.size()}, {"skipped", skipped}});
    return out;
}

} // namespace veldana::face::statistics
