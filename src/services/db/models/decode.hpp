#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one scheme by which every stored record is read back from BSON, and the
// decoder's error texts. A reading failure is AppError::BsonDeserialize whose
// text is exactly the decoder's message, so that callers can show or wrap it.
namespace veldana::db::models {

// A reading failure carrying `message` as its text.
AppError decode_error(std::string message);

// The decoder's standard failures.
AppError duplicate_field(std::string_view key);
AppError missing_field(std::string_view key);
AppError invalid_type(const bson::Value& found, std::string_view expected);
AppError invalid_value(std::string_view found, std::string_view expected);
AppError invalid_length(std::size_t length, std::string_view expected);

// How the decoder names a value inside "invalid type: {}, expected {}":
// boolean `true`, integer `7`, floating point `1.5`, string "a", unit value,
// byte array, sequence, map.
std::string unexpected(const bson::Value& value);
std::string unexpected_integer(std::int64_t value);
std::string unexpected_string(std::string_view text);

// The diagnostic form of a value: the element type's name and then the value,
// Double(2.0), String("a"), Array([Int32(1)]), Null, Timestamp { time: 1, increment: 2 }.
std::string debug_value(const bson::Value& value);
// The shortest decimal that reads back as `d`; a whole number keeps ".0".
std::string format_double(double d);

// What a record reader sees in a value. Values of the rarer types reach it as
// small extended-JSON documents whose keys all begin with "$", so they act as
// maps in which no field is present.
enum class Shape { Map, Sequence, Plain };
Shape shape_of(const bson::Value& value);

// Field value rules shared by the records.
Result<bson::ObjectId> read_object_id(const bson::Value& value);
Result<std::string> read_string(const bson::Value& value);
Result<bool> read_bool(const bson::Value& value);
Result<std::int32_t> read_i32(const bson::Value& value);
// The number rule of 32-bit floats: a Double rounds to the nearest float
// (overflowing to infinity), an integer converts to the nearest float.
Result<float> read_f32(const bson::Value& value);
Result<double> read_f64(const bson::Value& value);
Result<std::vector<bson::ObjectId>> read_object_id_list(const bson::Value& value);
Result<std::vector<std::string>> read_string_list(const bson::Value& value);

// Stores a reader's value in `field`, or passes its failure on.
template <typename T, typename R>
Status assign_result(T& field, R&& result) {
    if (!result) return std::move(result).error();
    field = std::move(result).value();
    return {};
}

// Runs `read` unless the value is Null, which leaves `out` absent.
template <typename T, typename F>
Status read_nullable(const bson::Value& value, std::optional<T>& out, F&& read) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    auto r = read(value);
    if (!r) return std::move(r).error();
    out = std::move(r).value();
    return {};
}

// The layout of one record for the reading scheme.
struct RecordLayout {
    // The record's name as it appears in errors: "struct Event".
    std::string_view name;
    // "struct Event with 24 elements".
    std::string_view positional_name;
    // Field keys in declaration order.
    std::span<const std::string_view> keys;
    // Fields (bit i for field i) that a keyed document must hold, tested in
    // declaration order after the last key.
    std::uint32_t required_keys = 0;
    // Positions (bit i for element i) before which a positional form must not end.
    std::uint32_t required_positions = 0;
};

constexpr std::uint32_t field_bits(std::initializer_list<std::size_t> indexes) {
    std::uint32_t bits = 0;
    for (std::size_t i : indexes) bits |= std::uint32_t{1} << i;
    return bits;
}

// The keyed form's bookkeeping over one record's elements as they come: exact
// keys, unknown keys skipped, a repeated field refused (also after a Null), and
// the required fields tested in declaration order after the last key.
class KeyedFields {
public:
    explicit KeyedFields(const RecordLayout& layout) : layout_(layout) {}

    // The field `key` names, or keys.size() for an unknown key (`error` stays
    // empty); a repeated field sets `error`.
    std::size_t field(std::string_view key, Status& error) {
        // Records are mostly stored in their fields' order: the search for a
        // key starts after the one before (a gallery reads every photo).
        const std::size_t n = layout_.keys.size();
        std::size_t index = next_, tried = 0;
        while (tried < n && layout_.keys[index] != key) {
            index = index + 1 == n ? 0 : index + 1;
            ++tried;
        }
        if (tried == n) return n;
        next_ = index + 1 == n ? 0 : index + 1;
        const std::uint32_t bit = std::uint32_t{1} << index;
        if (seen_ & bit) error = duplicate_field(layout_.keys[index]);
        seen_ |= bit;
        return index;
    }

    // After the last key: the first required field not seen, in declaration order.
    Status finish() const {
        const std::uint32_t missing = layout_.required_keys & ~seen_;
        for (std::size_t index = 0; index < layout_.keys.size(); ++index) {
            if (missing >> index & 1) return missing_field(layout_.keys[index]);
        }
        return {};
    }

private:
    const RecordLayout& layout_;
    std::uint32_t seen_ = 0;
    std::size_t next_ = 0;
};

// The keyed form of the record scheme over a document. `doc` may be null for
// a value that presents no field at all. `read_field(index, value)` reads one
// present field into the record under construction; the first failure ends the read.
template <typename ReadField>
Status read_keyed(const bson::Document* doc, const RecordLayout& layout, ReadField&& read_field) {
    KeyedFields fields(layout);
    if (doc != nullptr) {
        for (const auto& element : *doc) {
            Status error;
            const std::size_t index = fields.field(element.key, error);
            if (!error) return error;
            if (index == layout.keys.size()) continue;
            Status s = read_field(index, element.value);
            if (!s) return s;
        }
    }
    return fields.finish();
}

// The positional form: elements in declaration order, those after the last
// field unread; an array that ends before a required position fails with it.
template <typename ReadField>
Status read_positional(const bson::Array& array, const RecordLayout& layout, ReadField&& read_field) {
    const std::size_t n = std::min(array.size(), layout.keys.size());
    for (std::size_t index = 0; index < n; ++index) {
        Status s = read_field(index, array[index]);
        if (!s) return s;
    }
    for (std::size_t position = array.size(); position < layout.keys.size(); ++position) {
        if (layout.required_positions >> position & 1) return invalid_length(position, layout.positional_name);
    }
    return {};
}

// Reads `value` by the record scheme: a document by key, an array by position,
// a plain value refused with "invalid type: {}, expected <record>".
template <typename ReadField>
Status read_record(const bson::Value& value, const RecordLayout& layout, ReadField&& read_field) {
    switch (shape_of(value)) {
    case Shape::Plain: return invalid_type(value, layout.name);
    case Shape::Map: return read_keyed(value.get_if<bson::Document>(), layout, read_field);
    case Shape::Sequence: return read_positional(value.as_array(), layout, read_field);
    }
    return {};
}

} // namespace veldana::db::models
