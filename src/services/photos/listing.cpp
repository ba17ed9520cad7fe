#include "photos/listing.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"

namespace veldana::photos {

Result<std::vector<PhotoResponse>> get_photos(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    db::FindOptions options;
    options.projection = bson::Document{{"faces", std::int32_t{0}}};
    options.sort =
        bson::Document{{"folder_name", std::int32_t{1}}, {"sort_name", std::int32_t{1}}, {"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto cursor,
                       db.collection(db::kPhotosCollection).find(bson::Document{{"event_id", access.second}}, options));
    std::vector<PhotoResponse> out;
    out.reserve(cursor.left());
    std::uint64_t skipped = 0;
    for (;;) {
        auto row = cursor.next();
        if (!row) {
            log::warn(log_target, "photos: cursor row error; skipping", {{"error", row.error().display()}});
            ++skipped;
            continue;
        }
        if (!*row) break;
        auto photo = db::models::deserialize_photo(std::move(**row));
        if (!photo) {
            ++skipped;
            const bson::Value* id = (*row)->get("_id");
            log::warn(log_target, "photos: skipping row that failed to decode",
                      {{"photo_id", id && id->is<bson::ObjectId>() ? id->as_object_id().to_hex() : "<no _id>"},
                       {"error", photo.error().display()}});
            continue;
        }
        out.push_back(to_photo_response(std::move(photo).value(), event_id));
    }
    log::info(log_target, "photos: returning", {{"event_id", event_id}, {"count", out.size()}, {"skipped", skipped}});
    return out;
}

} // namespace veldana::photos
