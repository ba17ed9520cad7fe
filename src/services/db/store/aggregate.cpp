/*
 * Compiles aggregation stages into a checked form and runs them over documents held in memory.
 * Compilation rejects unsupported operators and malformed arguments, and the evaluator relies on
 * that by indexing operator arguments without testing them again. A $match in first place is not
 * kept as a stage but handed out through leading_match, so the caller has to apply it before
 * calling run. Each stage then replaces the whole document list, which becomes the input of the
 * next one.
 */
#include "db/store/aggregate.hpp"

#include "db/store/compare.hpp"
#include "db/store/error.hpp"
#include "db/store/index_key.hpp"
#include "db/store/matcher.hpp"
#include "db/store/path.hpp"
#include "db/store/query.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

namespace veldana::db::store {

using bson::Array;
using bson::Document;
using bson::Value;

namespace {

// ---- expressions

Status check_expression(const Value& expr) {
    if (expr.is_string()) {
        const auto& s = expr.as_string();
        // Only the two variables that evaluate resolves to the whole document pass; others fail at
        // compile time rather than being looked up as field names later.
        if (s.size() >= 2 && s[0] == '$' && s[1] == '$' && s != "$$ROOT" && s != "$$CURRENT")
            return unsupported("variable " + s);
        return ok_status();
    }
    if (expr.is_array()) {
        for (const auto& item : expr.as_array()) VELDANA_TRY(check_expression(item));
        return ok_status();
    }
    if (expr.is_document()) {
        const auto& d = expr.as_document();
        // A document with a single key starting with "$" is an operator call. Other documents
        // build an object field by field, and there a "$" key is refused, so an operator cannot be
        // mixed with plain fields.
        if (d.size() == 1 && !d.at(0).key.empty() && d.at(0).key[0] == '$') {
            const auto& op = d.at(0).key;
            // The argument is returned as it stands, so strings such as "$a" inside it are data
            // and need no check.
            if (op == "$literal") return ok_status();
            if (op == "$ifNull") {
                const Value& args = d.at(0).value;
                // evaluate takes the argument as an array and reads its last element
                // unconditionally, so this check is what keeps that access in range.
                if (!args.is_array() || args.as_array().size() < 2)
                    return bad_value("$ifNull needs at least two arguments", 1257300);
                return check_expression(args);
            }
            return unsupported(op);
        }
        for (const auto& e : d) {
            if (!e.key.empty() && e.key[0] == '$') return unsupported(e.key);
            VELDANA_TRY(check_expression(e.value));
        }
    }
    return ok_status();
}

// "$a.b": through arrays the values are gathered into an array.
std::optional<Value> field_path(const Value& v, const std::vector<std::string>& path, std::size_t i) {
    // The end of the path yields the value itself, arrays included. `i` advances through documents
    // but not through arrays, whose elements are each searched for the same remaining path.
    if (i == path.size()) return v;
    if (v.is_document()) {
        const Value* next = v.as_document().get(path[i]);
        if (!next) return std::nullopt;
        return field_path(*next, path, i + 1);
    }
    if (v.is_array()) {
        Array out;
        for (const auto& el : v.as_array()) {
            // Scalars inside an array are passed over, and elements lacking the field add nothing.
            // For "$a.b", {a: [{b: 1}, 7, {c: 2}, {b: 3}]} gives [1, 3]. If no element matches,
            // the result is an empty array, not a missing value.
            if (!el.is_document() && !el.is_array()) continue;
            if (auto r = field_path(el, path, i)) out.push_back(std::move(*r));
        }
        return Value(std::move(out));
    }
    return std::nullopt;
}

// Expects an expression that passed check_expression. nullopt means missing, which is kept apart
// from Null because the callers treat the two differently.
std::optional<Value> evaluate(const Value& expr, const Document& doc) {
    if (expr.is_string()) {
        const auto& s = expr.as_string();
        if (s == "$$ROOT" || s == "$$CURRENT") return Value(doc);
        if (!s.empty() && s[0] == '$') {
            auto path = split_path(std::string_view(s).substr(1));
            const Value* first = doc.get(path[0]);
            if (!first) return std::nullopt;
            return field_path(*first, path, 1);
        }
        return expr;
    }
    if (expr.is_array()) {
        Array out;
        // A missing item becomes Null, so later items keep their positions: ["$a", "$b"] over {b:
        // 2} gives [null, 2].
        for (const auto& item : expr.as_array()) out.push_back(evaluate(item, doc).value_or(Value()));
        return Value(std::move(out));
    }
    if (expr.is_document()) {
        const auto& d = expr.as_document();
        if (d.size() == 1 && !d.at(0).key.empty() && d.at(0).key[0] == '$') {
            const auto& op = d.at(0).key;
            if (op == "$literal") return d.at(0).value;
            // $ifNull: the first argument that is neither missing nor null, else the last.
            const auto& args = d.at(0).value.as_array();
            // Stops one short of the end because the last argument is the fallback and is returned
            // whatever it is, even Null or missing. ["$a", "$b", 0] over {a: null} skips both
            // paths and gives 0.
            for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                auto v = evaluate(args[i], doc);
                if (v && !v->is_null()) return v;
            }
            return evaluate(args[args.size() - 1], doc);
        }
        // Unlike in an array, a missing value leaves its field out: {x: "$a", y: "$b"} over {b: 2}
        // gives {y: 2}.
        Document out;
        for (const auto& e : d)
            if (auto v = evaluate(e.value, doc)) out.append(e.key, std::move(*v));
        return Value(std::move(out));
    }
    return expr;
}

// ---- $sum with MongoDB's widening: int32, then int64 on overflow or an int64
// input, then double on overflow or a double input.
struct Sum {
    // The width only grows while adding. Until it reaches Double the total is in `integer` and
    // `real` is not in use; afterwards the total is in `real` and `integer` is stale.
    enum class Width { Int32, Int64, Double } width = Width::Int32;
    std::int64_t integer = 0;
    double real = 0;

