/*
 * Turns BSON values into plain C++ values, or into an error whose text says what was found and
 * what was expected. The read functions check the stored type and build failures through
 * invalid_type and invalid_value, which end in decode_error. The unexpected functions supply the
 * wording for the found value, and debug_value renders a whole value recursively for diagnostics.
 * shape_of tells the record reader in the header whether to read a value by key, by position or
 * not at all.
 */
#include "db/models/decode.hpp"

#include "db/models/civil_time.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace veldana::db::models {

namespace {

// The expectation named when a string was found but does not parse as an ObjectId.
constexpr std::string_view kHexExpected = "24-character, big-endian hex string";

const char kHexDigits[] = "0123456789abcdef";

} // namespace

// The debug text is built first, because message is moved into the error on the next line.
AppError decode_error(std::string message) {
    std::string debug = "DeserializationError { message: " + debug_quote(message) + " }";
    return AppError::bson_deserialize(LowerError{std::move(message), std::move(debug)});
}

AppError duplicate_field(std::string_view key) { return decode_error("duplicate field `" + std::string(key) + "`"); }

AppError missing_field(std::string_view key) { return decode_error("missing field `" + std::string(key) + "`"); }

// For a value of the wrong kind. invalid_value below is for an acceptable kind with unacceptable
// content, such as an integer out of range.
AppError invalid_type(const bson::Value& found, std::string_view expected) {
    return decode_error("invalid type: " + unexpected(found) + ", expected " + std::string(expected));
}

