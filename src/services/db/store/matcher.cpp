/*
 * Compiles a MongoDB-style filter into a tree once, then tests documents against it.
 * Matcher::compile builds And, Or, Nor and Field nodes; a Field node holds a path and the
 * predicates on it. Unknown operators are refused while compiling, so evaluation returns a plain
 * bool. matches walks the tree: a Field node resolves its path to a list of values, in which a
 * null pointer stands for a missing field, and each predicate looks at those values or at the
 * leaves expanded from them. The logical operators, $not and $elemMatch recurse through the same
 * functions.
 */
#include "db/store/matcher.hpp"

#include "db/store/compare.hpp"
#include "db/store/error.hpp"
#include "db/store/path.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace veldana::db::store {

using bson::Document;
using bson::Value;

namespace {

enum class Op { Eq, Gt, Gte, Lt, Lte, In, Exists, Regex, Not, Size, All, ElemMatch, Ne, Nin };

struct Predicate;
using Predicates = std::vector<Predicate>;

// One compiled operator. op decides which of the other fields count; the rest keep their defaults.
// Sibling operators such as {$gt: 1, $lt: 5} become two predicates in one list, and both must
// hold.
struct Predicate {
    Op op = Op::Eq;
    Value value;                        // Eq, Gt…, Size, Exists
    std::vector<Value> values;          // In, All
    // These are positions in values, so values must not be reordered once this is filled.
    std::vector<std::uint32_t> order;   // In, Nin with many values: indexes of the non-null ones, sorted
    bool has_null = false;              // In, Nin: null is one of the values
    std::vector<CompiledRegex> regexes; // In (regex items), Regex
    Predicates children;                // Not, ElemMatch (operators on the element)
    std::shared_ptr<const Matcher> sub; // ElemMatch (a query on element documents)
};

} // namespace

struct Matcher::Node {
    enum class Kind { And, Or, Nor, Field } kind = Kind::And;
    std::vector<Node> children;
    std::vector<std::string> path;
    Predicates predicates;
};

namespace {

using Node = Matcher::Node;

Result<Predicates> compile_operators(const Document& ops);
Result<Node> compile_filter(const Document& filter);

// Only the first key decides: {$gt: 1} is a set of operators, while {} and {a: 1, $gt: 2} are
// plain values to compare with.
bool is_operator_document(const Value& v) {
    if (!v.is_document() || v.as_document().empty()) return false;
    const auto& first = v.as_document().at(0).key;
    return !first.empty() && first[0] == '$';
}

// Options given beside the pattern are added to those a regex value already has: /x/i with "m"
// compiles with "im".
Result<CompiledRegex> regex_of(const Value& v, std::string_view options) {
    if (const auto* r = v.get_if<bson::Regex>()) {
        std::string opts = r->options;
        opts += options;
        return CompiledRegex::compile(r->pattern, opts);
    }
    if (v.is_string()) return CompiledRegex::compile(v.as_string(), options);
    return bad_value("$regex has to be a string", 2);
}

// Compiles the short form {field: value}. A regex here means a pattern match, whereas {$eq: regex}
// compares with the regex value itself, since compile_operators builds that predicate without
// coming here.
Result<Predicate> equality(const Value& v) {
    Predicate p;
    if (v.is<bson::Regex>()) {
        p.op = Op::Regex;
        VELDANA_TRY_ASSIGN(auto r, regex_of(v, ""));
        p.regexes.push_back(std::move(r));
        return p;
    }
    p.op = Op::Eq;
    p.value = v;
    return p;
}

constexpr std::size_t kSortedInThreshold = 8;

// The cross-type order of the comparison operators: rank first, then value.
bool value_less(const Value& a, const Value& b) {
    const int ra = canonical_rank(a), rb = canonical_rank(b);
    return ra != rb ? ra < rb : compare_values(a, b) < 0;
}

// Shared by $in and $nin. Regex items go to regexes and the rest to values, and evaluation tries
// both. An empty array is accepted: $in then matches nothing and $nin everything.
Result<Predicate> in_list(const Value& v, Op op, std::string_view name) {
    if (!v.is_array()) return bad_value(std::string(name) + " needs an array");
    Predicate p;
    p.op = op;
    for (const auto& item : v.as_array()) {
        if (item.is<bson::Regex>()) {
            VELDANA_TRY_ASSIGN(auto r, regex_of(item, ""));
            p.regexes.push_back(std::move(r));
        } else if (is_operator_document(item)) {
            return bad_value("cannot nest $ under " + std::string(name));
        } else {
            p.values.push_back(item);
        }
    }
    // A long list is searched, not scanned: an $in of hundreds of ids meets every document.
    if (p.values.size() >= kSortedInThreshold) {
        // Nulls stay out of order and only set has_null, because a null must also match a missing
        // field, which the binary search does not cover. Every long list ends up with a non-empty
        // order or has_null set, and in_values relies on that to tell long lists from short ones.
        for (std::uint32_t i = 0; i < p.values.size(); ++i) {
            if (p.values[i].is_null())
                p.has_null = true;
            else
                p.order.push_back(i);
        }
        std::sort(p.order.begin(), p.order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return value_less(p.values[a], p.values[b]); });
    }
    return p;
}

