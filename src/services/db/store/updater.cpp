#include "db/store/updater.hpp"

#include "bson/json.hpp"
#include "db/store/compare.hpp"
#include "db/store/error.hpp"
#include "db/store/matcher.hpp"
#include "db/store/path.hpp"

#include <limits>
#include <string>
#include <vector>

namespace veldana::db::store {

using bson::Array;
using bson::Document;
using bson::Value;

namespace {

enum class Kind { Set, Unset, Inc, Push, AddToSet, Pull, SetOnInsert };

struct Action {
    Kind kind;
    std::string path_text;
    std::vector<std::string> path;
    Value value;
    std::vector<Value> each;             // Push, AddToSet
    std::shared_ptr<const Matcher> pull; // Pull by condition (element wrapped as {"v": element})
    bool pull_on_documents = false;      // Pull with a plain document: a query on each element document
};

bool is_operator_document(const Value& v) {
    return v.is_document() && !v.as_document().empty() && !v.as_document().at(0).key.empty() &&
           v.as_document().at(0).key[0] == '$';
}

std::string id_text(const Document& doc) {
    const Value* id = doc.get("_id");
    return id ? "{_id: " + bson::to_json_string(*id) + "}" : "{}";
}

bool conflicts(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 && longer[shorter.size()] == '.';
}

// The value the path names, or nullptr; arrays are indexed by position only.
Value* find_mutable(Document& doc, const std::vector<std::string>& path) {
    Value* cur = nullptr;
    Document* d = &doc;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (d) {
            cur = d->get(path[i]);
        } else if (cur && cur->is_array()) {
            auto idx = array_index(path[i]);
            cur = idx && *idx < cur->as_array().size() ? &cur->as_array()[*idx] : nullptr;
        } else {
            return nullptr;
        }
        if (!cur) return nullptr;
        d = cur->is_document() ? &cur->as_document() : nullptr;
    }
    return cur;
}

// The slot at the path, made (with documents on the way) when absent.
Result<Value*> ensure_path(Document& doc, const std::vector<std::string>& path, const std::string& path_text) {
    Value* cur = nullptr;
    Document* d = &doc;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& part = path[i];
        const bool last = i + 1 == path.size();
        if (d) {
            cur = d->get(part);
            if (!cur) {
                d->append(part, last ? Value() : Value(Document{}));
                cur = &d->at(d->size() - 1).value;
            }
        } else if (cur && cur->is_array()) {
            auto idx = array_index(part);
            if (!idx)
                return bad_value("Cannot create field '" + part + "' in element {" + path[i - 1] + ": " +
                                     bson::to_json_string(*cur) + "}",
                                 28);
            auto& arr = cur->as_array();
            while (arr.size() <= *idx) arr.push_back(Value());
            cur = &arr[*idx];
            if (!last && cur->is_null()) *cur = Document{};
        } else {
            return bad_value("Cannot create field '" + part + "' in element {" + path[i - 1] + ": " +
                                 bson::to_json_string(*cur) + "} while updating " + path_text,
                             28);
        }
        d = cur->is_document() ? &cur->as_document() : nullptr;
    }
    return cur;
}

void unset_path(Document& doc, const std::vector<std::string>& path) {
    if (path.size() == 1) {
        doc.erase(path[0]);
        return;
    }
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    Value* p = find_mutable(doc, parent);
    if (!p) return;
    if (p->is_document()) {
        p->as_document().erase(path.back());
    } else if (p->is_array()) {
        auto idx = array_index(path.back());
        if (idx && *idx < p->as_array().size()) p->as_array()[*idx] = Value();
    }
}

Result<Value> add_numbers(const Value& a, const Value& b, const std::string& path, const Document& doc) {
    if (a.is<double>() || b.is<double>()) return Value(a.number_as_double() + b.number_as_double());
    std::int64_t x = a.is<std::int32_t>() ? a.as_int32() : a.as_int64();
    std::int64_t y = b.is<std::int32_t>() ? b.as_int32() : b.as_int64();
    std::int64_t sum;
    if (__builtin_add_overflow(x, y, &sum))
        return bad_value("Failed to apply $inc operations to current value of '" + path + "' for document " +
                         id_text(doc) + ": the result overflows a 64-bit integer");
    if (a.is<std::int32_t>() && b.is<std::int32_t>() && sum >= std::numeric_limits<std::int32_t>::min() &&
        sum <= std::numeric_limits<std::int32_t>::max())
        return Value(static_cast<std::int32_t>(sum));
    return Value(sum);
}

