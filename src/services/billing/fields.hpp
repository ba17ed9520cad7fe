#pragma once

#include "billing/datetime.hpp"
#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <string>

// Field readers of the billing records, on top of the record scheme of the
// stored models (db/models/decode.hpp).
namespace veldana::billing::fields {

// A String, or generic binary data holding valid UTF-8.
Result<std::string> read_text(const bson::Value& value);
// Int32 or Int64; a Double only when it is a whole number in range, since the
// figures are written by outside tools that do not keep integer types.
Result<std::int64_t> read_i64(const bson::Value& value);
// As read_i64, within the signed 32-bit range.
Result<std::int32_t> read_count_i32(const bson::Value& value);
// A String in the date-time text form; a BSON date or number fails.
Result<datetime::UtcTime> read_datetime_text(const bson::Value& value);

} // namespace veldana::billing::fields
