#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "events/response.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Creating an event, changing its fields and adding photos to it.
namespace veldana::events {

// A new, empty, unpublished event of the session user, who is also its studio,
// on midnight UTC of `date` ("YYYY-MM-DD").
Result<EventResponse> create_event(const db::Database& db, const auth::AuthService& auth, const std::string& name,
                                   std::string_view date);

// Days since 1970-01-01 of a strict "YYYY-MM-DD" day that exists; none otherwise.
std::optional<std::int64_t> parse_calendar_day(std::string_view text);

// The fields an update names; absent ones stay as stored.
struct UpdateEventRequest {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int64_t> date; // UTC milliseconds
    std::optional<std::string> location;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> cover_photo;
    std::optional<bool> is_live;
};

// Sets the named fields and updated_at in one update; answers the stored event.
Result<EventResponse> update_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                   const UpdateEventRequest& request);

// Each text an ObjectId, in order; Validation "Invalid photo ID" at the first that is not.
Result<std::vector<bson::ObjectId>> parse_photo_ids(const std::vector<std::string>& texts);

// Adds to the event's `photos` those of the ids that name photos of the session
// user's events (others are passed over), and stamps updated_at. True when the
// event document changed; false also for an event that is not the user's.
Result<bool> add_photos_to_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                 const std::vector<std::string>& photo_ids);

} // namespace veldana::events
