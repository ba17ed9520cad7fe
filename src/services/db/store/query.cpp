/*
 * Compiles sort and projection specifications and applies them to documents. A sort reduces every
 * document to one KeyPart per sort field, orders positions by those keys and moves the documents
 * only at the end. A projection turns its dotted keys into a tree whose leaves are whole fields;
 * one apply form walks it to build a new document, the other filters the given one in place, and
 * both must give the same result.
 */
#include "db/store/query.hpp"

#include "db/store/compare.hpp"
#include "db/store/error.hpp"
#include "db/store/path.hpp"

#include <algorithm>
#include <map>

namespace veldana::db::store {

using bson::Document;
using bson::Value;

// ---- sort

Result<SortSpec> SortSpec::compile(const Document& spec) {
    SortSpec s;
    for (const auto& e : spec) {
        Field f;
        f.path = split_path(e.key);
        if (e.value.is_number()) {
            double d = e.value.number_as_double();
            if (d != 1 && d != -1)
                return bad_value("$sort key ordering must be 1 (for ascending) or -1 (for descending)", 15975);
            f.descending = d < 0;
        } else if (e.value.is_document()) {
            return unsupported("$meta sort");
        } else {
            return bad_value("$sort key ordering must be 1 (for ascending) or -1 (for descending)", 15975);
        }
        s.fields_.push_back(std::move(f));
    }
    return s;
}

namespace {

// One document's key for one sort field. The type rank decides first and the value breaks ties
// within a rank. The value points into the document, so keys must not outlive it.
struct KeyPart {
    int rank = null_rank; // 0: empty array, below null
    const Value* value = nullptr;
};

int compare_parts(const KeyPart& a, const KeyPart& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    // Equal ranks with no value to compare are null, missing or empty-array keys, which tie.
    if (!a.value || !b.value) return 0;
    return compare_values(*a.value, *b.value);
}

// Picks the single value that stands for the document in this field: from [3, 1, 2] it is 1 when
// ascending and 3 when descending.
KeyPart sort_part(const Document& doc, const std::vector<std::string>& path, bool descending) {
    // A top-level field holding no array is its own key: no path walk.
    if (path.size() == 1) {
        const Value* v = doc.get(path[0]);
        if (!v || v->is_null()) return KeyPart{};
        // An array falls through to the general walk, which looks at its elements.
        if (!v->is_array()) return KeyPart{canonical_rank(*v), v};
    }
    auto values = resolve(doc, path);
    KeyPart best;
    bool have = false;
    // Stays true only if every branch ended in an empty array. For "a.b" on {a: [{b: []}, {b: 5}]}
    // the empty array is passed over and the key is 5.
    bool only_empty_arrays = true;
    auto consider = [&](const Value* v) {
        KeyPart p;
        if (v && !v->is_null()) {
            p.rank = canonical_rank(*v);
            p.value = v;
        }
        // The first candidate is taken without comparing, because the default key means null and
        // would otherwise compete as if the document held one.
        if (!have) {
            best = p;
            have = true;
            return;
        }
        int c = compare_parts(p, best);
        if (descending ? c > 0 : c < 0) best = p;
    };
    for (const Value* v : values) {
        if (v && v->is_array()) {
            for (const auto& el : v->as_array()) {
                consider(&el);
                only_empty_arrays = false;
            }
            continue;
        }
        only_empty_arrays = false;
        consider(v);
    }
    if (only_empty_arrays) return KeyPart{0, nullptr};
    return best;
}

} // namespace

// Each name appears once, in sort order: "a.b" and "a.c" together give just "a".
std::vector<std::string> SortSpec::top_level_fields() const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (!f.path.empty() && std::find(out.begin(), out.end(), f.path[0]) == out.end()) out.push_back(f.path[0]);
    return out;
}

