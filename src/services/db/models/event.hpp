#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldana::db::models {

// One event of a studio (a wedding, a party, a shoot): a document of "events".
// Dates are milliseconds since the epoch, UTC. Fields in declaration order,
// which is also the key order of the written document.
struct Event {
    std::optional<bson::ObjectId> id; // `_id`; absent until inserted
    std::optional<bson::ObjectId> user_id;
    std::optional<bson::ObjectId> studio_id;
    std::string name;
    std::optional<std::string> description;
    std::int64_t date = 0;
    std::optional<std::string> location;
    std::vector<bson::ObjectId> photos;
    std::vector<bson::ObjectId> people;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<bson::ObjectId> cover_photo;
    std::optional<std::string> portrait_cover_url;
    std::optional<std::string> landscape_cover_url;
    std::vector<std::string> tags;
    bool is_live = false;
    // True while published, false once unpublished, absent if never published.
    std::optional<bool> is_published;
    std::optional<std::string> public_slug;
    std::optional<std::string> share_token;
    std::optional<std::string> view_all_token;
    std::optional<std::string> view_all_password;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> published_at;
    std::optional<std::int64_t> last_updated_at;

    bool operator==(const Event&) const = default;
};

// A document by key, an array by position; anything else fails. The error is
// AppError::BsonDeserialize carrying the decoder's message.
Result<Event> deserialize_event(const bson::Value& value);
// The keyed form, for a document as the store returns it.
Result<Event> deserialize_event(const bson::Document& doc);

// The stored form: keys in declaration order; `_id`, `user_id`, `studio_id` and
// the publication fields left out when absent, the other optional fields Null.
bson::Document serialize_event(const Event& event);

} // namespace veldana::db::models