    void add(const Value& v) {
        if (v.is<double>()) {
            to_double();
            real += v.as_double();
            return;
        }
        std::int64_t x;
        if (v.is<std::int32_t>())
            x = v.as_int32();
        else if (v.is<std::int64_t>()) {
            x = v.as_int64();
            // An Int64 input widens the result even when the total is small, so adding an Int64 1
            // to an Int32 1 gives an Int64 2.
            if (width == Width::Int32) width = Width::Int64;
        } else if (v.is<bson::Decimal128>()) {
            to_double();
            real += static_cast<double>(numeric_value(v));
            return;
        } else {
            return; // non-numeric values are ignored
        }
        if (width == Width::Double) {
            real += static_cast<double>(x);
            return;
        }
        std::int64_t r;
        // The sum goes to `r` first, so that on overflow `integer` still holds the total before
        // `x`. That total is converted to double and `x` is added to it there.
        if (__builtin_add_overflow(integer, x, &r)) {
            to_double();
            real += static_cast<double>(x);
            return;
        }
        integer = r;
        // Adding 1 to 2147483647 gives 2147483648 and moves the result to Int64. It stays Int64
        // even if later inputs bring the total back into the Int32 range.
        if (width == Width::Int32 &&
            (r > std::numeric_limits<std::int32_t>::max() || r < std::numeric_limits<std::int32_t>::min()))
            width = Width::Int64;
    }
    void to_double() {
        // The guard keeps a repeated call from overwriting the running double total with the stale
        // integer.
        if (width != Width::Double) {
            real = static_cast<double>(integer);
            width = Width::Double;
        }
    }
    Value result() const {
        switch (width) {
        // The cast loses nothing, because add widens as soon as the total leaves the Int32 range.
        case Width::Int32: return Value(static_cast<std::int32_t>(integer));
        case Width::Int64: return Value(integer);
        case Width::Double: return Value(real);
        }
        return Value(0);
    }
};

enum class Acc { Sum, Avg, First, Last, Push, AddToSet, Min, Max };

struct Accumulator {
    std::string field;
    Acc kind;
    Value expr;
};

// The running state of one group. Each vector has one slot per accumulator, at the accumulator's
// own index, and the kind decides which slots are used: sums and counts for $sum and $avg, values
// for $first, $last, $min and $max, lists for $push and $addToSet. $first also uses its count to
// recognise the group's first document.
struct GroupState {
    Value id;
    std::vector<Sum> sums;
    std::vector<std::optional<Value>> values;
    std::vector<Array> lists;
    std::vector<std::int64_t> counts;
};

} // namespace