std::vector<std::size_t> SortSpec::order(std::span<const Document* const> docs) const {
    std::vector<std::size_t> order(docs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (fields_.empty() || docs.size() < 2) return order;
    const std::size_t width = fields_.size();
    // Keys are worked out once, in a flat table, so that comparisons never walk a path again.
    // Document i starts at i * width: with two fields, the second key of document 3 is at 3 * 2 +
    // 1 = 7.
    std::vector<KeyPart> keys(docs.size() * width);
    for (std::size_t i = 0; i < docs.size(); ++i)
        for (std::size_t k = 0; k < width; ++k)
            keys[i * width + k] = sort_part(*docs[i], fields_[k].path, fields_[k].descending);
    auto less = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < width; ++k) {
            int c = compare_parts(keys[a * width + k], keys[b * width + k]);
            if (c != 0) return fields_[k].descending ? c > 0 : c < 0;
        }
        // A full tie must be false both ways: the sort needs a strict ordering, and the stable
        // sort then keeps the input order.
        return false;
    };
    // Documents read along an index often arrive in order already; a stable
    // sort of a sorted sequence leaves it as it is.
    if (std::is_sorted(order.begin(), order.end(), less)) return order;
    std::stable_sort(order.begin(), order.end(), less);
    return order;
}

void SortSpec::sort(std::vector<Document>& docs) const {
    if (fields_.empty() || docs.size() < 2) return;
    std::vector<const Document*> refs;
    refs.reserve(docs.size());
    for (const auto& d : docs) refs.push_back(&d);
    auto by = order(refs);
    std::vector<Document> sorted;
    sorted.reserve(docs.size());
    // The positions are final before anything is moved, since refs and the sort keys point into
    // docs. Each position occurs once, so no document is moved from twice.
    for (std::size_t i : by) sorted.push_back(std::move(docs[i]));
    docs = std::move(sorted);
}

// ---- projection

struct Projection::Tree {
    std::map<std::string, Tree, std::less<>> children; // empty: a leaf (the whole field)
};

// Without compile there is no tree, and both apply forms return the document as it is.
Projection::Projection() = default;
Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;

Result<Projection> Projection::compile(const Document& spec) {
    Projection p;
    auto tree = std::make_shared<Tree>();
    // Unset until a field settles the mode; later fields must agree with it, so {a: 1, b: 0} fails
    // at b.
    std::optional<bool> inclusion;
    for (const auto& e : spec) {
        bool include;
        if (e.value.is<bool>())
            include = e.value.as_bool();
        else if (e.value.is_number())
            include = e.value.number_as_double() != 0;
        else if (e.value.is_document() && !e.value.as_document().empty())
            return unsupported("projection operator " + e.value.as_document().at(0).key);
        else
            return unsupported("computed field in a find projection");
        if (e.key == "_id") {
            p.keep_id_ = include;
            // Beside other fields `_id` has its own switch and does not settle the mode, which
            // makes {a: 1, _id: 0} valid. Alone, it goes on to set the mode itself.
            if (spec.size() > 1) continue;
        }
        if (inclusion && *inclusion != include)
            return bad_value(std::string("Cannot do ") + (include ? "inclusion" : "exclusion") + " on field " + e.key +
                                 " in " + (include ? "exclusion" : "inclusion") + " projection",
                             31254);
        inclusion = include;
        if (e.key == "_id") continue;
        Tree* node = tree.get();
        auto parts = split_path(e.key);
        for (const auto& part : parts) {
            node = &node->children[part];
        }
        // The named field becomes a leaf even if a longer path came before: {"a.b": 1, a: 1} keeps
        // the whole of a.
        node->children.clear();
    }
    // An empty specification counts as an exclusion of nothing, so documents pass through whole.
    p.inclusion_ = inclusion.value_or(false);
    // {_id: 1} alone is an inclusion with an empty tree, which leaves just `_id`; {_id: 0} alone
    // is an exclusion that drops only `_id`.
    if (spec.size() == 1 && spec.at(0).key == "_id") p.inclusion_ = p.keep_id_ ? true : false;
    p.tree_ = std::move(tree);
    return p;
}

