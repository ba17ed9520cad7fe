/*
 * Builds descriptions of JSON answers as trees of shared, constant nodes and compares a value with
 * such a tree. The builders nest, a node holding either its element shape or its field list, so a
 * whole answer can be declared in one expression. shape_mismatch starts at the root with the path
 * "$", and at and object_at call each other down the tree, lengthening the path as they go. The
 * first departure ends the walk and is the one reported.
 */
#include "commands/answer_shape.hpp"

namespace veldana::commands {

namespace shape {
namespace {
ShapeRef of(ShapeKind kind, ShapeRef item = nullptr) {
    auto s = std::make_shared<Shape>();
    s->kind = kind;
    s->item = std::move(item);
    return s;
}
} // namespace

ShapeRef unknown() { return of(ShapeKind::Unknown); }
ShapeRef null() { return of(ShapeKind::Null); }
ShapeRef text() { return of(ShapeKind::Text); }
ShapeRef number() { return of(ShapeKind::Number); }
ShapeRef flag() { return of(ShapeKind::Flag); }
ShapeRef array(ShapeRef item) { return of(ShapeKind::Array, std::move(item)); }
ShapeRef nullable(ShapeRef item) { return of(ShapeKind::Nullable, std::move(item)); }
ShapeRef map(ShapeRef item) { return of(ShapeKind::Map, std::move(item)); }

ShapeRef object(std::vector<Field> fields) {
    auto s = std::make_shared<Shape>();
    s->kind = ShapeKind::Object;
    s->fields = std::move(fields);
    return s;
}

ShapeRef open_object(std::vector<Field> fields) {
    // Copies the node that object built, because a ShapeRef points to a constant Shape and cannot
    // be marked open afterwards.
    auto s = std::make_shared<Shape>(*object(std::move(fields)));
    s->open = true;
    return s;
}

std::vector<Field> all(std::initializer_list<std::string_view> keys, const ShapeRef& s) {
    std::vector<Field> out;
    for (std::string_view k : keys) out.push_back(Field{k, s});
    return out;
}

ShapeRef named(std::string_view name, ShapeRef s) {
    // Names a copy, so the shape passed in keeps its own name and can go on being shared. The copy
    // is shallow: child shapes are the same nodes. s must not be null.
    auto out = std::make_shared<Shape>(*s);
    out->name = name;
    return out;
}

Field opt(std::string_view key, ShapeRef s) { return Field{key, std::move(s), true}; }
} // namespace shape

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> at(const Json& value, const Shape& s, const std::string& path);

std::optional<std::string> expected(const std::string& path, std::string_view what, const Json& value) {
    // Only the first 80 bytes of the value's text are kept, so a large answer still gives a short
    // message.
    return path + ": expected " + std::string(what) + ", got " + value.dump().substr(0, 80);
}

std::optional<std::string> object_at(const Json& value, const Shape& s, const std::string& path) {
    if (!value.is_object()) return expected(path, "an object", value);
    // Declared fields are checked first, in their declared order, so a missing or wrong field is
    // reported before an undeclared one.
    for (const Field& f : s.fields) {
        const std::string inner = path + "." + std::string(f.key);
        auto it = value.find(std::string(f.key));
        if (it == value.end()) {
            // Optional excuses absence only: a field present as null is still checked and needs a
            // nullable shape to pass.
            if (f.optional) continue;
            return inner + ": missing";
        }
        if (auto e = at(*it, *f.shape, inner)) return e;
    }
    if (s.open) return std::nullopt;
    for (const auto& [key, member] : value.items()) {
        bool declared = false;
        for (const Field& f : s.fields) declared = declared || f.key == key;
        if (!declared) return path + "." + key + ": not declared";
    }
    return std::nullopt;
}

std::optional<std::string> at(const Json& value, const Shape& s, const std::string& path) {
    switch (s.kind) {
    case ShapeKind::Unknown: return std::nullopt;
    case ShapeKind::Null: return value.is_null() ? std::nullopt : expected(path, "null", value);
    case ShapeKind::Text: return value.is_string() ? std::nullopt : expected(path, "a string", value);
    case ShapeKind::Number: return value.is_number() ? std::nullopt : expected(path, "a number", value);
    case ShapeKind::Flag: return value.is_boolean() ? std::nullopt : expected(path, "a boolean", value);
    // Nullable adds no level of its own, so the inner shape is checked under the same path.
    case ShapeKind::Nullable: return value.is_null() ? std::nullopt : at(value, *s.item, path);
    case ShapeKind::Array:
        if (!value.is_array()) return expected(path, "an array", value);
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A number 5 as the second element of a text array at "$.tags" is reported as
            // "$.tags[1]: expected a string, got 5".
            if (auto e = at(value[i], *s.item, path + "[" + std::to_string(i) + "]")) return e;
        }
        return std::nullopt;
    case ShapeKind::Map:
        if (!value.is_object()) return expected(path, "an object", value);
        for (const auto& [key, member] : value.items()) {
            if (auto e = at(member, *s.item, path + "." + key)) return e;
        }
        return std::nullopt;
    case ShapeKind::Object: return object_at(value, s, path);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> shape_mismatch(const Json& value, const Shape& s) { return at(value, s, "$"); }

} // namespace veldana::commands
