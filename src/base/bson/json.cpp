/*
 * Renders BSON values as relaxed Extended JSON in two ways that share scalar_json for everything
 * but documents and arrays. to_json builds a JSON tree, where a repeated key overwrites the
 * earlier one. to_json_string walks documents and arrays itself and writes text directly, so
 * repeated keys in them survive.
 */
#include "bson/json.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace veldana::bson {

namespace {

using nlohmann::ordered_json;

// Packs three bytes into 24 bits and emits four 6-bit digits, so "Man" becomes "TWFu". One
// leftover byte gives two digits and "==", two give three digits and "=", and empty input gives an
// empty string.
std::string base64(const std::vector<std::uint8_t>& in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == in.size()) {
        std::uint32_t n = std::uint32_t{in[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// 1970-01-01 .. 9999-12-31 as milliseconds.
constexpr std::int64_t relaxed_date_max = 253402300799999;

// Expects a value from 0 to relaxed_date_max, which scalar_json checks first; a negative one would
// give a negative millisecond part. 1500 becomes 1970-01-01T00:00:01.500Z.
std::string rfc3339(std::int64_t millis) {
    std::time_t secs = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
    return buf;
}

ordered_json wrap(const char* key, ordered_json inner) {
    ordered_json o = ordered_json::object();
    o[key] = std::move(inner);
    return o;
}

// JSON has no notation for NaN or infinity and the library would print them as null, so they are
// wrapped as text.
ordered_json double_json(double d) {
    if (std::isnan(d)) return wrap("$numberDouble", "NaN");
    if (std::isinf(d)) return wrap("$numberDouble", d > 0 ? "Infinity" : "-Infinity");
    return d;
}

ordered_json scalar_json(const Value& v) {
    switch (v.type()) {
    case Type::Double: return double_json(v.as_double());
    case Type::String: return v.as_string();
    case Type::Binary: {
        const auto* b = v.get_if<Binary>();
        char sub[4];
        // Two hex digits with a leading zero: subtype 0 is "00" and 128 is "80".
        std::snprintf(sub, sizeof sub, "%02x", b->subtype);
        ordered_json inner = ordered_json::object();
        inner["base64"] = base64(b->bytes);
        inner["subType"] = sub;
        return wrap("$binary", std::move(inner));
    }
    case Type::ObjectId: return wrap("$oid", v.as_object_id().to_hex());
    case Type::Bool: return v.as_bool();
    case Type::DateTime: {
        std::int64_t ms = v.as_datetime().millis;
        // Both ends are included. A date one millisecond before 1970 becomes {"$date":
        // {"$numberLong": "-1"}}, with the number as a string.
        if (ms >= 0 && ms <= relaxed_date_max) return wrap("$date", rfc3339(ms));
        return wrap("$date", wrap("$numberLong", std::to_string(ms)));
    }
    case Type::Null: return nullptr;
    case Type::Regex: {
        const auto* r = v.get_if<Regex>();
        ordered_json inner = ordered_json::object();
        inner["pattern"] = r->pattern;
        inner["options"] = r->options;
        return wrap("$regularExpression", std::move(inner));
    }
    case Type::Int32: return v.as_int32();
    case Type::Int64: return v.as_int64();
    case Type::Timestamp: {
        const auto* t = v.get_if<Timestamp>();
        ordered_json inner = ordered_json::object();
        inner["t"] = t->seconds;
        inner["i"] = t->increment;
        return wrap("$timestamp", std::move(inner));
    }
    case Type::Decimal128: return wrap("$numberDecimal", v.get_if<Decimal128>()->to_string());
    case Type::Undefined: return wrap("$undefined", true);
    case Type::DbPointer: {
        const auto* p = v.get_if<DbPointer>();
        ordered_json inner = ordered_json::object();
        inner["$ref"] = p->collection;
        inner["$id"] = wrap("$oid", p->id.to_hex());
        return wrap("$dbPointer", std::move(inner));
    }
    case Type::JavaScript: return wrap("$code", v.get_if<JavaScript>()->code);
    case Type::Symbol: return wrap("$symbol", v.get_if<Symbol>()->text);
    case Type::JavaScriptWithScope: {
        const auto* j = v.get_if<JavaScriptWithScope>();
        ordered_json o = wrap("$code", j->code);
        // ordered_json keeps insertion order, so "$scope" follows "$code".
        o["$scope"] = to_json(j->scope);
        return o;
    }
    case Type::MinKey: return wrap("$minKey", 1);
    case Type::MaxKey: return wrap("$maxKey", 1);
    // Callers handle containers before coming here; listing them keeps the switch complete, and
    // null is only the fallback.
    case Type::Document:
    case Type::Array: break;
    }
    return nullptr;
}

// Indent -1 keeps the output on one line, and non-ASCII text stays as UTF-8. Invalid UTF-8 is
// replaced rather than thrown on, so logging a damaged string cannot fail.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

void write(std::string& out, const Value& v);

void write_document(std::string& out, const Document& d) {
    out += '{';
    bool first = true;
    for (const auto& e : d) {
        if (!first) out += ", ";
        first = false;
        // Going through the JSON library quotes and escapes the key.
        out += dump(ordered_json(e.key));
        out += ": ";
        write(out, e.value);
    }
    out += '}';
}

void write(std::string& out, const Value& v) {
    if (v.is_document()) return write_document(out, v.as_document());
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            write(out, item);
        }
        out += ']';
        return;
    }
    out += dump(scalar_json(v));
}

} // namespace

ordered_json to_json(const Document& doc) {
    ordered_json o = ordered_json::object();
    // Assigning by key means the elements a:1, b:2, a:3 give {"a":3,"b":2}: the last value in the
    // first position.
    for (const auto& e : doc) o[e.key] = to_json(e.value);
    return o;
}

ordered_json to_json(const Value& value) {
    if (value.is_document()) return to_json(value.as_document());
    if (value.is_array()) {
        ordered_json a = ordered_json::array();
        for (const auto& item : value.as_array()) a.push_back(to_json(item));
        return a;
    }
    return scalar_json(value);
}

std::string to_json_string(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

std::string to_json_string(const Document& doc) {
    std::string out;
    write_document(out, doc);
    return out;
}

} // namespace veldana::bson
