#pragma once

#include "bson/object_id.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// In-memory BSON values: what records, filters and updates are built from and
// what the document store takes and returns. Documents keep their key order and,
// when decoded, every key as stored (duplicates included) so readers can refuse them.
namespace veldana::bson {

// BSON element type codes, as on the wire.
enum class Type : std::uint8_t {
    Double = 0x01,
    String = 0x02,
    Document = 0x03,
    Array = 0x04,
    Binary = 0x05,
    ObjectId = 0x07,
    Bool = 0x08,
    DateTime = 0x09,
    Null = 0x0A,
    Regex = 0x0B,
    Int32 = 0x10,
    Timestamp = 0x11,
    Int64 = 0x12,
    Decimal128 = 0x13,
    // Deprecated or rare types: read wherever they are stored and written back as they were.
    Undefined = 0x06,
    DbPointer = 0x0C,
    JavaScript = 0x0D,
    Symbol = 0x0E,
    JavaScriptWithScope = 0x0F,
    MinKey = 0xFF,
    MaxKey = 0x7F,
};

// The name of a type as MongoDB's `$type` spells it ("double", "string", "object", …).
std::string_view type_name(Type t);

struct Null {
    bool operator==(const Null&) const = default;
};
inline constexpr Null null{};

// UTC date-time: milliseconds since the epoch.
struct DateTime {
    std::int64_t millis = 0;
    static DateTime now();
    bool operator==(const DateTime&) const = default;
};

struct Binary {
    std::uint8_t subtype = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Binary&) const = default;
};

struct Regex {
    std::string pattern;
    std::string options;
    bool operator==(const Regex&) const = default;
};

struct Timestamp {
    std::uint32_t seconds = 0;
    std::uint32_t increment = 0;
    bool operator==(const Timestamp&) const = default;
};

// IEEE 754-2008 decimal128, kept as its two 64-bit halves. Read-only: it is
// decoded and passed through, never computed with.
struct Decimal128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::string to_string() const;
    bool operator==(const Decimal128&) const = default;
};

struct Undefined {
    bool operator==(const Undefined&) const = default;
};

struct MinKey {
    bool operator==(const MinKey&) const = default;
};

struct MaxKey {
    bool operator==(const MaxKey&) const = default;
};

struct Symbol {
    std::string text;
    bool operator==(const Symbol&) const = default;
};

struct JavaScript {
    std::string code;
    bool operator==(const JavaScript&) const = default;
};

// A reference to a document of another collection, in its deprecated BSON form.
struct DbPointer {
    std::string collection;
    ObjectId id;
    bool operator==(const DbPointer&) const = default;
};

class Value;
struct Element;

// An ordered sequence of key/value elements.
class Document {
public:
    using iterator = std::vector<Element>::iterator;
    using const_iterator = std::vector<Element>::const_iterator;

    Document();
    Document(std::initializer_list<Element> elements);
    Document(const Document&);
    Document(Document&&) noexcept;
    Document& operator=(const Document&);
    Document& operator=(Document&&) noexcept;
    ~Document();

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const Element& at(std::size_t index) const;
    Element& at(std::size_t index);

    // The first value stored under `key`, or nullptr.
    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    bool contains(std::string_view key) const;
    // How many elements carry `key` (more than 1 only in decoded documents).
    std::size_t count(std::string_view key) const;

    // Room for n elements in all, so that appending them allocates once.
    void reserve(std::size_t n);
    // Appends without looking for an existing key.
    Document& append(std::string key, Value value);
    // Replaces the first value under `key`, or appends it.
    Document& set(std::string_view key, Value value);
    // Removes every element under `key`; returns whether one was there.
    bool erase(std::string_view key);
    // Removes, in place and in one pass, the elements `drop` answers true for
    // (it may change the ones it keeps); how many it removed.
    template <typename Pred>
    std::size_t erase_if(Pred drop);
    // Puts an element first (the place of a generated `_id`).
    void prepend(std::string key, Value value);

    bool operator==(const Document& other) const;

    const std::vector<Element>& elements() const { return elements_; }

private:
    std::vector<Element> elements_;
};

class Array {
public:
    using iterator = std::vector<Value>::iterator;
    using const_iterator = std::vector<Value>::const_iterator;

