/*
 * Splits dotted paths and walks BSON documents along them in two ways. resolve follows every
 * branch through arrays and collects a value or nullptr for each, while lookup follows one branch
 * to a single value. Both return pointers into the caller's document, which must stay alive and
 * unchanged while they are used.
 */
#include "db/store/path.hpp"

namespace veldana::db::store {

using bson::Value;

// The result has at least one part: "" gives one empty part and "a..b" has an empty one in the
// middle. resolve_doc reads path[i] without a check and counts on this.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = path.find('.', start);
        parts.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::optional<std::size_t> array_index(std::string_view c) {
    // Nine digits keep n at 999999999 or less, so the sum below cannot overflow even a 32-bit
    // size_t.
    if (c.empty() || c.size() > 9) return std::nullopt;
    std::size_t n = 0;
    for (char ch : c) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    return n;
}

namespace {

void resolve_value(const Value& v, const std::vector<std::string>& path, std::size_t i, std::vector<const Value*>& out);

void resolve_doc(const bson::Document& doc, const std::vector<std::string>& path, std::size_t i,
                 std::vector<const Value*>& out) {
    const Value* v = doc.get(path[i]);
    if (!v) {
        out.push_back(nullptr);
        return;
    }
    if (i + 1 == path.size()) {
        out.push_back(v);
        return;
    }
    resolve_value(*v, path, i + 1, out);
}

// `v` is the value reached before component `i`.
void resolve_value(const Value& v, const std::vector<std::string>& path, std::size_t i,
                   std::vector<const Value*>& out) {
    if (v.is_document()) return resolve_doc(v.as_document(), path, i, out);
    if (v.is_array()) {
        const auto& arr = v.as_array();
        const std::size_t before = out.size();
        // A number is tried as a position and then, below, as a field name in each embedded
        // document. For "faces.0" on {faces: [{"0": 5}]} both the element {"0": 5} and the value 5
        // are collected.
        if (auto idx = array_index(path[i])) {
            if (*idx < arr.size()) {
                if (i + 1 == path.size())
                    out.push_back(&arr[*idx]);
                else
                    resolve_value(arr[*idx], path, i + 1, out);
            }
        }
        for (const auto& el : arr)
            if (el.is_document()) resolve_doc(el.as_document(), path, i, out);
        // An empty array, or one of scalars with no matching position, adds nothing above; the
        // nullptr records the branch as missing.
        if (out.size() == before) out.push_back(nullptr);
        return;
    }
    out.push_back(nullptr);
}

} // namespace

std::vector<const Value*> resolve(const bson::Document& doc, const std::vector<std::string>& path) {
    std::vector<const Value*> out;
    resolve_doc(doc, path, 0, out);
    if (out.empty()) out.push_back(nullptr);
    return out;
}

// Only one level is opened: [[1, 2], 3] yields itself, [1, 2] and 3.
std::vector<const Value*> expand_leaves(const std::vector<const Value*>& values) {
    std::vector<const Value*> out;
    for (const Value* v : values) {
        out.push_back(v);
        if (v && v->is_array())
            for (const auto& el : v->as_array()) out.push_back(&el);
    }
    return out;
}

const Value* lookup(const bson::Document& doc, std::string_view path) {
    const bson::Document* cur = &doc;
    const Value* v = nullptr;
    std::size_t start = 0;
    while (true) {
        auto dot = path.find('.', start);
        std::string_view part =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (cur) {
            v = cur->get(part);
        } else if (v && v->is_array()) {
            auto idx = array_index(part);
            v = idx && *idx < v->as_array().size() ? &v->as_array()[*idx] : nullptr;
        } else {
            v = nullptr;
        }
        if (!v || dot == std::string_view::npos) return v;
        // A null cur with v set means an array or a scalar; the next component can only index the
        // former and misses on the latter.
        cur = v->is_document() ? &v->as_document() : nullptr;
        start = dot + 1;
    }
}

} // namespace veldana::db::store
