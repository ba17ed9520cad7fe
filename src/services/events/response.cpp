/*
 * Turns stored events into the answer sent for them and loads single events for the session user.
 * A lookup goes through find_user_event: session check, id parsing, a query limited to the user's
 * own records, then to_event_response, which moves the record's fields into an EventResponse.
 * Times stay as milliseconds in that struct; to_json formats them as text on the way out. Empty
 * optionals become JSON null there, so every key is present whatever the event holds.
 */
#include "events/response.hpp"

#include "auth/guard.hpp"
#include "db/collections.hpp"
#include "db/models/civil_time.hpp"

#include <chrono>
#include <cstdio>

namespace veldana::events {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json opt_time(const std::optional<std::int64_t>& v) { return v ? Json(format_event_time(*v)) : Json(nullptr); }

} // namespace

// Builds the text piece by piece, n being the write position after each step. 0 gives
// 1970-01-01T00:00:00Z, and 1500 gives 1970-01-01T00:00:01.500Z. Even the furthest year that
// 64-bit milliseconds reach has nine digits, so 64 bytes hold every result and the remaining size
// stays positive.
std::string format_event_time(std::int64_t millis) {
    const db::models::UtcInstant t = db::models::utc_instant(millis);
    char buf[64];
    // The width of 5 counts the sign, so year -5 becomes -0005 and 12345 becomes +12345.
    const char* year_format = (t.date.year >= 0 && t.date.year <= 9999) ? "%04lld" : "%+05lld";
    int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(t.date.year));
    n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d", t.date.month, t.date.day, t.hour, t.minute,
                       t.second);
    if (t.millisecond != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03d", t.millisecond);
    std::snprintf(buf + n, sizeof buf - n, "Z");
    return buf;
}

Json EventResponse::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["description"] = opt(description);
    out["date"] = format_event_time(date);
    out["location"] = opt(location);
    out["photos_count"] = photos_count;
    out["people_count"] = people_count;
    out["faces_count"] = faces_count;
    out["created_at"] = format_event_time(created_at);
    out["updated_at"] = format_event_time(updated_at);
    out["cover_photo"] = opt(cover_photo);
    out["portrait_cover_url"] = opt(portrait_cover_url);
    out["landscape_cover_url"] = opt(landscape_cover_url);
    out["tags"] = tags;
    out["is_live"] = is_live;
    out["is_published"] = opt(is_published);
    out["public_slug"] = opt(public_slug);
    out["share_token"] = opt(share_token);
    out["view_all_token"] = opt(view_all_token);
    out["view_all_password"] = opt(view_all_password);
    out["expires_at"] = opt_time(expires_at);
    out["published_at"] = opt_time(published_at);
    out["last_updated_at"] = opt_time(last_updated_at);
    return out;
}

EventResponse to_event_response(db::models::Event event, std::optional<std::uint64_t> photo_count,
                                std::optional<std::uint64_t> face_count) {
    // Every caller hands over a stored record or one whose new id was just set.
    assert(event.id && "to_event_response of an event without _id");
    EventResponse r;
    // With assertions compiled out, a missing id gives an empty string instead of reading an empty
    // optional.
    r.id = event.id ? event.id->to_hex() : std::string();
    r.name = std::move(event.name);
    r.description = std::move(event.description);
    r.date = event.date;
    r.location = std::move(event.location);
    r.people_count = event.people.size();
    // A passed count of 0 is kept; only an absent one falls back to the stored list.
    r.photos_count = photo_count.value_or(event.photos.size());
    // Needs people_count set above: three people and no face_count give 3.
    r.faces_count = face_count.value_or(r.people_count);
    r.created_at = event.created_at;
    r.updated_at = event.updated_at;
    if (event.cover_photo) r.cover_photo = event.cover_photo->to_hex();
    r.portrait_cover_url = std::move(event.portrait_cover_url);
    r.landscape_cover_url = std::move(event.landscape_cover_url);
    r.tags = std::move(event.tags);
    r.is_live = event.is_live;
    r.is_published = event.is_published;
    r.public_slug = std::move(event.public_slug);
    r.share_token = std::move(event.share_token);
    r.view_all_token = std::move(event.view_all_token);
    r.view_all_password = std::move(event.view_all_password);
    r.expires_at = event.expires_at;
    r.published_at = event.published_at;
    r.last_updated_at = event.last_updated_at;
    return r;
}

Result<bson::ObjectId> parse_event_id(std::string_view text) {
    auto id = bson::ObjectId::from_hex(text);
    if (!id) return AppError::validation("Invalid event ID");
    return *id;
}

std::int64_t now_millis() { return bson::DateTime::now().millis; }

bson::Document owned_event_filter(const bson::ObjectId& event_id, const bson::ObjectId& user_id) {
    return bson::Document{{"_id", event_id}, {"user_id", user_id}};
}

AppError event_not_found(std::string_view event_id) { return AppError::not_found("event " + std::string(event_id)); }

Result<EventResponse> find_user_event(const db::Database& db, const auth::AuthService& auth,
                                      std::string_view event_id) {
    // The order decides which error wins: without a session the caller gets the session error even
    // for a malformed id, and a malformed id fails before the query.
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    VELDANA_TRY_ASSIGN(auto id, parse_event_id(event_id));
    VELDANA_TRY_ASSIGN(auto event, db::events_collection(db).find_one(owned_event_filter(id, user.user_id)));
    if (!event) return event_not_found(event_id);
    return to_event_response(std::move(*event));
}

} // namespace veldana::events
