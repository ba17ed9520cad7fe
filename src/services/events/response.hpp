#pragma once

#include "auth/service.hpp"
#include "bson/object_id.hpp"
#include "db/models/event.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one JSON form of an event in the event commands' answers, and the shared
// loader of one event of the session user.
namespace veldana::events {

inline constexpr std::string_view log_target = "veldana_lib::commands::events";

struct EventResponse {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::int64_t date = 0;
    std::optional<std::string> location;
    std::uint64_t photos_count = 0;
    std::uint64_t people_count = 0;
    std::uint64_t faces_count = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> cover_photo;
    std::optional<std::string> portrait_cover_url;
    std::optional<std::string> landscape_cover_url;
    std::vector<std::string> tags;
    bool is_live = false;
    std::optional<bool> is_published;
    std::optional<std::string> public_slug;
    std::optional<std::string> share_token;
    std::optional<std::string> view_all_token;
    std::optional<std::string> view_all_password;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> published_at;
    std::optional<std::int64_t> last_updated_at;

    // All 23 keys in declaration order; absent values as null.
    nlohmann::ordered_json to_json() const;
};

// `event` must carry its `_id`. Without counts, photos_count is the length of
// `photos` and faces_count that of `people`.
EventResponse to_event_response(db::models::Event event, std::optional<std::uint64_t> photo_count = std::nullopt,
                                std::optional<std::uint64_t> face_count = std::nullopt);

// RFC 3339 in UTC with "Z": three fraction digits only when the milliseconds are
// not zero; a year outside 0000..9999 with its sign and at least four digits.
std::string format_event_time(std::int64_t millis);

// Exactly 24 hexadecimal digits, either case; Validation "Invalid event ID" otherwise.
Result<bson::ObjectId> parse_event_id(std::string_view text);

// The current UTC time in whole milliseconds.
std::int64_t now_millis();

// {_id, user_id}: the filter that makes another user's event look missing.
bson::Document owned_event_filter(const bson::ObjectId& event_id, const bson::ObjectId& user_id);

// NotFound "event {id}" with the id as the caller sent it.
AppError event_not_found(std::string_view event_id);

// Session guard, id check, one find-one scoped to the session user.
Result<EventResponse> find_user_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id);

} // namespace veldana::events
