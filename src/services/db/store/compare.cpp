/*
 * Puts any two BSON values in one total order, so that sorting and equality agree across types.
 * compare_values first compares canonical ranks, and only values of equal rank reach a comparison
 * of their contents. Documents, arrays and code scopes recurse through compare_values and
 * compare_documents until a first difference decides. The functions keep no state, and the content
 * comparisons rely on the rank check having run before them.
 */
#include "db/store/compare.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace veldana::db::store {

using bson::Type;
using bson::Value;

int canonical_rank(const Value& v) {
    switch (v.type()) {
    case Type::MinKey: return min_key_rank;
    case Type::Null:
    case Type::Undefined: return null_rank;
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal128: return 2;
    case Type::String:
    case Type::Symbol: return 3;
    case Type::Document: return 4;
    case Type::Array: return 5;
    case Type::Binary: return 6;
    case Type::ObjectId: return 7;
    case Type::Bool: return 8;
    case Type::DateTime: return 9;
    case Type::Timestamp: return 10;
    case Type::Regex: return 11;
    case Type::DbPointer: return 12;
    case Type::JavaScript: return 13;
    case Type::JavaScriptWithScope: return 14;
    case Type::MaxKey: return max_key_rank;
    }
    // Reached only by a type that no case names, which then sorts level with max key.
    return max_key_rank;
}

// Anything that is not a number gives 0, so a caller has to check the type or rank first to tell
// it from a real zero.
long double numeric_value(const Value& v) {
    switch (v.type()) {
    case Type::Double: return v.as_double();
    case Type::Int32: return v.as_int32();
    case Type::Int64: return static_cast<long double>(v.as_int64());
    case Type::Decimal128: return std::strtold(v.get_if<bson::Decimal128>()->to_string().c_str(), nullptr);
    default: return 0;
    }
}

namespace {

// Needs only operator< of the type, and gives exactly -1, 0 or 1, which lets callers test the
// result as a condition and return it as it is.
template <typename T>
int three_way(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Two integers compare as int64, without passing through floating point. Any other pair goes
// through long double, so int32 3 against double 3.5 gives -1 and against double 3.0 gives 0.
int compare_numbers(const Value& a, const Value& b) {
    if (a.is<std::int32_t>() || a.is<std::int64_t>()) {
        if (b.is<std::int32_t>() || b.is<std::int64_t>()) {
            std::int64_t x = a.is<std::int32_t>() ? a.as_int32() : a.as_int64();
            std::int64_t y = b.is<std::int32_t>() ? b.as_int32() : b.as_int64();
            return three_way(x, y);
        }
    }
    long double x = numeric_value(a);
    long double y = numeric_value(b);
    // NaN equals NaN and sorts before every other number.
    bool xn = std::isnan(x), yn = std::isnan(y);
    // Without this branch three_way would call NaN equal to every number, since both of its tests
    // are false for NaN. Here NaN against 5 gives -1, and 5 against NaN gives 1.
    if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
    return three_way(x, y);
}

// A string that is a prefix of the other sorts first: "ab" comes before "abc". No locale or case
// folding takes part.
int compare_bytes(const std::string& a, const std::string& b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Strings and symbols compare as one type.
const std::string& text_of(const Value& v) {
    if (const auto* s = v.get_if<bson::Symbol>()) return s->text;
    return v.as_string();
}

} // namespace

int compare_documents(const bson::Document& a, const bson::Document& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.at(i);
        const auto& y = b.at(i);
        // The type of the value counts before the field name: {a: "x"} against {b: 1} gives 1,
        // because a string ranks 3 and a number 2, although "a" sorts before "b".
        if (int c = three_way(canonical_rank(x.value), canonical_rank(y.value))) return c;
        if (int c = compare_bytes(x.key, y.key)) return c;
        if (int c = compare_values(x.value, y.value)) return c;
    }
    // All shared positions are equal here, so the document with fewer fields comes first. Fields
    // are matched by position, which makes {a: 1, b: 2} and {b: 2, a: 1} different.
    return three_way(a.size(), b.size());
}

int compare_values(const Value& a, const Value& b) {
    int ra = canonical_rank(a), rb = canonical_rank(b);
    // Past this line both values belong to one rank, so switching on the type of a alone is
    // enough, and each case may read b as the same kind.
    if (ra != rb) return three_way(ra, rb);
    switch (a.type()) {
    case Type::Null:
    case Type::Undefined:
    case Type::MinKey:
    case Type::MaxKey: return 0;
    case Type::Double:
    case Type::Int32:
    case Type::Int64:
    case Type::Decimal128: return compare_numbers(a, b);
    case Type::String:
    case Type::Symbol: return compare_bytes(text_of(a), text_of(b));
    case Type::Document: return compare_documents(a.as_document(), b.as_document());
    case Type::Array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        // The first differing element decides before length does: [1, 9] comes before [2], while
        // [1] comes before [1, 0].
        std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (int c = three_way(canonical_rank(x[i]), canonical_rank(y[i]))) return c;
            if (int c = compare_values(x[i], y[i])) return c;
        }
        return three_way(x.size(), y.size());
    }
    case Type::Binary: {
        const auto* x = a.get_if<bson::Binary>();
        const auto* y = b.get_if<bson::Binary>();
        // Length comes first, then subtype, then content, so a two-byte value sorts after every
        // one-byte value. The equal lengths also let memcmp read both buffers to the same size.
        if (int c = three_way(x->bytes.size(), y->bytes.size())) return c;
        if (int c = three_way(x->subtype, y->subtype)) return c;
        // An empty buffer may have a null data pointer, which memcmp must not be given even for a
        // length of 0.
        if (x->bytes.empty()) return 0;
        int c = std::memcmp(x->bytes.data(), y->bytes.data(), x->bytes.size());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::ObjectId: return three_way(a.as_object_id(), b.as_object_id());
    case Type::Bool: return three_way(a.as_bool(), b.as_bool());
    case Type::DateTime: return three_way(a.as_datetime().millis, b.as_datetime().millis);
    case Type::Timestamp: {
        const auto* x = a.get_if<bson::Timestamp>();
        const auto* y = b.get_if<bson::Timestamp>();
        if (int c = three_way(x->seconds, y->seconds)) return c;
        return three_way(x->increment, y->increment);
    }
    case Type::Regex: {
        const auto* x = a.get_if<bson::Regex>();
        const auto* y = b.get_if<bson::Regex>();
        if (int c = compare_bytes(x->pattern, y->pattern)) return c;
        return compare_bytes(x->options, y->options);
    }
    case Type::DbPointer: {
        const auto* x = a.get_if<bson::DbPointer>();
        const auto* y = b.get_if<bson::DbPointer>();
        // The length of the collection name outranks its text: "zz" comes before "aaa".
        if (int c = three_way(x->collection.size(), y->collection.size())) return c;
        if (int c = compare_bytes(x->collection, y->collection)) return c;
        return three_way(x->id, y->id);
    }
    case Type::JavaScript: return compare_bytes(a.get_if<bson::JavaScript>()->code, b.get_if<bson::JavaScript>()->code);
    case Type::JavaScriptWithScope: {
        const auto* x = a.get_if<bson::JavaScriptWithScope>();
        const auto* y = b.get_if<bson::JavaScriptWithScope>();
        if (int c = compare_bytes(x->code, y->code)) return c;
        return compare_documents(x->scope, y->scope);
    }
    }
    return 0;
}

} // namespace veldana::db::store
