/*
 * Lists, renames, removes and fills the folders of an event, where a folder is nothing more than
 * the folder_name text on photo records. With no record of its own, a folder exists just as long
 * as some photo carries its name. Each call first passes auth::require_event_access and then
 * filters by the event id it got back, access.second. The three calls that write do so with one
 * update_many and answer the number of photos changed.
 */
#include "photos/folders.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"
#include "photos/listing.hpp"
#include "text/white_space.hpp"

namespace veldana::photos {

namespace {

using bson::Document;

// A negative count becomes 0, since the bare cast would turn -1 into a huge number.
std::uint64_t modified(const db::UpdateResult& r) {
    return r.modified_count < 0 ? 0 : static_cast<std::uint64_t>(r.modified_count);
}

} // namespace

Result<std::vector<FolderSummary>> get_event_folders(const db::Database& db, const auth::AuthService& auth,
                                                     std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    std::vector<Document> pipeline{
        Document{{"$match",
                  Document{{"event_id", access.second}, {"folder_name", Document{{"$exists", true}, {"$ne", ""}}}}}},
        Document{{"$group", Document{{"_id", "$folder_name"}, {"count", Document{{"$sum", std::int32_t{1}}}}}}},
        Document{{"$sort", Document{{"_id", std::int32_t{1}}}}}};
    VELDANA_TRY_ASSIGN(auto cursor, db.collection(db::kPhotosCollection).aggregate(pipeline));
    std::vector<FolderSummary> out;
    for (;;) {
        auto row = cursor.next();
        if (!row) {
            log::warn(log_target, "folders: cursor row error; skipping", {{"error", row.error().display()}});
            continue;
        }
        if (!*row) return out;
        const bson::Value* name = (*row)->get("_id");
        // A folder_name of null passes both $exists and $ne "" in the match, so it is dropped
        // here, as is anything else that is not text.
        if (!name || !name->is_string() || name->as_string().empty()) continue;
        const bson::Value* count = (*row)->get("count");
        std::int64_t n = 0;
        // The count is accepted in either integer width; any other type leaves it at 0.
        if (count && count->is<std::int64_t>())
            n = count->as_int64();
        else if (count && count->is<std::int32_t>())
            n = count->as_int32();
        out.push_back(FolderSummary{name->as_string(), n});
    }
}

// If new_name already belongs to another folder of the event, the two merge, as their photos then
// carry the same text.
Result<std::uint64_t> rename_event_folder(const db::Database& db, const auth::AuthService& auth,
                                          std::string_view event_id, const std::string& old_name,
                                          std::string_view new_name) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    const std::string trimmed = text::trim_white_space(new_name);
    if (trimmed.empty()) return AppError::validation("folder name cannot be empty");
    // The trimmed name is compared, so renaming "Trip" to " Trip " answers 0 without a write.
    if (trimmed == old_name) return std::uint64_t{0};
    VELDANA_TRY_ASSIGN(auto r, db.collection(db::kPhotosCollection)
                                   .update_many(Document{{"event_id", access.second}, {"folder_name", old_name}},
                                                Document{{"$set", Document{{"folder_name", trimmed}}}}));
    return modified(r);
}

// The photos stay in the event; they only lose the field that put them in the folder.
Result<std::uint64_t> delete_event_folder(const db::Database& db, const auth::AuthService& auth,
                                          std::string_view event_id, const std::string& folder_name) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    VELDANA_TRY_ASSIGN(auto r, db.collection(db::kPhotosCollection)
                                   .update_many(Document{{"event_id", access.second}, {"folder_name", folder_name}},
                                                Document{{"$unset", Document{{"folder_name", ""}}}}));
    return modified(r);
}

Result<std::uint64_t> move_photos_to_folder(const db::Database& db, const auth::AuthService& auth,
                                            std::string_view event_id, const std::vector<std::string>& photo_ids,
                                            const std::optional<std::string>& folder_name) {
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db, event_id));
    if (photo_ids.empty()) return std::uint64_t{0};
    bson::Array ids;
    // Every id is parsed before the update runs, so one malformed id refuses the whole call and no
    // photo moves.
    for (const auto& text : photo_ids) {
        auto id = bson::ObjectId::from_hex(text);
        if (!id) return AppError::validation("invalid photo id: " + text);
        ids.push_back(*id);
    }
    // No name, an empty one and one of white space alone all end as an empty target, which takes
    // the photos out of their folder.
    const std::string target = folder_name ? text::trim_white_space(*folder_name) : std::string();
    // $unset ignores the value, so both forms can carry the trimmed name.
    const Document update{{target.empty() ? "$unset" : "$set", Document{{"folder_name", target}}}};
    // Matching on event_id as well as _id means that ids of photos in other events change nothing
    // and are not counted.
    VELDANA_TRY_ASSIGN(
        auto r,
        db.collection(db::kPhotosCollection)
            .update_many(Document{{"event_id", access.second}, {"_id", Document{{"$in", std::move(ids)}}}}, update));
    return modified(r);
}

} // namespace veldana::photos