// One compiled stage of any kind. `kind` tells which of the other members carry meaning; compile
// leaves the rest at their defaults.
struct Pipeline::Stage {
    enum class Kind { Match, Group, Sort, Limit, Skip, Project, Count } kind;
    Matcher matcher;
    SortSpec sort;
    std::int64_t number = 0;
    std::string name;
    Value group_id;
    std::vector<Accumulator> accumulators;
    // $project
    std::optional<Projection> projection; // the inclusion/exclusion part
    // Output fields of $project given by an expression, in the order of the specification.
    std::vector<std::pair<std::string, Value>> computed;
    bool exclusion = false;
    bool keep_id = true;
};

Pipeline::Pipeline() = default;
Pipeline::~Pipeline() = default;
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;

// The pointer refers into this pipeline, so it must not outlive it. Null means that the pipeline
// does not begin with $match.
const Document* Pipeline::leading_match() const { return leading_match_ ? &*leading_match_ : nullptr; }

namespace {

// Adds the top-level fields an expression reads; false when it reads the whole
// document ($$ROOT, $$CURRENT).
bool expression_fields(const Value& expr, std::vector<std::string>& out) {
    if (expr.is_string()) {
        const auto& s = expr.as_string();
        if (s.size() >= 2 && s[0] == '$' && s[1] == '$') return false;
        if (!s.empty() && s[0] == '$') {
            // Cuts the path down to its first segment: in "$a.b.c" the first dot is at 2, so one
            // character is taken from position 1, giving "a". Without a dot the rest of the string
            // is taken.
            std::string field = s.substr(1, s.find('.') == std::string::npos ? std::string::npos : s.find('.') - 1);
            if (std::find(out.begin(), out.end(), field) == out.end()) out.push_back(std::move(field));
        }
        return true;
    }
    if (expr.is_array()) {
        for (const auto& item : expr.as_array())
            if (!expression_fields(item, out)) return false;
        return true;
    }
    if (expr.is_document()) {
        const auto& d = expr.as_document();
        // Text inside $literal is data, so "$a" there does not count as a field read.
        if (d.size() == 1 && d.at(0).key == "$literal") return true;
        for (const auto& e : d)
            if (!expression_fields(e.value, out)) return false;
    }
    return true;
}

} // namespace

// Tells which top-level fields the stages need, so that input documents can be cut down to them;
// nullopt means that whole documents are needed. Grouping by "$a.b" with a $sum of "$c" gives "a"
// and "c". Fields tested by the leading $match are not included, as that filter is not among the
// stages.
std::optional<std::vector<std::string>> Pipeline::fields_read() const {
    std::vector<std::string> out;
    for (const auto& stage : stages_) {
        switch (stage->kind) {
        case Stage::Kind::Limit:
        case Stage::Kind::Skip: continue;
        // Counting needs no field at all, and limits and skips add none, so the list is empty
        // here.
        case Stage::Kind::Count: return out;
        case Stage::Kind::Group:
            if (!expression_fields(stage->group_id, out)) return std::nullopt;
            for (const auto& acc : stage->accumulators)
                if (!expression_fields(acc.expr, out)) return std::nullopt;
            // Later stages see the group's output instead of the input documents, so they cannot
            // add to the list.
            return out;
        default: return std::nullopt;
        }
    }
    // Without a $group or $count the input documents themselves come out of the pipeline, so none
    // of their fields may be dropped.
    return std::nullopt;
}

namespace {

Result<std::int64_t> positive(const Value& v, std::string_view stage, bool allow_zero) {
    if (!v.is_number()) return bad_value(std::string("invalid argument to ") + std::string(stage) + " stage");
    double d = v.number_as_double();
    // Converting to an integer and back exposes fractions: 2.5 becomes 2 and no longer matches.
    // Zero passes for $skip but not for $limit.
    if (d < 0 || (!allow_zero && d == 0) || d != static_cast<double>(static_cast<std::int64_t>(d)))
        return bad_value(std::string("invalid argument to ") + std::string(stage) +
                             " stage: " + (allow_zero ? "must not be negative" : "the limit must be positive"),
                         15958);
    return static_cast<std::int64_t>(d);
}

} // namespace