namespace {

using Tree = Projection::Tree;

Document include_doc(const Document& doc, const Tree& tree);

// No value means the path goes deeper than the data: {"a.b": 1} on {a: 5} leaves a out. Inside an
// array such scalars are skipped, so [1, {b: 2, c: 3}] becomes [{b: 2}].
std::optional<Value> include_value(const Value& v, const Tree& sub) {
    if (sub.children.empty()) return v;
    if (v.is_document()) return Value(include_doc(v.as_document(), sub));
    if (v.is_array()) {
        bson::Array out;
        for (const auto& el : v.as_array()) {
            if (el.is_document())
                out.push_back(include_doc(el.as_document(), sub));
            else if (el.is_array()) {
                if (auto inner = include_value(el, sub)) out.push_back(std::move(*inner));
            }
        }
        return Value(std::move(out));
    }
    return std::nullopt;
}

// Fields come out in the document's order, not in that of the projection.
Document include_doc(const Document& doc, const Tree& tree) {
    Document out;
    for (const auto& e : doc) {
        auto it = tree.children.find(e.key);
        if (it == tree.children.end()) continue;
        if (auto v = include_value(e.value, it->second)) out.append(e.key, std::move(*v));
    }
    return out;
}

Document exclude_doc(const Document& doc, const Tree& tree);

// Unlike include_value, this keeps a scalar met before the path ends, so {"a.b": 0} on {a: 5}
// changes nothing and arrays keep their length.
Value exclude_value(const Value& v, const Tree& sub) {
    if (v.is_document()) return exclude_doc(v.as_document(), sub);
    if (v.is_array()) {
        bson::Array out;
        for (const auto& el : v.as_array()) out.push_back(exclude_value(el, sub));
        return out;
    }
    return v;
}

Document exclude_doc(const Document& doc, const Tree& tree) {
    Document out;
    for (const auto& e : doc) {
        auto it = tree.children.find(e.key);
        if (it == tree.children.end()) {
            out.append(e.key, e.value);
        } else if (!it->second.children.empty()) {
            // A leaf matches neither branch and is thereby dropped.
            out.append(e.key, exclude_value(e.value, it->second));
        }
    }
    return out;
}

} // namespace

// In place: the reader has already left out what the projection drops at the
// top level, so a row is filtered where it lies rather than built again.
Document Projection::apply(Document&& doc) const {
    if (!tree_) return std::move(doc);
    bool id_kept = false;
    doc.erase_if([&](bson::Element& e) {
        if (e.key == "_id") {
            // As the copying form: an inclusion keeps the first `_id`, an exclusion every one.
            if (!keep_id_ || (inclusion_ && id_kept)) return true;
            id_kept = true;
            return false;
        }
        auto it = tree_->children.find(e.key);
        if (inclusion_) {
            if (it == tree_->children.end()) return true;
            if (it->second.children.empty()) return false;
            auto kept = include_value(e.value, it->second);
            if (!kept) return true;
            e.value = std::move(*kept);
            return false;
        }
        if (it == tree_->children.end()) return false;
        if (it->second.children.empty()) return true;
        e.value = exclude_value(e.value, it->second);
        return false;
    });
    // An inclusion puts `_id` first, as the copying form does with prepend. The rotation shifts
    // only the fields before it: a, b, _id becomes _id, a, b. A kept `_id` also guarantees that
    // at(0) exists and the search succeeds.
    if (inclusion_ && id_kept && doc.at(0).key != "_id") {
        auto id = std::find_if(doc.begin(), doc.end(), [](const bson::Element& e) { return e.key == "_id"; });
        std::rotate(doc.begin(), id, std::next(id));
    }
    return std::move(doc);
}

Projection::TopLevel Projection::top_level() const {
    TopLevel out;
    out.inclusion = inclusion_;
    if (!tree_) return out;
    // Every child of an inclusion is needed, but an exclusion lists only leaves: to drop "a.b" the
    // reader must still decode a.
    for (const auto& [key, sub] : tree_->children)
        if (inclusion_ || sub.children.empty()) out.fields.push_back(key);
    // Equal flags cover two cases: an inclusion that keeps `_id` must list it as needed, and an
    // exclusion without `_id` must list it as dropped.
    if (inclusion_ == keep_id_ && std::find(out.fields.begin(), out.fields.end(), "_id") == out.fields.end())
        out.fields.push_back("_id");
    return out;
}

// A nested path such as "a.b" rules this out, because the value of a would still have to be
// rewritten.
bool Projection::drops_only_top_level_fields() const {
    if (!tree_ || inclusion_ || !keep_id_) return false;
    return std::all_of(tree_->children.begin(), tree_->children.end(),
                       [](const auto& child) { return child.second.children.empty(); });
}

Document Projection::apply(const Document& doc) const {
    if (!tree_) return doc;
    Document out;
    if (inclusion_) {
        out = include_doc(doc, *tree_);
        if (keep_id_) {
            if (const Value* id = doc.get("_id")) out.prepend("_id", *id);
        }
    } else {
        out = exclude_doc(doc, *tree_);
        if (!keep_id_) out.erase("_id");
    }
    return out;
}

} // namespace veldana::db::store
