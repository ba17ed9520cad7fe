/*
 * Turns BSON values into byte strings for sorted index tables: a rank byte first, then a payload
 * laid out for the type. append_key recurses into arrays, documents and scopes, writing to the
 * same output string. Each encoding marks its own end, by fixed width, length prefix or
 * terminator, so the keys of several fields can be joined without separators. prefix_successor
 * gives the exclusive upper end of a scan over one prefix. Keys written under one byte layout
 * cannot be compared with keys of another.
 */
#include "db/store/index_key.hpp"

#include "db/store/compare.hpp"

#include <cmath>
#include <cstring>

namespace veldana::db::store {

using bson::Type;
using bson::Value;

namespace {

// Most significant byte first, so that comparing bytes gives the same order as comparing the
// unsigned numbers.
void put_u64(std::string& out, std::uint64_t x) {
    for (int i = 7; i >= 0; --i) out += static_cast<char>((x >> (8 * i)) & 0xFF);
}

void put_u32(std::string& out, std::uint32_t x) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((x >> (8 * i)) & 0xFF);
}

// Strings: 0x00 escaped as 0x00 0xFF, ended by 0x00 0x00, so prefixes sort first.
void put_string(std::string& out, const std::string& s) {
    for (char c : s) {
        out += c;
        if (c == '\0') out += '\xFF';
    }
    out += '\0';
    out += '\0';
}

void put_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += '\0'; // NaN before every number
        return;
    }
    if (d == 0) d = 0; // -0 equals 0
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // Negative numbers have all bits inverted, so a larger magnitude sorts lower; the others get
    // the top bit set and sort above them. -2.0 starts with 3F FF, -1.0 with 40 0F and 1.0 with BF
    // F0.
    bits = (bits & 0x8000000000000000ULL) ? ~bits : bits | 0x8000000000000000ULL;
    out += '\1';
    put_u64(out, bits);
}

} // namespace

char rank_byte(int rank) { return static_cast<char>(0x10 + rank); }

void append_key(std::string& out, const Value* v) {
    if (!v || v->is_null()) {
        out += rank_byte(null_rank);
        return;
    }
    out += rank_byte(canonical_rank(*v));
    switch (v->type()) {
    case Type::Null:
    case Type::Undefined:
    case Type::MinKey:
    case Type::MaxKey: break;
    case Type::Symbol: put_string(out, v->get_if<bson::Symbol>()->text); break;
    case Type::JavaScript: put_string(out, v->get_if<bson::JavaScript>()->code); break;
    case Type::JavaScriptWithScope: {
        const auto* j = v->get_if<bson::JavaScriptWithScope>();
        put_string(out, j->code);
        const Value scope(j->scope);
        append_key(out, &scope);
        break;
    }
    case Type::DbPointer: {
        const auto* p = v->get_if<bson::DbPointer>();
        put_u32(out, static_cast<std::uint32_t>(p->collection.size()));
        put_string(out, p->collection);
        out.append(reinterpret_cast<const char*>(p->id.bytes().data()), 12);
        break;
    }
    case Type::Double: put_double(out, v->as_double()); break;
    case Type::Int32: put_double(out, v->as_int32()); break;
    // Rounds beyond 2^53: 9007199254740993 gets the key of 9007199254740992. Rounding may merge
    // neighbours but does not swap their order.
    case Type::Int64: put_double(out, static_cast<double>(v->as_int64())); break;
    case Type::Decimal128: put_double(out, static_cast<double>(numeric_value(*v))); break;
    case Type::String: put_string(out, v->as_string()); break;
    case Type::Document:
        for (const auto& e : v->as_document()) {
            // The value's rank goes ahead of the name, so documents sort field by field on type,
            // then name, then value.
            out += rank_byte(canonical_rank(e.value));
            put_string(out, e.key);
            append_key(out, &e.value);
        }
        out += '\0';
        break;
    case Type::Array:
        for (const auto& el : v->as_array()) append_key(out, &el);
        // Sorts below the rank byte of a further element, so [1] comes before [1, 2].
        out += '\0';
        break;
    case Type::Binary: {
        const auto* b = v->get_if<bson::Binary>();
        put_u32(out, static_cast<std::uint32_t>(b->bytes.size()));
        out += static_cast<char>(b->subtype);
        out.append(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
        break;
    }
    case Type::ObjectId: out.append(reinterpret_cast<const char*>(v->as_object_id().bytes().data()), 12); break;
    case Type::Bool: out += v->as_bool() ? '\1' : '\0'; break;
    case Type::DateTime:
        // Flipping the sign bit puts times before the epoch first: -1 becomes 7F FF and so on, 0
        // becomes 80 00 and so on.
        put_u64(out, static_cast<std::uint64_t>(v->as_datetime().millis) ^ 0x8000000000000000ULL);
        break;
    case Type::Timestamp: {
        const auto* t = v->get_if<bson::Timestamp>();
        put_u32(out, t->seconds);
        put_u32(out, t->increment);
        break;
    }
    case Type::Regex: {
        const auto* r = v->get_if<bson::Regex>();
        put_string(out, r->pattern);
        put_string(out, r->options);
        break;
    }
    }
}

// Drops trailing 0xFF bytes, which cannot grow, and raises the byte before them: 61 FF becomes 62.
std::string prefix_successor(std::string prefix) {
    while (!prefix.empty()) {
        unsigned char last = static_cast<unsigned char>(prefix.back());
        if (last != 0xFF) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    // The prefix was empty or all 0xFF. Seventeen 0xFF bytes stand above every key that starts
    // with a lower byte.
    return std::string(1, '\xFF') + std::string(16, '\xFF');
}

} // namespace veldana::db::store