Result<Pipeline> Pipeline::compile(const std::vector<Document>& stages) {
    Pipeline p;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const Document& s = stages[i];
        if (s.size() != 1)
            return bad_value("A pipeline stage specification object must contain exactly one field.", 40323);
        const std::string& name = s.at(0).key;
        const Value& arg = s.at(0).value;
        auto stage = std::make_shared<Stage>();
        if (name == "$match") {
            if (!arg.is_document()) return bad_value("the match filter must be an expression in an object", 15959);
            // The filter is compiled even when it is the leading one, so a malformed filter fails
            // here and not when the caller applies it.
            VELDANA_TRY_ASSIGN(stage->matcher, Matcher::compile(arg.as_document()));
            stage->kind = Stage::Kind::Match;
            // The `continue` bypasses the append at the end of the loop, so run does not filter a
            // second time. A $match in any later place is an ordinary stage.
            if (i == 0) {
                p.leading_match_ = arg.as_document();
                continue;
            }
        } else if (name == "$sort") {
            if (!arg.is_document() || arg.as_document().empty())
                return bad_value("the $sort key specification must be an object", 15973);
            VELDANA_TRY_ASSIGN(stage->sort, SortSpec::compile(arg.as_document()));
            stage->kind = Stage::Kind::Sort;
        } else if (name == "$limit") {
            VELDANA_TRY_ASSIGN(stage->number, positive(arg, "$limit", false));
            stage->kind = Stage::Kind::Limit;
        } else if (name == "$skip") {
            VELDANA_TRY_ASSIGN(stage->number, positive(arg, "$skip", true));
            stage->kind = Stage::Kind::Skip;
        } else if (name == "$count") {
            if (!arg.is_string() || arg.as_string().empty() || arg.as_string()[0] == '$' ||
                arg.as_string().find('.') != std::string::npos)
                return bad_value("the count field must be a non-empty string without '$' or '.'", 40156);
            stage->name = arg.as_string();
            stage->kind = Stage::Kind::Count;
        } else if (name == "$group") {
            if (!arg.is_document()) return bad_value("a group's fields must be specified in an object", 15947);
            const Document& g = arg.as_document();
            const Value* id = g.get("_id");
            if (!id) return bad_value("a group specification must include an _id", 15955);
            VELDANA_TRY(check_expression(*id));
            stage->group_id = *id;
            for (const auto& e : g) {
                // `_id` was handled above and may stand anywhere in the specification; the
                // accumulators keep their written order, which becomes the field order of the
                // output.
                if (e.key == "_id") continue;
                if (!e.value.is_document() || e.value.as_document().size() != 1)
                    return bad_value("The field '" + e.key + "' must be an accumulator object", 40234);
                const auto& acc = e.value.as_document().at(0);
                Acc kind;
                if (acc.key == "$sum")
                    kind = Acc::Sum;
                else if (acc.key == "$avg")
                    kind = Acc::Avg;
                else if (acc.key == "$first")
                    kind = Acc::First;
                else if (acc.key == "$last")
                    kind = Acc::Last;
                else if (acc.key == "$push")
                    kind = Acc::Push;
                else if (acc.key == "$addToSet")
                    kind = Acc::AddToSet;
                else if (acc.key == "$min")
                    kind = Acc::Min;
                else if (acc.key == "$max")
                    kind = Acc::Max;
                else
                    return unsupported(acc.key);
                VELDANA_TRY(check_expression(acc.value));
                stage->accumulators.push_back(Accumulator{e.key, kind, acc.value});
            }
            stage->kind = Stage::Kind::Group;
        } else if (name == "$project") {
            if (!arg.is_document() || arg.as_document().empty())
                return bad_value("$project specification must be an object", 15969);
            Document plain;
            for (const auto& e : arg.as_document()) {
                // Booleans and numbers are inclusion or exclusion flags, while anything else is an
                // expression to compute. A constant number therefore has to be wrapped in
                // $literal.
                bool flag = e.value.is<bool>() || e.value.is_number();
                if (flag) {
                    plain.append(e.key, e.value);
                } else {
                    VELDANA_TRY(check_expression(e.value));
                    stage->computed.emplace_back(e.key, e.value);
                }
            }
            // Meant for the values in `plain`, which are booleans or numbers; number_as_double is
            // reached for the numbers.
            auto truthy = [](const Value& v) { return v.is<bool>() ? v.as_bool() : v.number_as_double() != 0; };
            Document includes;
            bool any_exclusion = false;
            // `_id` is kept out of both decisions, since it may be dropped from an inclusion:
            // {_id: 0, a: 1} is still an inclusion of `a`.
            for (const auto& e : plain) {
                if (e.key == "_id")
                    stage->keep_id = truthy(e.value);
                else if (truthy(e.value))
                    includes.append(e.key, 1);
                else
                    any_exclusion = true;
            }
            if (any_exclusion) {
                if (!stage->computed.empty())
                    return bad_value("Invalid $project :: caused by :: Cannot use expression other than $meta in "
                                     "exclusion projection",
                                     31310);
                stage->exclusion = true;
                VELDANA_TRY_ASSIGN(auto proj, Projection::compile(plain));
                stage->projection = std::move(proj);
            } else if (includes.empty() && stage->computed.empty()) {
                // Only `_id` named: {_id: 1} keeps just it, {_id: 0} drops just it.
                stage->exclusion = !stage->keep_id;
                VELDANA_TRY_ASSIGN(auto proj, Projection::compile(plain));
                stage->projection = std::move(proj);
            } else if (!includes.empty()) {
                // The flag for `_id` was set aside in the loop above, so it is added again here
                // and the compiled projection knows whether to keep it. When every field is
                // computed, no projection is compiled and run copies `_id` itself.
                includes.append("_id", stage->keep_id ? 1 : 0);
                VELDANA_TRY_ASSIGN(auto proj, Projection::compile(includes));
                stage->projection = std::move(proj);
            }
            stage->kind = Stage::Kind::Project;
        } else {
            return unsupported(name);
        }
        p.stages_.push_back(std::move(stage));
    }
    return p;
}