Result<Predicates> compile_operators(const Document& ops) {
    Predicates out;
    // Looked up before the loop because $options may stand before or after $regex. The two make
    // one predicate, so the loop itself skips $options.
    const Value* regex = ops.get("$regex");
    const Value* options = ops.get("$options");
    if (options && !regex) return bad_value("$options needs a $regex", 2);
    for (const auto& e : ops) {
        const std::string& k = e.key;
        const Value& v = e.value;
        Predicate p;
        if (k == "$eq") {
            p.op = Op::Eq;
            p.value = v;
        } else if (k == "$ne") {
            if (v.is<bson::Regex>()) return bad_value("Can't have regex as arg to $ne.");
            p.op = Op::Ne;
            p.value = v;
        } else if (k == "$gt" || k == "$gte" || k == "$lt" || k == "$lte") {
            p.op = k == "$gt" ? Op::Gt : k == "$gte" ? Op::Gte : k == "$lt" ? Op::Lt : Op::Lte;
            p.value = v;
        } else if (k == "$in") {
            VELDANA_TRY_ASSIGN(p, in_list(v, Op::In, "$in"));
        } else if (k == "$nin") {
            VELDANA_TRY_ASSIGN(p, in_list(v, Op::Nin, "$nin"));
        } else if (k == "$exists") {
            p.op = Op::Exists;
            // A bool counts as it is, a number is true unless zero, null is false, and anything
            // else, even an empty string, is true.
            bool truthy = v.is<bool>() ? v.as_bool() : v.is_number() ? v.number_as_double() != 0 : !v.is_null();
            p.value = truthy;
        } else if (k == "$regex") {
            std::string opts;
            if (options) {
                if (!options->is_string()) return bad_value("$options has to be a string");
                opts = options->as_string();
            }
            p.op = Op::Regex;
            VELDANA_TRY_ASSIGN(auto r, regex_of(v, opts));
            p.regexes.push_back(std::move(r));
        } else if (k == "$options") {
            continue;
        } else if (k == "$not") {
            p.op = Op::Not;
            if (v.is<bson::Regex>()) {
                VELDANA_TRY_ASSIGN(auto r, equality(v));
                p.children.push_back(std::move(r));
            } else if (is_operator_document(v)) {
                VELDANA_TRY_ASSIGN(p.children, compile_operators(v.as_document()));
            } else {
                return bad_value("$not needs a regex or a document", 2);
            }
        } else if (k == "$size") {
            if (!v.is_number()) return bad_value("$size needs a number");
            p.op = Op::Size;
            p.value = v;
        } else if (k == "$all") {
            if (!v.is_array()) return bad_value("$all needs an array");
            p.op = Op::All;
            for (const auto& item : v.as_array()) {
                if (is_operator_document(item)) return unsupported("$all with $elemMatch");
                p.values.push_back(item);
            }
        } else if (k == "$elemMatch") {
            if (!v.is_document()) return bad_value("$elemMatch needs an Object");
            p.op = Op::ElemMatch;
            // There are two forms. {$gt: 3, $lt: 8} tests the element itself and compiles to
            // predicates; {x: 1}, or an object led by $and, $or or $nor, is a filter on elements
            // that are documents. An empty object takes the second form and accepts any document
            // element.
            if (is_operator_document(v) && v.as_document().at(0).key != "$and" && v.as_document().at(0).key != "$or" &&
                v.as_document().at(0).key != "$nor") {
                VELDANA_TRY_ASSIGN(p.children, compile_operators(v.as_document()));
            } else {
                VELDANA_TRY_ASSIGN(auto m, Matcher::compile(v.as_document()));
                p.sub = std::make_shared<const Matcher>(std::move(m));
            }
        } else {
            // Also reached by a key without a $ that follows an operator, as in {$gt: 1, a: 2}.
            return unsupported(k);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Each entry is compiled as a full filter, so lists can nest. Refusing an empty list means an Or
// node has at least one branch to try.
Result<std::vector<Node>> compile_list(const Value& v, std::string_view name) {
    if (!v.is_array() || v.as_array().empty()) return bad_value(std::string(name) + " must be a nonempty array");
    std::vector<Node> out;
    for (const auto& item : v.as_array()) {
        if (!item.is_document()) return bad_value(std::string(name) + " argument's entries must be objects");
        VELDANA_TRY_ASSIGN(auto n, compile_filter(item.as_document()));
        out.push_back(std::move(n));
    }
    return out;
}

// Each entry except $comment becomes a child of one And root, so an empty filter has no children
// and matches every document.
Result<Node> compile_filter(const Document& filter) {
    Node root;
    root.kind = Node::Kind::And;
    for (const auto& e : filter) {
        const std::string& k = e.key;
        if (!k.empty() && k[0] == '$') {
            Node n;
            if (k == "$and")
                n.kind = Node::Kind::And;
            else if (k == "$or")
                n.kind = Node::Kind::Or;
            else if (k == "$nor")
                n.kind = Node::Kind::Nor;
            else if (k == "$comment")
                continue;
            else
                return unsupported(k);
            VELDANA_TRY_ASSIGN(n.children, compile_list(e.value, k));
            root.children.push_back(std::move(n));
            continue;
        }
        Node n;
        n.kind = Node::Kind::Field;
        n.path = split_path(k);
        if (is_operator_document(e.value)) {
            VELDANA_TRY_ASSIGN(n.predicates, compile_operators(e.value.as_document()));
        } else {
            VELDANA_TRY_ASSIGN(auto p, equality(e.value));
            n.predicates.push_back(std::move(p));
        }
        root.children.push_back(std::move(n));
    }
    return root;
}

// ---- evaluation

bool regex_hit(const std::vector<CompiledRegex>& regexes, const Value& v) {
    if (!v.is_string()) return false;
    for (const auto& r : regexes)
        if (r.search(v.as_string())) return true;
    return false;
}

// A null operand is met by a stored null or by a missing field. Other operands need a leaf of the
// same rank before values are compared, so missing leaves and other types are passed over.
bool eq_any(const std::vector<const Value*>& leaves, const Value& x) {
    if (x.is_null()) {
        for (const Value* l : leaves)
            if (!l || l->is_null()) return true;
        return false;
    }
    for (const Value* l : leaves)
        if (l && canonical_rank(*l) == canonical_rank(x) && compare_values(*l, x) == 0) return true;
    return false;
}

// Whether a leaf equals one of the $in values, as eq_any for each value would say.
bool in_values(const Predicate& p, const std::vector<const Value*>& leaves) {
    // Holds just for lists below kSortedInThreshold, which in_list leaves unsorted; they are
    // compared one by one.
    if (p.order.empty() && !p.has_null) {
        for (const auto& x : p.values)
            if (eq_any(leaves, x)) return true;
        return false;
    }
    if (p.has_null && eq_any(leaves, Value(bson::null))) return true;
    for (const Value* l : leaves) {
        if (!l || l->is_null()) continue;
        // Finds the first listed value not less than the leaf; it is equal if the leaf is not less
        // than it either. With 1, 3, 5 and so on up to 15, leaf 7 lands on 7 and hits, leaf 8
        // lands on 9 and misses, and leaf 20 runs off the end.
        auto it = std::lower_bound(p.order.begin(), p.order.end(), *l,
                                   [&](std::uint32_t i, const Value& x) { return value_less(p.values[i], x); });
        if (it != p.order.end() && !value_less(*l, p.values[*it])) return true;
    }
    return false;
}

// Ranges stay within one type, so "abc" does not satisfy {$gt: 5}. A null operand has no range:
// $gte and $lte then mean equality with null, and $gt and $lt match nothing.
bool compare_any(const std::vector<const Value*>& leaves, Op op, const Value& x) {
    if (x.is_null()) {
        if (op == Op::Gte || op == Op::Lte) return eq_any(leaves, x);
        return false;
    }
    for (const Value* l : leaves) {
        if (!l || canonical_rank(*l) != canonical_rank(x)) continue;
        // NaN is only equal to NaN; it never satisfies a strict or mixed range.
        int c = compare_values(*l, x);
        switch (op) {
        case Op::Gt:
            if (c > 0) return true;
            break;
        case Op::Gte:
            if (c >= 0) return true;
            break;
        case Op::Lt:
            if (c < 0) return true;
            break;
        case Op::Lte:
            if (c <= 0) return true;
            break;
        default: break;
        }
    }
    return false;
}

bool eval_predicates(const Predicates& preds, const std::vector<const Value*>& values);

// Exists, Size, Not and ElemMatch read the resolved values, the others the leaves. Ne and Nin
// negate the whole search, so one equal leaf fails them: leaves 5 and 6 do not pass {$ne: 5},
// while a missing field does.
bool eval_predicate(const Predicate& p, const std::vector<const Value*>& values) {
    auto leaves = expand_leaves(values);
    switch (p.op) {
    case Op::Eq: return eq_any(leaves, p.value);
    case Op::Ne: return !eq_any(leaves, p.value);
    case Op::Gt:
    case Op::Gte:
    case Op::Lt:
    case Op::Lte: return compare_any(leaves, p.op, p.value);
    case Op::In:
    case Op::Nin: {
        bool hit = in_values(p, leaves);
        if (!hit)
            for (const Value* l : leaves)
                if (l && regex_hit(p.regexes, *l)) {
                    hit = true;
                    break;
                }
        return p.op == Op::In ? hit : !hit;
    }
    // A field that holds null exists; only a null pointer counts as missing.
    case Op::Exists: {
        bool exists = false;
        for (const Value* v : values)
            if (v) exists = true;
        return exists == p.value.as_bool();
    }
    case Op::Regex:
        for (const Value* l : leaves)
            if (l && regex_hit(p.regexes, *l)) return true;
        return false;
    // Negates the children taken together, so {$not: {$gt: 5}} also accepts a missing field or a
    // string, which {$lte: 5} does not.
    case Op::Not: return !eval_predicates(p.children, values);
    case Op::Size: {
        // Sizes are compared as doubles, so 2.0 finds arrays of two elements and 2.5 finds none.
        double n = p.value.number_as_double();
        for (const Value* v : values)
            if (v && v->is_array() && static_cast<double>(v->as_array().size()) == n) return true;
        return false;
    }
    case Op::All: {
        // Without this check the loop below would find nothing to refuse and an empty $all would
        // match every document.
        if (p.values.empty()) return false;
        for (const auto& x : p.values)
            if (!eq_any(leaves, x)) return false;
        return true;
    }
    case Op::ElemMatch:
        for (const Value* v : values) {
            if (!v || !v->is_array()) continue;
            // One element has to pass alone: with {$gt: 3, $lt: 8} the array [1, 10] fails, since
            // 1 misses the first bound and 10 the second.
            for (const auto& el : v->as_array()) {
                if (p.sub) {
                    if (el.is_document() && p.sub->matches(el.as_document())) return true;
                } else if (eval_predicates(p.children, {&el})) {
                    return true;
                }
            }
        }
        return false;
    }
    return false;
}

// Each predicate searches the values afresh, so different leaves may satisfy them: leaves 1 and 10
// together pass {$gt: 3, $lt: 8}, as 10 meets the first and 1 the second.
bool eval_predicates(const Predicates& preds, const std::vector<const Value*>& values) {
    for (const auto& p : preds)
        if (!eval_predicate(p, values)) return false;
    return true;
}

// Stops at the first child that settles the answer. Nor is the negation of Or: one matching child
// refuses the document.
bool eval(const Node& n, const Document& doc) {
    switch (n.kind) {
    case Node::Kind::And:
        for (const auto& c : n.children)
            if (!eval(c, doc)) return false;
        return true;
    case Node::Kind::Or:
        for (const auto& c : n.children)
            if (eval(c, doc)) return true;
        return false;
    case Node::Kind::Nor:
        for (const auto& c : n.children)
            if (eval(c, doc)) return false;
        return true;
    case Node::Kind::Field: return eval_predicates(n.predicates, resolve(doc, n.path));
    }
    return false;
}

} // namespace

Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

Result<Matcher> Matcher::compile(const Document& filter) {
    VELDANA_TRY_ASSIGN(auto root, compile_filter(filter));
    Matcher m;
    m.root_ = std::make_shared<const Node>(std::move(root));
    return m;
}

// A matcher without a root, default-built or moved from, matches every document, just like a
// compiled empty filter.
bool Matcher::matches(const Document& doc) const { return !root_ || eval(*root_, doc); }

namespace {

// Collects the first path segment of each Field node, once each and in order of first appearance:
// "a.b" and "a.c" together give "a". Fields under $or and $nor are included, so a listed field is
// one the filter reads, not one it requires. Names inside $elemMatch are left out, being relative
// to the array element.
void add_fields(const Node& n, std::vector<std::string>& out) {
    if (n.kind == Node::Kind::Field) {
        if (!n.path.empty() && std::find(out.begin(), out.end(), n.path[0]) == out.end()) out.push_back(n.path[0]);
        return;
    }
    for (const auto& c : n.children) add_fields(c, out);
}

} // namespace

std::vector<std::string> Matcher::top_level_fields() const {
    std::vector<std::string> out;
    if (root_) add_fields(*root_, out);
    return out;
}

} // namespace veldana::db::store
