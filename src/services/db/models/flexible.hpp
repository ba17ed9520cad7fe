#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// Lenient readers for the stored date and size fields, tolerant of the BSON
// element type they find: a date may be a DateTime, an integer count of
// milliseconds or a date text; a size may be any number, a decimal text or
// Null, clamped into its unsigned range. Failures carry the decoder's message
// as text (see decode.hpp).
namespace veldana::db::models {

// DateTime, Int64, Int32 (milliseconds), String (parse_date_string); Null reads
// as the current time.
Result<std::int64_t> deserialize_flexible_date(const bson::Value& value);
// As deserialize_flexible_date, except that Null reads as absent.
Result<std::optional<std::int64_t>> deserialize_flexible_optional_date(const bson::Value& value);
Result<std::uint32_t> deserialize_flexible_u32(const bson::Value& value);
Result<std::uint64_t> deserialize_flexible_u64(const bson::Value& value);

// An RFC 3339 date-time with offset, else a "%Y-%m-%d" date at midnight UTC, as
// milliseconds since the epoch (rounded down).
Result<std::int64_t> parse_date_string(std::string_view text);

} // namespace veldana::db::models
