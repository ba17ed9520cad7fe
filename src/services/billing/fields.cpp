/*
 * Converts single BSON values into the text, integers and times of the billing records. A wrong
 * BSON type gives an invalid-type error; a right type whose content does not fit gives an
 * invalid-value error, or for times the parser's own. read_count_i32 builds on read_i64 and
 * narrows its result.
 */
#include "billing/fields.hpp"

#include "db/models/decode.hpp"
#include "platform/utf8.hpp"

#include <cmath>
#include <limits>

namespace veldana::billing::fields {

namespace {

using db::models::invalid_type;
using db::models::invalid_value;

// A whole double inside the signed 64-bit range, else nothing.
std::optional<std::int64_t> whole(double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // The upper bound is excluded because 2^63 is one past the largest int64, while -2^63 is the
    // smallest and fits. Casting a double outside the range would be undefined behaviour.
    if (d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

} // namespace

Result<std::string> read_text(const bson::Value& value) {
    if (const auto* s = value.get_if<std::string>()) return *s;
    // Only the generic subtype 0 is read as text, and its bytes are checked because BSON binary
    // promises no encoding.
    if (const auto* b = value.get_if<bson::Binary>(); b && b->subtype == 0) {
        std::string text(b->bytes.begin(), b->bytes.end());
        if (!platform::utf8::is_valid(text)) return invalid_value("byte array", "a string");
        return text;
    }
    return invalid_type(value, "a string");
}

Result<std::int64_t> read_i64(const bson::Value& value) {
    if (const auto* i = value.get_if<std::int32_t>()) return std::int64_t{*i};
    if (const auto* l = value.get_if<std::int64_t>()) return *l;
    if (const auto* d = value.get_if<double>()) {
        if (auto w = whole(*d)) return *w;
        return invalid_value("floating point `" + db::models::format_double(*d) + "`", "i64");
    }
    return invalid_type(value, "i64");
}

Result<std::int32_t> read_count_i32(const bson::Value& value) {
    // The type is tested before read_i64 so that the error for a non-number names "i32" and not
    // "i64".
    if (value.is<double>() || value.is<std::int32_t>() || value.is<std::int64_t>()) {
        VELDANA_TRY_ASSIGN(auto v, read_i64(value));
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return invalid_value(db::models::unexpected_integer(v), "i32");
        return static_cast<std::int32_t>(v);
    }
    return invalid_type(value, "i32");
}

Result<datetime::UtcTime> read_datetime_text(const bson::Value& value) {
    if (const auto* s = value.get_if<std::string>()) return datetime::parse(*s);
    return invalid_type(value, "an RFC 3339 formatted date and time string");
}

} // namespace veldana::billing::fields
