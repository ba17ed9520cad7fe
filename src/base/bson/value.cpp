/*
 * Implements the parts of the in-memory BSON types that need complete types or libbson. Document
 * and Array are thin layers over a std::vector, and Value is a variant that can hold either, so
 * trees nest by value and copying a Value copies what lies below it. Key lookups scan elements_
 * from the front without an index, and get returns pointers into that vector, which last only
 * until it is next grown, shifted or replaced.
 */
#include "bson/value.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <chrono>

namespace veldana::bson {

// Without a default case, the compiler can warn when a new enumerator has no name here. The final
// return serves codes outside the enum, such as 0x14 cast to Type.
std::string_view type_name(Type t) {
    switch (t) {
    case Type::Double: return "double";
    case Type::String: return "string";
    case Type::Document: return "object";
    case Type::Array: return "array";
    case Type::Binary: return "binData";
    case Type::ObjectId: return "objectId";
    case Type::Bool: return "bool";
    case Type::DateTime: return "date";
    case Type::Null: return "null";
    case Type::Regex: return "regex";
    case Type::Int32: return "int";
    case Type::Timestamp: return "timestamp";
    case Type::Int64: return "long";
    case Type::Decimal128: return "decimal";
    case Type::Undefined: return "undefined";
    case Type::DbPointer: return "dbPointer";
    case Type::JavaScript: return "javascript";
    case Type::Symbol: return "symbol";
    case Type::JavaScriptWithScope: return "javascriptWithScope";
    case Type::MinKey: return "minKey";
    case Type::MaxKey: return "maxKey";
    }
    return "unknown";
}

DateTime DateTime::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return DateTime{std::chrono::duration_cast<std::chrono::milliseconds>(since).count()};
}

std::string Decimal128::to_string() const {
    bson_decimal128_t d;
    // Assigned by name because the order of the two halves in libbson's struct depends on the
    // platform's byte order.
    d.high = high;
    d.low = low;
    char buf[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&d, buf);
    return buf;
}

// ---- Document

Document::Document() = default;
Document::Document(std::initializer_list<Element> elements) : elements_(elements) {}
Document::Document(const Document&) = default;
// The noexcept matters: a growing std::vector of values moves its elements only when moving cannot
// throw, and would otherwise copy whole nested documents.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document&) = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Value* Document::get(std::string_view key) const {
    for (const auto& e : elements_)
        if (e.key == key) return &e.value;
    return nullptr;
}

Value* Document::get(std::string_view key) {
    for (auto& e : elements_)
        if (e.key == key) return &e.value;
    return nullptr;
}

std::size_t Document::count(std::string_view key) const {
    return static_cast<std::size_t>(
        std::count_if(elements_.begin(), elements_.end(), [&](const Element& e) { return e.key == key; }));
}

void Document::reserve(std::size_t n) { elements_.reserve(n); }

Document& Document::append(std::string key, Value value) {
    elements_.push_back(Element{std::move(key), std::move(value)});
    return *this;
}

// A replaced value keeps its place, and later duplicates stay: setting a to 9 in {a:1, b:2, a:3}
// gives {a:9, b:2, a:3}.
Document& Document::set(std::string_view key, Value value) {
    if (Value* v = get(key))
        *v = std::move(value);
    else
        elements_.push_back(Element{std::string(key), std::move(value)});
    return *this;
}

bool Document::erase(std::string_view key) {
    auto it = std::remove_if(elements_.begin(), elements_.end(), [&](const Element& e) { return e.key == key; });
    // Must be read before the erase below, which shortens the vector and invalidates the iterator.
    bool found = it != elements_.end();
    elements_.erase(it, elements_.end());
    return found;
}

void Document::prepend(std::string key, Value value) {
    elements_.insert(elements_.begin(), Element{std::move(key), std::move(value)});
}

// Order counts: {a:1, b:2} and {b:2, a:1} are unequal.
bool Document::operator==(const Document& other) const { return elements_ == other.elements_; }

// ---- Array

Array::Array() = default;
Array::Array(std::initializer_list<Value> values) : values_(values) {}
Array::Array(std::vector<Value> values) : values_(std::move(values)) {}
Array::Array(const Array&) = default;
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(const Array&) = default;
Array& Array::operator=(Array&&) noexcept = default;
Array::~Array() = default;

void Array::reserve(std::size_t n) { values_.reserve(n); }

Array& Array::push_back(Value v) {
    values_.push_back(std::move(v));
    return *this;
}

// Returns the position after the removed value; a removal loop must go on from there, since older
// iterators from that point onwards are invalid.
Array::iterator Array::erase(const_iterator it) { return values_.erase(it); }

bool Array::operator==(const Array& other) const { return values_ == other.values_; }

// ---- Value

Type Value::type() const {
    // Follows the order of Value::Storage, not that of the enum: Int64 precedes Timestamp here.
    static constexpr Type by_index[] = {Type::Double,
                                        Type::String,
                                        Type::Document,
                                        Type::Array,
                                        Type::Binary,
                                        Type::ObjectId,
                                        Type::Bool,
                                        Type::DateTime,
                                        Type::Null,
                                        Type::Regex,
                                        Type::Int32,
                                        Type::Int64,
                                        Type::Timestamp,
                                        Type::Decimal128,
                                        Type::Undefined,
                                        Type::DbPointer,
                                        Type::JavaScript,
                                        Type::Symbol,
                                        Type::JavaScriptWithScope,
                                        Type::MinKey,
                                        Type::MaxKey};
    // Catches a missing or extra row but not two swapped ones, so a new alternative must take the
    // same position in both lists.
    static_assert(std::size(by_index) == std::variant_size_v<Storage>);
    return by_index[v_.index()];
}

// Int64 values beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Since 0 also
// stands for a non-number, a caller that must tell the two apart has to check is_number first.
double Value::number_as_double() const {
    if (auto d = get_if<double>()) return *d;
    if (auto i = get_if<std::int32_t>()) return *i;
    if (auto l = get_if<std::int64_t>()) return static_cast<double>(*l);
    return 0.0;
}

} // namespace veldana::bson
