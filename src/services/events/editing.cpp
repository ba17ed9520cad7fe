/*
 * Creates events, changes their fields and adds photos to them, with each public database
 * operation first resolving the session user through `require_auth`. Texts are parsed into ids or
 * dates before they reach a query or a stored document, so malformed input ends in a validation
 * error with nothing written. Updates filter on both the event id and the user id, so ownership is
 * decided by the same operation that writes. Adding photos needs two further reads first, because
 * a photo record names its event and the event names the user.
 */
#include "events/editing.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "db/models/civil_time.hpp"

#include <set>

namespace veldana::events {

namespace {

using bson::DateTime;
using bson::Document;

// True for a non-empty run of ASCII digits. Signs and spaces fail, which is what lets `number`
// convert without checks of its own.
bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Expects text that `digits` has accepted. The callers pass at most four characters, so the
// largest result is 9999 and the sum can't overflow.
unsigned number(std::string_view s) {
    unsigned n = 0;
    for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

bson::Array id_array(const std::vector<bson::ObjectId>& ids) {
    bson::Array a;
    for (const auto& id : ids) a.push_back(id);
    return a;
}

// The requested ids that name photos of events the user owns, in request order.
Result<std::vector<bson::ObjectId>> owned_photo_ids(const db::Database& db, const bson::ObjectId& user_id,
                                                    const std::vector<bson::ObjectId>& ids) {
    // Nothing requested needs no query; the empty list goes straight back.
    if (ids.empty()) return ids;
    db::FindOptions photo_options;
    photo_options.projection = Document{{"_id", std::int32_t{1}}, {"event_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(
        auto photos,
        db.collection(db::kPhotosCollection).find(Document{{"_id", Document{{"$in", id_array(ids)}}}}, photo_options));
    VELDANA_TRY_ASSIGN(auto photo_docs, photos.to_vector());
    // Pairs of photo id and event id. A photo whose `event_id` is missing or not an ObjectId can't
    // be tied to a user and is dropped here.
    std::vector<std::pair<bson::ObjectId, bson::ObjectId>> photo_events;
    // A set, because many photos usually share an event and each event needs to be asked for once.
    std::set<bson::ObjectId> event_ids;
    for (const auto& doc : photo_docs) {
        const bson::Value* id = doc.get("_id");
        const bson::Value* event = doc.get("event_id");
        if (!id || !id->is<bson::ObjectId>() || !event || !event->is<bson::ObjectId>()) continue;
        photo_events.emplace_back(id->as_object_id(), event->as_object_id());
        event_ids.insert(event->as_object_id());
    }
    std::set<bson::ObjectId> owned_events;
    if (!event_ids.empty()) {
        db::FindOptions event_options;
        event_options.projection = Document{{"_id", std::int32_t{1}}};
        bson::Array in;
        for (const auto& e : event_ids) in.push_back(e);
        // The `user_id` condition makes this the ownership test: events of other users, and ids
        // whose event no longer exists, simply don't come back.
        VELDANA_TRY_ASSIGN(
            auto events,
            db.collection(db::kEventsCollection)
                .find(Document{{"_id", Document{{"$in", std::move(in)}}}, {"user_id", user_id}}, event_options));
        VELDANA_TRY_ASSIGN(auto event_docs, events.to_vector());
        for (const auto& doc : event_docs)
            if (const bson::Value* id = doc.get("_id"); id && id->is<bson::ObjectId>())
                owned_events.insert(id->as_object_id());
    }
    std::set<bson::ObjectId> owned;
    for (const auto& [photo, event] : photo_events)
        if (owned_events.contains(event)) owned.insert(photo);
    // Walks the request rather than the query result, since `$in` promises no order. Repeats
    // survive: for A, B, A where B belongs to someone else's event the result is A, A.
    std::vector<bson::ObjectId> out;
    for (const auto& id : ids)
        if (owned.contains(id)) out.push_back(id);
    return out;
}

} // namespace

std::optional<std::int64_t> parse_calendar_day(std::string_view t) {
    // The length test comes first so that indexing positions 4 and 7 stays within the text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    if (!digits(t.substr(0, 4)) || !digits(t.substr(5, 2)) || !digits(t.substr(8, 2))) return std::nullopt;
    const auto year = static_cast<std::int64_t>(number(t.substr(0, 4)));
    const unsigned month = number(t.substr(5, 2));
    const unsigned day = number(t.substr(8, 2));
    // Month is checked before `days_in_month` is called with it. "2024-02-30" has the right shape
    // but fails here, as that month has 29 days.
    if (month < 1 || month > 12 || day < 1 || day > db::models::days_in_month(year, month)) return std::nullopt;
    return db::models::days_from_civil({year, month, day});
}

Result<EventResponse> create_event(const db::Database& db, const auth::AuthService& auth, const std::string& name,
                                   std::string_view date) {
    // Authentication precedes the date check, so a caller without a session gets the
    // authentication error even when the date is bad too.
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    auto day = parse_calendar_day(date);
    if (!day) return AppError::validation("Invalid date format");
    const std::int64_t now = now_millis();
    db::models::Event event;
    event.user_id = user.user_id;
    event.studio_id = user.user_id;
    event.name = name;
    // Days to milliseconds: "1970-01-02" parses to day 1 and is stored as 86,400,000.
    event.date = *day * 86'400'000;
    event.created_at = now;
    event.updated_at = now;
    VELDANA_TRY_ASSIGN(auto inserted, db::events_collection(db).insert_one(event));
    // The record carries no id, so the store always generates an ObjectId.
    event.id = inserted.inserted_id.as_object_id();
    return to_event_response(std::move(event));
}

Result<EventResponse> update_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                   const UpdateEventRequest& request) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    // Collects the fields present in the request. An absent optional adds nothing, while a present
    // but empty one is written: an empty `tags` list replaces the stored tags with an empty array.
    Document set;
    if (request.name) set.append("name", *request.name);
    if (request.description) set.append("description", *request.description);
    if (request.date) set.append("date", DateTime{*request.date});
    if (request.location) set.append("location", *request.location);
    if (request.tags) {
        bson::Array tags;
        for (const auto& t : *request.tags) tags.push_back(t);
        set.append("tags", std::move(tags));
    }
    if (request.cover_photo) {
        // Converted so that the field is stored as an ObjectId and not as hex text; a malformed id
        // returns before any write.
        auto cover = bson::ObjectId::from_hex(*request.cover_photo);
        if (!cover) return AppError::validation("Invalid cover photo ID");
        set.append("cover_photo", *cover);
    }
    if (request.is_live) set.append("is_live", *request.is_live);
    // Appended unconditionally, so `$set` has at least one field even when the request names none.
    set.append("updated_at", DateTime{now_millis()});
    VELDANA_TRY_ASSIGN(auto result, db::events_collection(db).update_one(owned_event_filter(id, user.user_id),
                                                                         Document{{"$set", std::move(set)}}));
    // Tests matched rather than modified, because a match whose values happen not to change is
    // still a found event. No match means the id is unknown or the event is another user's.
    if (result.matched_count == 0) return event_not_found(event_id);
    // A separate read after the write, so the answer can already include a change made by another
    // writer in between.
    return find_user_event(db, auth, event_id);
}

// All or nothing: one malformed text discards the ids parsed before it.
Result<std::vector<bson::ObjectId>> parse_photo_ids(const std::vector<std::string>& texts) {
    std::vector<bson::ObjectId> ids;
    ids.reserve(texts.size());
    for (const auto& t : texts) {
        auto id = bson::ObjectId::from_hex(t);
        if (!id) return AppError::validation("Invalid photo ID");
        ids.push_back(*id);
    }
    return ids;
}

Result<bool> add_photos_to_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                 const std::vector<std::string>& photo_ids) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    VELDANA_TRY_ASSIGN(auto requested, parse_photo_ids(photo_ids));
    VELDANA_TRY_ASSIGN(auto owned, owned_photo_ids(db, user.user_id, requested));
    // Photos none of which are the caller's add nothing: the answer says so, and the event's
    // updated_at does not move for it.
    if (!requested.empty() && owned.empty()) return false;
    // `$addToSet` with `$each` skips ids already in the array, including repeats within the
    // request. The timestamp is set regardless, so an empty request on an owned event still moves
    // `updated_at`.
    Document update{{"$addToSet", Document{{"photos", Document{{"$each", id_array(owned)}}}}},
                    {"$set", Document{{"updated_at", DateTime{now_millis()}}}}};
    VELDANA_TRY_ASSIGN(auto result, db::events_collection(db).update_one(owned_event_filter(id, user.user_id), update));
    // Counts event documents, not photos: 1 when the event was changed, 0 when the filter matched
    // none.
    return result.modified_count > 0;
}

} // namespace veldana::events
