/*
 * Lists an event's photos for a caller who has access to it. The access check comes first and
 * yields the event id used in the query; each row from the cursor is then read as a photo and
 * turned into a response. A row that cannot be read is logged and counted, so one bad record does
 * not cost the caller the whole list.
 */
#include "photos/listing.hpp"

#include "auth/guard.hpp"
#include "bson/codec.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"

#include <span>
#include <variant>

namespace veldana::photos {

namespace {

// Gives a placeholder when the id is missing or of another type, so that logging a damaged row
// cannot itself fail.
std::string listed_photo_id(const bson::Document& doc) {
    const bson::Value* id = doc.get("_id");
    return id && id->is<bson::ObjectId>() ? id->as_object_id().to_hex() : "<no _id>";
}

// The id of a row whose bytes did not read as a photo, if they decode at all.
std::string stored_photo_id(std::span<const std::uint8_t> bytes) {
    // Asks for the id alone, so a row whose other fields do not fit a photo can still be named.
    auto doc = bson::decode_fields(bytes, {"_id"});
    return doc ? listed_photo_id(*doc) : "<no _id>";
}

} // namespace

Result<std::vector<PhotoResponse>> get_photos(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    db::FindOptions options;
    // Leaves the faces out of the rows, as the list is built without them.
    options.projection = bson::Document{{"faces", std::int32_t{0}}};
    // The id comes last to settle ties, so photos with equal folder and sort names keep a fixed
    // order.
    options.sort =
        bson::Document{{"folder_name", std::int32_t{1}}, {"sort_name", std::int32_t{1}}, {"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto cursor,
                       db.collection(db::kPhotosCollection).find(bson::Document{{"event_id", access.second}}, options));
    std::vector<PhotoResponse> out;
    out.reserve(cursor.left());
    std::uint64_t skipped = 0;
    for (;;) {
        auto row = cursor.next_fetched();
        if (!row) {
            log::warn(log_target, "photos: cursor row error; skipping", {{"error", row.error().display()}});
            ++skipped;
            continue;
        }
        // An empty row inside a successful result is the end of the cursor, unlike the error
        // handled above.
        if (!*row) break;
        // The embedded store hands over the stored bytes: the photo is read
        // from them, with no document built in between.
        auto* bytes = std::get_if<std::vector<std::uint8_t>>(&**row);
        auto photo = bytes ? db::models::deserialize_photo(std::span<const std::uint8_t>(*bytes))
                           : db::models::deserialize_photo(std::move(std::get<bson::Document>(**row)));
        if (!photo) {
            ++skipped;
            log::warn(log_target, "photos: skipping row that failed to decode",
                      {{"photo_id", bytes ? stored_photo_id(*bytes) : listed_photo_id(std::get<bson::Document>(**row))},
                       {"error", photo.error().display()}});
            continue;
        }
        out.push_back(to_photo_response(std::move(photo).value(), event_id));
    }
    // The count and the skipped rows are logged together, since the caller gets only the list and
    // cannot tell that rows are absent.
    log::info(log_target, "photos: returning", {{"event_id", event_id}, {"count", out.size()}, {"skipped", skipped}});
    return out;
}

} // namespace veldana::photos