bool contains_equal(const Array& arr, const Value& v) {
    for (const auto& el : arr)
        if (canonical_rank(el) == canonical_rank(v) && compare_values(el, v) == 0) return true;
    return false;
}

Result<Action> compile_action(Kind kind, const std::string& path, const Value& v) {
    Action a;
    a.kind = kind;
    a.path_text = path;
    a.path = split_path(path);
    for (const auto& part : a.path)
        if (part.empty()) return bad_value("The update path '" + path + "' contains an empty field name", 56);
    a.value = v;
    if (kind == Kind::Inc && !v.is_number())
        return bad_value("Cannot increment with non-numeric argument: {" + path + ": " + bson::to_json_string(v) + "}",
                         14);
    if (kind == Kind::Push || kind == Kind::AddToSet) {
        if (is_operator_document(v)) {
            const Document& mods = v.as_document();
            for (const auto& m : mods)
                if (m.key != "$each") return unsupported(m.key + " in " + (kind == Kind::Push ? "$push" : "$addToSet"));
            const Value* each = mods.get("$each");
            if (!each || !each->is_array())
                return bad_value("The argument to $each in " + std::string(kind == Kind::Push ? "$push" : "$addToSet") +
                                 " must be an array");
            a.each = each->as_array().values();
        } else {
            a.each = {v};
        }
    }
    if (kind == Kind::Pull) {
        if (is_operator_document(v)) {
            VELDANA_TRY_ASSIGN(auto m, Matcher::compile(Document{{"v", v}}));
            a.pull = std::make_shared<const Matcher>(std::move(m));
        } else if (v.is_document()) {
            VELDANA_TRY_ASSIGN(auto m, Matcher::compile(v.as_document()));
            a.pull = std::make_shared<const Matcher>(std::move(m));
            a.pull_on_documents = true;
        } else if (v.is<bson::Regex>()) {
            VELDANA_TRY_ASSIGN(auto m, Matcher::compile(Document{{"v", v}}));
            a.pull = std::make_shared<const Matcher>(std::move(m));
        }
    }
    return a;
}

Status apply_action(const Action& a, Document& doc, bool inserting) {
    switch (a.kind) {
    case Kind::SetOnInsert:
        if (!inserting) return ok_status();
        [[fallthrough]];
    case Kind::Set: {
        VELDANA_TRY_ASSIGN(Value * slot, ensure_path(doc, a.path, a.path_text));
        *slot = a.value;
        return ok_status();
    }
    case Kind::Unset: unset_path(doc, a.path); return ok_status();
    case Kind::Inc: {
        Value* cur = find_mutable(doc, a.path);
        if (cur && !cur->is_number())
            return bad_value("Cannot apply $inc to a value of non-numeric type. " + id_text(doc) + " has the field '" +
                                 a.path.back() + "' of non-numeric type " + std::string(bson::type_name(cur->type())),
                             14);
        if (cur && cur->is<bson::Decimal128>()) return unsupported("$inc on a decimal");
        if (!cur) {
            VELDANA_TRY_ASSIGN(Value * slot, ensure_path(doc, a.path, a.path_text));
            *slot = a.value;
            return ok_status();
        }
        VELDANA_TRY_ASSIGN(auto sum, add_numbers(*cur, a.value, a.path_text, doc));
        *cur = std::move(sum);
        return ok_status();
    }
    case Kind::Push:
    case Kind::AddToSet: {
        Value* cur = find_mutable(doc, a.path);
        if (cur && !cur->is_array())
            return bad_value("The field '" + a.path_text + "' must be an array but is of type " +
                                 std::string(bson::type_name(cur->type())) + " in document " + id_text(doc),
                             a.kind == Kind::Push ? 2 : 14);
        if (!cur) {
            VELDANA_TRY_ASSIGN(cur, ensure_path(doc, a.path, a.path_text));
            *cur = Array{};
        }
        auto& arr = cur->as_array();
        for (const auto& v : a.each)
            if (a.kind == Kind::Push || !contains_equal(arr, v)) arr.push_back(v);
        return ok_status();
    }
    case Kind::Pull: {
        Value* cur = find_mutable(doc, a.path);
        if (!cur) return ok_status();
        if (!cur->is_array()) return bad_value("Cannot apply $pull to a non-array value", 2);
        auto& values = cur->as_array().values();
        std::vector<Value> kept;
        kept.reserve(values.size());
        for (auto& el : values) {
            bool remove;
            if (a.pull_on_documents)
                remove = el.is_document() && a.pull->matches(el.as_document());
            else if (a.pull)
                remove = a.pull->matches(Document{{"v", el}});
            else
                remove = canonical_rank(el) == canonical_rank(a.value) && compare_values(el, a.value) == 0;
            if (!remove) kept.push_back(std::move(el));
        }
        values = std::move(kept);
        return ok_status();
    }
    }
    return ok_status();
}

} // namespace