    Array();
    Array(std::initializer_list<Value> values);
    explicit Array(std::vector<Value> values);
    Array(const Array&);
    Array(Array&&) noexcept;
    Array& operator=(const Array&);
    Array& operator=(Array&&) noexcept;
    ~Array();

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const Value& operator[](std::size_t i) const;
    Value& operator[](std::size_t i);
    Array& push_back(Value v);
    void reserve(std::size_t n);
    iterator erase(const_iterator it);
    bool operator==(const Array& other) const;
    const std::vector<Value>& values() const { return values_; }
    std::vector<Value>& values() { return values_; }

private:
    std::vector<Value> values_;
};

struct JavaScriptWithScope {
    std::string code;
    Document scope;
    bool operator==(const JavaScriptWithScope&) const = default;
};

class Value {
public:
    // Alternatives in the order of this variant; `type()` maps them to BSON codes.
    using Storage = std::variant<double, std::string, Document, Array, Binary, ObjectId, bool, DateTime, Null, Regex,
                                 std::int32_t, std::int64_t, Timestamp, Decimal128, Undefined, DbPointer, JavaScript,
                                 Symbol, JavaScriptWithScope, MinKey, MaxKey>;

    Value() : v_(Null{}) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(std::int32_t i) : v_(i) {}
    Value(std::int64_t i) : v_(i) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(bool b) : v_(b) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Document d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Binary b) : v_(std::move(b)) {}
    Value(ObjectId o) : v_(o) {}
    Value(DateTime t) : v_(t) {}
    Value(Null n) : v_(n) {}
    Value(std::nullptr_t) : v_(Null{}) {}
    Value(Regex r) : v_(std::move(r)) {}
    Value(Timestamp t) : v_(t) {}
    Value(Decimal128 d) : v_(d) {}
    Value(Undefined u) : v_(u) {}
    Value(DbPointer p) : v_(std::move(p)) {}
    Value(JavaScript j) : v_(std::move(j)) {}
    Value(Symbol s) : v_(std::move(s)) {}
    Value(JavaScriptWithScope j) : v_(std::move(j)) {}
    Value(MinKey k) : v_(k) {}
    Value(MaxKey k) : v_(k) {}

    Type type() const;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }
    template <typename T>
    T* get_if() {
        return std::get_if<T>(&v_);
    }

    bool is_null() const { return is<Null>(); }
    bool is_string() const { return is<std::string>(); }
    bool is_document() const { return is<Document>(); }
    bool is_array() const { return is<Array>(); }
    // Int32, Int64 or Double.
    bool is_number() const { return is<double>() || is<std::int32_t>() || is<std::int64_t>(); }

    // Accessors for a value known to hold the type; calling them on another type is a programmer error.
    double as_double() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Document& as_document() const { return std::get<Document>(v_); }
    Document& as_document() { return std::get<Document>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const ObjectId& as_object_id() const { return std::get<ObjectId>(v_); }
    bool as_bool() const { return std::get<bool>(v_); }
    DateTime as_datetime() const { return std::get<DateTime>(v_); }
    std::int32_t as_int32() const { return std::get<std::int32_t>(v_); }
    std::int64_t as_int64() const { return std::get<std::int64_t>(v_); }

    // A number of any of the three numeric types as a double (0 for other types).
    double number_as_double() const;

    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    // Same type and same contents (1 and 1.0 differ here).
    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    Storage v_;
};

struct Element {
    std::string key;
    Value value;
    bool operator==(const Element& other) const = default;
};

template <typename Pred>
std::size_t Document::erase_if(Pred drop) {
    return std::erase_if(elements_, drop);
}

inline std::size_t Document::size() const { return elements_.size(); }
inline bool Document::empty() const { return elements_.empty(); }
inline Document::const_iterator Document::begin() const { return elements_.begin(); }
inline Document::const_iterator Document::end() const { return elements_.end(); }
inline Document::iterator Document::begin() { return elements_.begin(); }
inline Document::iterator Document::end() { return elements_.end(); }
inline const Element& Document::at(std::size_t index) const { return elements_[index]; }
inline Element& Document::at(std::size_t index) { return elements_[index]; }
inline bool Document::contains(std::string_view key) const { return get(key) != nullptr; }

inline std::size_t Array::size() const { return values_.size(); }
inline bool Array::empty() const { return values_.empty(); }
inline Array::const_iterator Array::begin() const { return values_.begin(); }
inline Array::const_iterator Array::end() const { return values_.end(); }
inline Array::iterator Array::begin() { return values_.begin(); }
inline Array::iterator Array::end() { return values_.end(); }
inline const Value& Array::operator[](std::size_t i) const { return values_[i]; }
inline Value& Array::operator[](std::size_t i) { return values_[i]; }

} // namespace veldana::bson