AppError invalid_value(std::string_view found, std::string_view expected) {
    return decode_error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// The length is the one the caller reports. read_positional passes the position of the first
// required element that is lacking, which can be larger than the array's size.
AppError invalid_length(std::size_t length, std::string_view expected) {
    return decode_error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string format_double(double d) {
    // NaN and infinity are handled first, because their texts hold neither "." nor "e" and would
    // otherwise get ".0" appended.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // The shortest form of a double needs far fewer than 64 characters, so the buffer suffices.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string out(buf, ec == std::errc() ? end : buf);
    // 2.0 comes out of to_chars as "2" and becomes "2.0", while "1e+30" is already recognisable as
    // floating point and stays as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string unexpected_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_string(std::string_view text) { return "string " + debug_quote(text); }

// Must agree with shape_of: the types that act as maps there are called "map" here, including
// ObjectId and DateTime, which fall to the default case.
std::string unexpected(const bson::Value& value) {
    switch (value.type()) {
    case bson::Type::Double: return "floating point `" + format_double(value.as_double()) + "`";
    case bson::Type::String: return unexpected_string(value.as_string());
    case bson::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case bson::Type::Null: return "unit value";
    case bson::Type::Int32: return unexpected_integer(value.as_int32());
    case bson::Type::Int64: return unexpected_integer(value.as_int64());
    case bson::Type::Array: return "sequence";
    case bson::Type::Binary:
        // Only the generic subtype 0 counts as bytes; binaries of other subtypes are named as
        // maps.
        if (value.get_if<bson::Binary>()->subtype == 0) return "byte array";
        return "map";
    default: return "map";
    }
}

// Calls itself for the elements of arrays and documents and for a code scope, so its depth follows
// the nesting of the value. A document holding a = 1 as Int32 gives Document({"a": Int32(1)}).
std::string debug_value(const bson::Value& value) {
    switch (value.type()) {
    case bson::Type::Double: return "Double(" + format_double(value.as_double()) + ")";
    case bson::Type::String: return "String(" + debug_quote(value.as_string()) + ")";
    case bson::Type::Document: {
        std::string out = "Document({";
        bool first = true;
        for (const auto& element : value.as_document()) {
            if (!first) out += ", ";
            first = false;
            out += debug_quote(element.key) + ": " + debug_value(element.value);
        }
        return out + "})";
    }
    case bson::Type::Array: {
        std::string out = "Array([";
        bool first = true;
        for (const auto& element : value.as_array()) {
            if (!first) out += ", ";
            first = false;
            out += debug_value(element);
        }
        return out + "])";
    }
    case bson::Type::Binary: {
        const auto* b = value.get_if<bson::Binary>();
        std::string bytes;
        for (std::uint8_t c : b->bytes) {
            // High half first, so the byte 0x1F is written as "1f".
            bytes += kHexDigits[c >> 4];
            bytes += kHexDigits[c & 0xF];
        }
        return "Binary { subtype: " + std::to_string(b->subtype) + ", bytes: 0x" + bytes + " }";
    }
    case bson::Type::ObjectId: return "ObjectId(\"" + value.as_object_id().to_hex() + "\")";
    case bson::Type::Bool: return value.as_bool() ? "Boolean(true)" : "Boolean(false)";
    case bson::Type::DateTime: return "DateTime(" + format_rfc3339_millis(value.as_datetime().millis) + ")";
    case bson::Type::Null: return "Null";
    case bson::Type::Regex: {
        const auto* r = value.get_if<bson::Regex>();
        return "Regex { pattern: " + debug_quote(r->pattern) + ", options: " + debug_quote(r->options) + " }";
    }
    case bson::Type::Int32: return "Int32(" + std::to_string(value.as_int32()) + ")";
    case bson::Type::Int64: return "Int64(" + std::to_string(value.as_int64()) + ")";
    case bson::Type::Timestamp: {
        const auto* t = value.get_if<bson::Timestamp>();
        return "Timestamp { time: " + std::to_string(t->seconds) + ", increment: " + std::to_string(t->increment) +
               " }";
    }
    case bson::Type::Decimal128: return "Decimal128(" + value.get_if<bson::Decimal128>()->to_string() + ")";
    case bson::Type::Undefined: return "Undefined";
    case bson::Type::DbPointer: {
        const auto* p = value.get_if<bson::DbPointer>();
        return "DbPointer { namespace: " + debug_quote(p->collection) + ", id: ObjectId(\"" + p->id.to_hex() + "\") }";
    }
    case bson::Type::JavaScript: return "JavaScriptCode(" + debug_quote(value.get_if<bson::JavaScript>()->code) + ")";
    case bson::Type::Symbol: return "Symbol(" + debug_quote(value.get_if<bson::Symbol>()->text) + ")";
    case bson::Type::JavaScriptWithScope: {
        const auto* j = value.get_if<bson::JavaScriptWithScope>();
        // The scope is wrapped in a Value so that the Document case prints it.
        return "JavaScriptCodeWithScope { code: " + debug_quote(j->code) +
               ", scope: " + debug_value(bson::Value(j->scope)) + " }";
    }
    case bson::Type::MinKey: return "MinKey";
    case bson::Type::MaxKey: return "MaxKey";
    }
    // Reached only for a type outside the cases above. The switch has no default, so a compiler
    // can warn when a new type lacks its case.
    return "Unknown";
}

// Chooses the branch that read_record takes. An ObjectId or DateTime counts as a map without being
// a Document, so read_keyed gets a null pointer and the read ends with the first required field
// reported missing, or succeeds with no field read when none is required.
Shape shape_of(const bson::Value& value) {
    switch (value.type()) {
    case bson::Type::Document: return Shape::Map;
    case bson::Type::Array: return Shape::Sequence;
    case bson::Type::Double:
    case bson::Type::String:
    case bson::Type::Bool:
    case bson::Type::Null:
    case bson::Type::Int32:
    case bson::Type::Int64: return Shape::Plain;
    // A subtype 0 binary is plain, so a record reader refuses it as "byte array"; other subtypes
    // act as maps without fields.
    case bson::Type::Binary: return value.get_if<bson::Binary>()->subtype == 0 ? Shape::Plain : Shape::Map;
    default: return Shape::Map;
    }
}

// Accepts three forms: an ObjectId, its hex text, and a document whose single key "$oid" holds
// that text.
Result<bson::ObjectId> read_object_id(const bson::Value& value) {
    // Points into the value without copying. If it stays null, no accepted form was found and the
    // type is blamed; once it is set, a parse failure blames the content instead.
    const std::string* hex = nullptr;
    if (const auto* oid = value.get_if<bson::ObjectId>()) return *oid;
    if (const auto* s = value.get_if<std::string>()) {
        // The size is tested before element 0 is touched, so an empty document is refused as a
        // "map", and so is one with further keys beside "$oid".
        hex = s;
    } else if (const auto* doc = value.get_if<bson::Document>();
               doc && doc->size() == 1 && doc->at(0).key == "$oid" && doc->at(0).value.is_string()) {
        hex = &doc->at(0).value.as_string();
    }
    if (hex == nullptr) return invalid_type(value, "an ObjectId");
    if (auto oid = bson::ObjectId::from_hex(*hex)) return *oid;
    return invalid_value(unexpected_string(*hex), kHexExpected);
}

Result<std::string> read_string(const bson::Value& value) {
    if (const auto* s = value.get_if<std::string>()) return *s;
    return invalid_type(value, "a string");
}

// No conversion from numbers: a stored 0 or 1 is refused.
Result<bool> read_bool(const bson::Value& value) {
    if (const auto* b = value.get_if<bool>()) return *b;
    return invalid_type(value, "a boolean");
}

// Takes both integer widths but no Double, so even 3.0 fails with "invalid type: floating point
// `3.0`, expected i32".
Result<std::int32_t> read_i32(const bson::Value& value) {
    if (const auto* i = value.get_if<std::int32_t>()) return *i;
    if (const auto* l = value.get_if<std::int64_t>()) {
        // Both limits are allowed. 2147483648 is one too many and yields "invalid value: integer
        // `2147483648`, expected i32", where a bare cast would change the number silently.
        if (*l < std::numeric_limits<std::int32_t>::min() || *l > std::numeric_limits<std::int32_t>::max())
            return invalid_value(unexpected_integer(*l), "i32");
        return static_cast<std::int32_t>(*l);
    }
    return invalid_type(value, "i32");
}

namespace {

// Round-to-nearest narrowing that overflows to infinity as IEEE 754 does,
// without the undefined out-of-range conversion.
float narrow_to_float(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    // Half an ulp of FLT_MAX (2^104) above it; ties go to the even neighbour, infinity.
    constexpr double overflow = max + 0x1p103;
    // Only finite values beyond the float range need care; NaN and the infinities pass through the
    // plain cast below unchanged.
    if (std::isfinite(d) && std::fabs(d) > max) {
        float inf = std::numeric_limits<float>::infinity();
        if (std::fabs(d) >= overflow) return d < 0 ? -inf : inf;
        // Less than half a step above the largest float, so rounding to nearest gives that float
        // and not infinity.
        return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    }
    return static_cast<float>(d);
}

} // namespace

Result<float> read_f32(const bson::Value& value) {
    if (const auto* d = value.get_if<double>()) return narrow_to_float(*d);
    if (const auto* i = value.get_if<std::int32_t>()) return static_cast<float>(*i);
    // Converted straight from the integer, so it is rounded once; going through double could round
    // twice. Above 2^24 not every integer fits: 16777217 becomes 16777216.
    if (const auto* l = value.get_if<std::int64_t>()) return static_cast<float>(*l);
    return invalid_type(value, "f32");
}

// Integers beyond 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992. That
// is not reported as an error.
Result<double> read_f64(const bson::Value& value) {
    if (const auto* d = value.get_if<double>()) return *d;
    if (const auto* i = value.get_if<std::int32_t>()) return static_cast<double>(*i);
    if (const auto* l = value.get_if<std::int64_t>()) return static_cast<double>(*l);
    return invalid_type(value, "f64");
}

// The first element that fails ends the read with its own error, which does not give the position,
// and the ids read so far are dropped. An empty array gives an empty list, while Null is refused
// as "unit value"; callers that allow Null can wrap the reader in read_nullable.
Result<std::vector<bson::ObjectId>> read_object_id_list(const bson::Value& value) {
    const auto* array = value.get_if<bson::Array>();
    if (array == nullptr) return invalid_type(value, "a sequence");
    std::vector<bson::ObjectId> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(auto oid, read_object_id(element));
        out.push_back(oid);
    }
    return out;
}

// Follows the same rules as the id list: all elements must be strings, or the whole list fails.
Result<std::vector<std::string>> read_string_list(const bson::Value& value) {
    const auto* array = value.get_if<bson::Array>();
    if (array == nullptr) return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(auto text, read_string(element));
        out.push_back(std::move(text));
    }
    return out;
}

} // namespace veldana::db::models