struct Updater::Plan {
    bool replacement = false;
    Document replacement_doc;
    std::vector<Action> actions;
};

Updater::Updater() = default;
Updater::~Updater() = default;
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;

bool Updater::is_replacement() const { return plan_ && plan_->replacement; }

Result<Updater> Updater::compile(const Document& update) {
    auto plan = std::make_shared<Plan>();
    bool any_operator = false, any_plain = false;
    for (const auto& e : update) (e.key.size() && e.key[0] == '$' ? any_operator : any_plain) = true;
    if (any_operator && any_plain)
        return bad_value("Unknown modifier: " + update.at(0).key +
                             ". Expected a valid update modifier or pipeline-style update specified as an array",
                         9);
    if (!any_operator) {
        plan->replacement = true;
        plan->replacement_doc = update;
    } else {
        std::vector<std::string> seen;
        for (const auto& e : update) {
            Kind kind;
            if (e.key == "$set")
                kind = Kind::Set;
            else if (e.key == "$unset")
                kind = Kind::Unset;
            else if (e.key == "$inc")
                kind = Kind::Inc;
            else if (e.key == "$push")
                kind = Kind::Push;
            else if (e.key == "$addToSet")
                kind = Kind::AddToSet;
            else if (e.key == "$pull")
                kind = Kind::Pull;
            else if (e.key == "$setOnInsert")
                kind = Kind::SetOnInsert;
            else
                return unsupported(e.key);
            if (!e.value.is_document())
                return bad_value("Modifiers operate on fields but we found type " +
                                     std::string(bson::type_name(e.value.type())) +
                                     " instead. For example: {$mod: {<field>: ...}} not {" + e.key + ": " +
                                     bson::to_json_string(e.value) + "}",
                                 9);
            for (const auto& f : e.value.as_document()) {
                for (const auto& s : seen)
                    if (conflicts(s, f.key))
                        return bad_value("Updating the path '" + f.key + "' would create a conflict at '" +
                                             (s.size() < f.key.size() ? s : f.key) + "'",
                                         40);
                seen.push_back(f.key);
                VELDANA_TRY_ASSIGN(auto action, compile_action(kind, f.key, f.value));
                plan->actions.push_back(std::move(action));
            }
        }
    }
    Updater u;
    u.plan_ = std::move(plan);
    return u;
}

Status Updater::apply(Document& doc, bool inserting) const {
    if (!plan_) return ok_status();
    const Value* old_id = doc.get("_id");
    Value id_before = old_id ? *old_id : Value();
    const bool had_id = old_id != nullptr;
    if (plan_->replacement) {
        Document next = plan_->replacement_doc;
        if (had_id) {
            const Value* new_id = next.get("_id");
            if (new_id && compare_values(*new_id, id_before) != 0)
                return bad_value(
                    "After applying the update, the (immutable) field '_id' was found to have been altered to _id: " +
                        bson::to_json_string(*new_id),
                    66);
            next.erase("_id");
            next.prepend("_id", id_before);
        }
        doc = std::move(next);
        return ok_status();
    }
    for (const auto& a : plan_->actions) VELDANA_TRY(apply_action(a, doc, inserting));
    if (had_id) {
        const Value* now = doc.get("_id");
        if (!now || !(*now == id_before))
            return bad_value("Performing an update on the path '_id' would modify the immutable field '_id'", 66);
    }
    return ok_status();
}

Status prepare_for_storage(Document& doc) {
    if (const Value* id = doc.get("_id")) {
        if (id->is_array()) return bad_value("can't use an array for _id", 2);
        if (id->is<bson::Regex>()) return bad_value("can't use a regex for _id", 2);
        if (doc.at(0).key != "_id") {
            Value keep = *id;
            doc.erase("_id");
            doc.prepend("_id", std::move(keep));
        }
        return ok_status();
    }
    doc.prepend("_id", bson::ObjectId::generate());
    return ok_status();
}

} // namespace veldana::db::store