// Takes the documents by value, so stages can move them along instead of copying. An empty input
// passes through every stage and stays empty.
Result<std::vector<Document>> Pipeline::run(std::vector<Document> docs) const {
    for (const auto& sp : stages_) {
        const Stage& s = *sp;
        switch (s.kind) {
        case Stage::Kind::Match: {
            std::vector<Document> kept;
            for (auto& d : docs)
                if (s.matcher.matches(d)) kept.push_back(std::move(d));
            docs = std::move(kept);
            break;
        }
        case Stage::Kind::Sort: s.sort.sort(docs); break;
        case Stage::Kind::Limit:
            // The size test keeps resize from growing the list with empty documents when fewer
            // than the limit are present.
            if (static_cast<std::int64_t>(docs.size()) > s.number) docs.resize(static_cast<std::size_t>(s.number));
            break;
        case Stage::Kind::Skip:
            // Once this test fails, the list is longer than the number to skip, so the end of the
            // erased range lies inside it.
            if (static_cast<std::int64_t>(docs.size()) <= s.number)
                docs.clear();
            else
                docs.erase(docs.begin(), docs.begin() + s.number);
            break;
        case Stage::Kind::Count: {
            std::int64_t n = static_cast<std::int64_t>(docs.size());
            docs.clear();
            // Counting nothing gives no document at all rather than one holding 0, so callers must
            // read an empty result as zero.
            if (n > 0) {
                Value count =
                    n <= std::numeric_limits<std::int32_t>::max() ? Value(static_cast<std::int32_t>(n)) : Value(n);
                docs.push_back(Document{{s.name, std::move(count)}});
            }
            break;
        }
        case Stage::Kind::Project: {
            for (auto& d : docs) {
                Document out = s.projection ? s.projection->apply(d) : Document{};
                if (!s.projection && s.keep_id) {
                    if (const Value* id = d.get("_id")) out.append("_id", *id);
                }
                // Expressions read the input document `d` and not `out`, so they can use fields
                // the projection drops and do not see each other's results: {a: "$b", b: "$a"}
                // swaps the two. A missing result sets nothing.
                for (const auto& [field, expr] : s.computed) {
                    if (auto v = evaluate(expr, d)) out.set(field, std::move(*v));
                }
                d = std::move(out);
            }
            break;
        }
        case Stage::Kind::Group: {
            std::vector<GroupState> groups;
            std::unordered_map<std::string, std::vector<std::size_t>> buckets;
            const std::size_t n = s.accumulators.size();
            for (const auto& d : docs) {
                // A missing group key becomes Null, so documents without the field share a group
                // with those where it is Null.
                Value id = evaluate(s.group_id, d).value_or(Value());
                std::size_t g = groups.size();
                std::string bucket;
                append_key(bucket, &id);
                // The encoded key narrows the search to a few groups, and compare_values makes the
                // final decision, so two different ids that share a bucket stay separate groups.
                // Groups are referred to by index because the vector may move them as it grows.
                auto& candidates = buckets[bucket];
                for (std::size_t c : candidates)
                    if (compare_values(groups[c].id, id) == 0) {
                        g = c;
                        break;
                    }
                if (g == groups.size()) {
                    GroupState st;
                    st.id = id;
                    st.sums.resize(n);
                    st.values.resize(n);
                    st.lists.resize(n);
                    st.counts.resize(n);
                    groups.push_back(std::move(st));
                    candidates.push_back(g);
                }
                // Taken after the push_back above, which may reallocate and would leave an earlier
                // reference dangling.
                GroupState& st = groups[g];
                for (std::size_t a = 0; a < n; ++a) {
                    const auto& acc = s.accumulators[a];
                    auto v = evaluate(acc.expr, d);
                    switch (acc.kind) {
                    case Acc::Sum:
                    case Acc::Avg:
                        // Missing and non-numeric values add to neither the sum nor the count, so
                        // $avg over 2, "x" and 4 is 6 / 2 = 3.
                        if (v && v->is_number()) {
                            st.sums[a].add(*v);
                            st.counts[a]++;
                        } else if (v && v->is<bson::Decimal128>()) {
                            st.sums[a].add(*v);
                            st.counts[a]++;
                        }
                        break;
                    case Acc::First:
                        // The count rises at the group's first document even if its value is
                        // missing, so a missing value followed by 5 gives Null and not 5.
                        if (st.counts[a]++ == 0) st.values[a] = v.value_or(Value());
                        break;
                    case Acc::Last: st.values[a] = v.value_or(Value()); break;
                    case Acc::Push:
                        // A missing value is left out of the list, but an explicit Null is pushed.
                        if (v) st.lists[a].push_back(std::move(*v));
                        break;
                    case Acc::AddToSet:
                        if (v) {
                            // Compares with every value gathered so far, so the cost grows with
                            // the number of distinct values in the group. The first of several
                            // equal values is the one kept.
                            bool seen = false;
                            for (const auto& x : st.lists[a])
                                if (compare_values(x, *v) == 0) seen = true;
                            if (!seen) st.lists[a].push_back(std::move(*v));
                        }
                        break;
                    case Acc::Min:
                    case Acc::Max:
                        // Null and missing values do not take part, so a Null cannot become the
                        // minimum.
                        if (v && !v->is_null()) {
                            if (!st.values[a]) {
                                st.values[a] = std::move(*v);
                            } else {
                                int c = compare_values(*v, *st.values[a]);
                                // The comparison is strict, so among equal values the earliest
                                // stays.
                                if (acc.kind == Acc::Min ? c < 0 : c > 0) st.values[a] = std::move(*v);
                            }
                        }
                        break;
                    }
                }
            }
            std::vector<Document> out;
            out.reserve(groups.size());
            for (auto& st : groups) {
                // Groups come out in the order in which their ids first appeared, each with `_id`
                // first.
                Document d{{"_id", std::move(st.id)}};
                for (std::size_t a = 0; a < n; ++a) {
                    const auto& acc = s.accumulators[a];
                    switch (acc.kind) {
                    case Acc::Sum: d.append(acc.field, st.sums[a].result()); break;
                    case Acc::Avg:
                        // Without numeric input the average is Null, which also avoids a division
                        // by zero. $sum gives an Int32 0 in the same case.
                        if (st.counts[a] == 0) {
                            d.append(acc.field, Value());
                        } else {
                            Sum copy = st.sums[a];
                            // The total of integer inputs is still in `integer`, so it has to be
                            // converted before `real` is read: 3 and 4 give 7.0 / 2 = 3.5.
                            copy.to_double();
                            d.append(acc.field, copy.real / static_cast<double>(st.counts[a]));
                        }
                        break;
                    case Acc::First:
                    case Acc::Last:
                    case Acc::Min:
                    // A $min or $max that met no usable value has an empty slot, which is written
                    // as Null so that the field is still present.
                    case Acc::Max: d.append(acc.field, st.values[a].value_or(Value())); break;
                    case Acc::Push:
                    case Acc::AddToSet: d.append(acc.field, std::move(st.lists[a])); break;
                    }
                }
                out.push_back(std::move(d));
            }
            docs = std::move(out);
            break;
        }
        }
    }
    return docs;
}

} // namespace veldana::db::store
