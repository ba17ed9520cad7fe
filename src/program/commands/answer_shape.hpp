#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The declared shape of a command's answer, beside its arguments in the command table: the page's
// answer types are written from it (tools/command_contract), and the contract suite checks every
// answer the real commands give against it, so an answer that changes without its shape fails.
namespace veldana::commands {

enum class ShapeKind {
    Unknown, // any JSON value; the page reads it itself
    Null,
    Text,
    Number, // any JSON number
    Flag,
    Array,    // of `item`
    Object,   // `fields`; others only when `open`
    Nullable, // `item` or null
    Map,      // an object of any keys whose values are `item`
};

struct Shape;
using ShapeRef = std::shared_ptr<const Shape>;

struct Field {
    std::string_view key;
    ShapeRef shape;
    bool optional = false; // may be absent
};

struct Shape {
    ShapeKind kind = ShapeKind::Unknown;
    // The page's name for the type; written once, then named where it recurs. Empty: written inline.
    std::string_view name;
    std::vector<Field> fields;
    ShapeRef item;
    bool open = false;
};

namespace shape {
ShapeRef unknown();
ShapeRef null();
ShapeRef text();
ShapeRef number();
ShapeRef flag();
ShapeRef array(ShapeRef item);
ShapeRef nullable(ShapeRef item);
ShapeRef map(ShapeRef item);
ShapeRef object(std::vector<Field> fields);
// An object that may carry members beyond `fields`.
ShapeRef open_object(std::vector<Field> fields);
// The members `keys`, each of shape `s`.
std::vector<Field> all(std::initializer_list<std::string_view> keys, const ShapeRef& s);
ShapeRef named(std::string_view name, ShapeRef s);
Field opt(std::string_view key, ShapeRef s);
} // namespace shape

// Where `value` first departs from `s`, as "$.path: expected …"; nothing when it matches.
std::optional<std::string> shape_mismatch(const nlohmann::ordered_json& value, const Shape& s);

} // namespace veldana::commands
