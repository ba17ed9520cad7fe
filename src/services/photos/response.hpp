#pragma once

#include "db/models/photo.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one JSON form of a stored photo in answers to the front end.
namespace veldana::photos {

struct PhotoResponse {
    std::string id;
    std::string event_id;
    std::string file_name;
    std::string file_path;
    std::int64_t file_size = 0;
    std::string file_hash;
    std::optional<std::string> s3_url;
    std::optional<std::string> thumbnail_s3_url;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::string uploaded_at;
    std::string processing_status;
    std::optional<std::int32_t> face_count;
    std::optional<std::string> folder_name;

    // All 14 keys in declaration order; absent values as null.
    nlohmann::ordered_json to_json() const;
};

// `event_id` is the id text as the caller sent it. `s3_url` falls back to a
// non-empty `r2_key`; `face_count` to the length of `faces`.
PhotoResponse to_photo_response(db::models::Photo photo, std::string_view event_id);

// "2025-03-07 9:05:03.12 +00:00:00": hour without a leading zero, the fraction
// without trailing zeros but at least one digit. Outside the years
// -999999..999999, the milliseconds since the epoch in decimal.
std::string format_upload_time(std::int64_t millis);

} // namespace veldana::photos
