/*
 * Keeps BSON documents in SQLite tables and answers MongoDB-style calls over them. A collection is
 * a table of encoded documents, an index is a table of (key, doc_id) rows whose byte order follows
 * the indexed values, and two catalog tables name them. A read compiles its filter, finds the
 * collection in an in-memory catalog, picks an index or a scan, and matches rows inside a read
 * transaction. A write takes the write mutex first, then a pooled connection, and changes
 * documents and index rows in one transaction. Catalog entries are immutable once published, so a
 * change puts a new one in place after its commit.
 */
#include "db/store/embedded_store.hpp"

#include "bson/codec.hpp"
#include "bson/json.hpp"
#include "db/store/aggregate.hpp"
#include "db/store/clean_close.hpp"
#include "db/store/compare.hpp"
#include "db/store/error.hpp"
#include "db/store/index_key.hpp"
#include "db/store/matcher.hpp"
#include "db/store/path.hpp"
#include "db/store/query.hpp"
#include "db/store/sqlite.hpp"
#include "db/store/updater.hpp"
#include "logging/log.hpp"
#include "rt/mutex.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

namespace veldana::db::store {

using bson::Document;
using bson::Value;

namespace {

constexpr std::string_view log_target = "veldana_lib::db::store::embedded_store";
// Caps what the fields after an index's first may multiply the ranges to. With 30 values on the
// first field and 20 on the second the product is 600, over 512, so the 30 ranges of the first
// field are read and the matcher tests the second.
constexpr std::size_t max_ranges = 512;
// insert_many wraps each document's writes in this savepoint, so that a document failing halfway,
// its row written but an index entry refused, is undone without losing the documents before it.
const std::string savepoint_sql = "SAVEPOINT doc";
const std::string release_sql = "RELEASE doc";
const std::string rollback_to_sql = "ROLLBACK TO doc";

// One index: its definition and what is derived from it. make_index fills the definition, and
// place() must follow once the catalog row has given an id, since the statements are empty until
// then.
struct IndexInfo {
    // The row id in catalog_indexes, which also names the table: id 7 is table x7.
    std::int64_t id = 0;
    std::string name;
    Document keys;
    // The key field names split into path steps, in the order of `keys`: index_entries takes
    // paths[f] and keys.at(f) as the same field.
    std::vector<std::vector<std::string>> paths;
    bool unique = false;
    std::optional<Document> partial;
    // Compiled from `partial`, null when there is none. Shared, so that copying a CollectionInfo
    // to add an index does not compile it again.
    std::shared_ptr<const Matcher> partial_matcher;
    // Set when a key's value is a string. Such an index has a table but gets no entries, and
    // plan() passes it over.
    bool text = false;
    // The statements on its table, made once (they run for every document written).
    struct {
        // Built by place() from the table names. They differ in what they return: `range` joins to
        // the documents, `ids_in_range` and `count_in_range` stay within the index table.
        std::string insert, others_with_key, erase, erase_doc, range, ids_in_range, count_in_range;
    } sql;

    std::string table() const { return "x" + std::to_string(id); }
    // Fixes the id and writes the statements for it. The collection's table must have its name by
    // then, as two statements join to it: index 7 of collection 3 reads "FROM x7 k JOIN c3 c".
    void place(std::int64_t table_id, const std::string& collection_table) {
        id = table_id;
        const std::string t = table();
        // A pair that is there already is passed over. rewrite_doc counts on this: it sends an
        // entry whose key is unchanged through add_entries again just to have its value checked,
        // and the row then exists.
        sql.insert = "INSERT OR IGNORE INTO " + t + " (key, doc_id) VALUES (?1, ?2)";
        // Leaves out the document being written, which would otherwise collide with its own
        // earlier entry, and returns the other's document because equal keys alone do not prove
        // equal values.
        sql.others_with_key = "SELECT k.doc_id, c.doc FROM " + t + " k JOIN " + collection_table +
                              " c ON c.id = k.doc_id WHERE k.key = ?1 AND k.doc_id <> ?2";
        sql.erase = "DELETE FROM " + t + " WHERE key = ?1 AND doc_id = ?2";
        sql.erase_doc = "DELETE FROM " + t + " WHERE doc_id = ?1";
        // Half-open, like the planned ranges. A document comes once for each of its entries in the
        // range, so readers of this statement drop repeats by id.
        sql.range = "SELECT c.id, c.doc FROM " + t + " k JOIN " + collection_table +
                    " c ON c.id = k.doc_id WHERE k.key >= ?1 AND k.key < ?2";
        sql.ids_in_range = "SELECT doc_id FROM " + t + " WHERE key >= ?1 AND key < ?2";
        // The inner LIMIT ends the reading, not just the answer: with ?3 at 40, a range of 10000
        // entries costs 40 steps and counts as 40.
        sql.count_in_range = "SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE key >= ?1 AND key < ?2 LIMIT ?3)";
    }
    // The pair is the primary key of a table without row ids, so the table is itself the ordered
    // tree that range reads walk. Several documents may hold one key here even under a unique
    // index; uniqueness is enforced by add_entries, which can compare the values.
    std::string create_table_sql() const {
        return "CREATE TABLE " + table() +
               " (key BLOB NOT NULL, doc_id INTEGER NOT NULL, PRIMARY KEY (key, doc_id)) "
               "WITHOUT ROWID";
    }

    // The definition in the form that list_indexes returns and error messages quote. The optional
    // parts appear when they are set, so a plain index shows v, key and name.
    Document spec() const {
        Document d{{"v", 2}, {"key", keys}, {"name", name}};
        if (unique) d.append("unique", true);
        if (partial) d.append("partialFilterExpression", *partial);
        return d;
    }
};

} // namespace

// A collection as the catalog holds it. Readers share it as const and may keep it for a whole
// call, so a published one must not be edited: create_indexes copies it, adds to the copy and
// publishes that.
struct CollectionInfo {
    std::int64_t id = 0;
    std::string db;
    std::string name;
    // In id order when loaded, with new ones appended. The order counts in plan(), where the
    // earlier of two equally good indexes is kept.
    std::vector<IndexInfo> indexes;
    struct {
        std::string insert, update, erase, scan;
    } sql;

    std::string table() const { return "c" + std::to_string(id); }
    // Takes the row id from catalog_collections and derives the table name and statements from it:
    // id 3 gives table c3. Indexes are placed after this, as their statements need that name.
    void place(std::int64_t table_id) {
        id = table_id;
        const std::string t = table();
        sql.insert = "INSERT INTO " + t + " (doc) VALUES (?1)";
        sql.update = "UPDATE " + t + " SET doc = ?1 WHERE id = ?2";
        sql.erase = "DELETE FROM " + t + " WHERE id = ?1";
        // `id` is the table's row id, so this order is the one the table is stored in and needs no
        // sort. It makes an unsorted find without an index return rows in a steady order.
        sql.scan = "SELECT id, doc FROM " + t + " ORDER BY id";
    }
    std::string ns() const { return db + "." + name; }
};

namespace {

using InfoPtr = std::shared_ptr<const CollectionInfo>;

// Serves documents that are already computed, in one pass from front to back. It holds no
// connection and no transaction, so the cursor may outlive both.
class VectorSource final : public CursorSource {
public:
    explicit VectorSource(std::vector<Document> docs) : docs_(std::move(docs)) {}
    Result<std::optional<Document>> next() override {
        if (pos_ >= docs_.size()) return std::optional<Document>{};
        // The document is moved out and its slot left hollow, which is fine because the position
        // does not go back.
        return std::optional<Document>(std::move(docs_[pos_++]));
    }
    std::size_t left() const override { return docs_.size() - pos_; }

private:
    std::vector<Document> docs_;
    std::size_t pos_ = 0;
};

Cursor make_cursor(std::vector<Document> docs) { return Cursor(std::make_unique<VectorSource>(std::move(docs))); }

// Values in the shell form MongoDB uses in duplicate-key messages.
std::string shell_value(const Value& v) {
    switch (v.type()) {
    case bson::Type::String: return bson::to_json_string(v);
    case bson::Type::ObjectId: return "ObjectId('" + v.as_object_id().to_hex() + "')";
    case bson::Type::DateTime: return "new Date(" + std::to_string(v.as_datetime().millis) + ")";
    case bson::Type::Int64: return std::to_string(v.as_int64());
    case bson::Type::Double: {
        double d = v.as_double();
        // A whole number prints with ".0", so 5.0 gives "5.0" and 0.5 falls through to the JSON
        // form. The bound keeps the cast within long long and within the integers a double holds
        // exactly; infinities and NaN are stopped by the first test.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d)) + ".0";
        return bson::to_json_string(v);
    }
    case bson::Type::Document: {
        std::string out = "{ ";
        bool first = true;
        for (const auto& e : v.as_document()) {
            if (!first) out += ", ";
            first = false;
            out += e.key + ": " + shell_value(e.value);
        }
        // The opening brace brings its own space, so an empty document needs just the closing
        // brace to read "{ }".
        return out + (first ? "}" : " }");
    }
    case bson::Type::Array: {
        std::string out = "[ ";
        bool first = true;
        for (const auto& el : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            out += shell_value(el);
        }
        return out + (first ? "]" : " ]");
    }
    default: return bson::to_json_string(v);
    }
}

// One row to be written to an index table, with the values its key was made from. The values stay
// in memory: they settle whether two equal keys are a real duplicate.
struct IndexEntry {
    std::string key;
    std::vector<Value> tuple;
};

// One entry per combination of the values each key field takes (arrays give
// one per element); a missing field counts as null.
Result<std::vector<IndexEntry>> index_entries(const IndexInfo& idx, const Document& doc) {
    if (idx.text) return std::vector<IndexEntry>{};
    // A document outside the partial filter has no entries. An update that moves a document into
    // or out of the filter therefore shows in rewrite_doc as entries added or gone, with no case
    // of its own.
    if (idx.partial_matcher && !idx.partial_matcher->matches(doc)) return std::vector<IndexEntry>{};
    // The values found for each key field, in key order. A null pointer stands for a missing
    // value.
    std::vector<std::vector<const Value*>> per_field;
    std::vector<std::string> array_fields;
    for (std::size_t f = 0; f < idx.paths.size(); ++f) {
        std::vector<const Value*> values;
        bool from_array = false;
        for (const Value* v : resolve(doc, idx.paths[f])) {
            if (v && v->is_array()) {
                from_array = true;
                // An empty array is entered as a missing value. With no value at all the product
                // below would come out empty and the document would be absent from the index,
                // unseen by queries on its other fields.
                if (v->as_array().empty()) values.push_back(nullptr);
                // The elements are entered, not the array itself; eq_usable keeps whole-array
                // equality away from the index for that reason.
                for (const auto& el : v->as_array()) values.push_back(&el);
            } else {
                values.push_back(v);
            }
        }
        // More than one value counts as an array too: the path then reached several values on its
        // way down.
        if (from_array || values.size() > 1) array_fields.push_back(idx.keys.at(f).key);
        per_field.push_back(std::move(values));
    }
    // As the server: one array per compound key at most, or the entries multiply.
    if (array_fields.size() > 1)
        return bad_value("cannot index parallel arrays [" + array_fields[1] + "] [" + array_fields[0] + "]", 171);
    // Starts from one empty entry, which each field multiplies by its values. For the index {a: 1,
    // b: 1} and the document {a: [1, 2], b: 5} it goes from one entry to (1) and (2), then to (1,
    // 5) and (2, 5).
    std::vector<IndexEntry> out{IndexEntry{}};
    for (const auto& values : per_field) {
        std::vector<IndexEntry> next;
        for (const auto& partial : out)
            for (const Value* v : values) {
                IndexEntry e = partial;
                // The parts are joined in key order, so the bytes of the leading fields are a
                // prefix of the whole key. index_ranges builds its prefixes with the same call.
                // The declared direction is not used here: a descending field is stored like an
                // ascending one.
                append_key(e.key, v);
                e.tuple.push_back(v ? *v : Value());
                next.push_back(std::move(e));
            }
        out = std::move(next);
    }
    // rewrite_doc walks two of these lists side by side and needs them sorted by key with no key
    // repeated.
    std::sort(out.begin(), out.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
    // An array with a repeated element, such as ["x", "x"], gives one entry.
    out.erase(
        std::unique(out.begin(), out.end(), [](const IndexEntry& a, const IndexEntry& b) { return a.key == b.key; }),
        out.end());
    return out;
}

// Decides whether two entries with the same key bytes hold the same values: each position must
// agree in type rank and compare as equal.
bool tuples_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (canonical_rank(a[i]) != canonical_rank(b[i]) || compare_values(a[i], b[i]) != 0) return false;
    return true;
}

// Builds the error in the server's wording, with the tuple's values paired to the key fields by
// position. For a string "x" under the index name_1 it ends in: index: name_1 dup key: { name: "x"
// }.
AppError duplicate_key(const CollectionInfo& info, const IndexInfo& idx, const std::vector<Value>& tuple) {
    std::string dup = "{ ";
    for (std::size_t i = 0; i < tuple.size(); ++i) {
        if (i) dup += ", ";
        dup += idx.keys.at(i).key + ": " + shell_value(tuple[i]);
    }
    dup += " }";
    return store_error(ErrorKind::Write, duplicate_key_code,
                       "E11000 duplicate key error collection: " + info.ns() + " index: " + idx.name +
                           " dup key: " + dup);
}

// The `_id` of a stored document as hex, read from its first element without
// decoding the rest (which may be what is damaged); "<no _id>" when it is not
// an ObjectId there.
std::string leading_object_id(std::span<const std::uint8_t> blob) {
    // BSON opens with a 4-byte length, then the first element: a type byte, its name with a
    // closing zero byte, and the value. For an ObjectId under `_id` the name starts at offset 5
    // and the 12 bytes at offset 9, so at least 21 bytes are needed.
    constexpr std::uint8_t object_id_type = 0x07;
    // The explicit length takes the closing zero byte into the comparison, so a longer name that
    // starts with _id does not pass.
    constexpr std::string_view key{"_id\0", 4};
    // The size is tested first, which keeps the reads after it inside a blob that may be cut
    // short.
    if (blob.size() < 4 + 1 + key.size() + 12 || blob[4] != object_id_type ||
        std::string_view(reinterpret_cast<const char*>(blob.data()) + 5, key.size()) != key)
        return "<no _id>";
    bson::ObjectId::Bytes bytes;
    std::copy_n(blob.begin() + 5 + key.size(), bytes.size(), bytes.begin());
    return bson::ObjectId(bytes).to_hex();
}

// Which top-level fields of a stored document a reader decodes.
using Fields = Projection::TopLevel;

// Without `fields` the whole document is decoded. An inclusion decodes the named fields, an
// exclusion the others, and an exclusion that names nothing is a whole decode again. A failure
// comes back as an internal error, and the caller chooses between leaving the row out and failing.
Result<Document> decode_row(std::span<const std::uint8_t> blob, const Fields* fields = nullptr) {
    auto doc = !fields                  ? bson::decode(blob)
               : fields->inclusion      ? bson::decode_fields(blob, fields->fields)
               : fields->fields.empty() ? bson::decode(blob)
                                        : bson::decode_except(blob, fields->fields);
    if (!doc) return store_error(ErrorKind::Internal, 0, "stored document is unreadable: " + doc.error().text());
    return std::move(*doc);
}

// One damaged document must not fail every query or index build that meets
// it: it is left out, and said so with its id.
void warn_unreadable(const CollectionInfo& info, std::span<const std::uint8_t> blob, const AppError& error) {
    log::warn(log_target, "skipping unreadable stored document",
              {{"collection", info.ns()}, {"_id", leading_object_id(blob)}, {"error", error.text()}});
}

// ---- query planning

struct FieldBounds {
    // Kept apart from `eq` because an equality may have no values: {$in: []} sets this with an
    // empty list, which gives no ranges and so no rows, where an unset flag would mean no equality
    // to use.
    bool has_eq = false;
    std::vector<Value> eq;
    // The first usable lower and upper limits met for the field; either may be missing.
    std::optional<Value> lower;
    std::optional<Value> upper;
    // Whether keys equal to the limit are read. This can be true for a $gt as well, when the
    // limit's key may belong to other values too.
    bool lower_inclusive = true;
    bool upper_inclusive = true;
};

// Whether distinct values of this kind always have distinct keys (int64 beyond
// 2^53 may share the key of a neighbouring double).
bool exact_key(const Value& v) {
    // Values other than int64 pass here. Both ends are left out because 2^53 is also what 2^53 + 1
    // rounds to as a double, so the limit itself may already share its key.
    if (!v.is<std::int64_t>()) return true;
    std::int64_t x = v.as_int64();
    return x > -(std::int64_t{1} << 53) && x < (std::int64_t{1} << 53);
}

// An array is refused since entries hold its elements, a regular expression since it is a test and
// not one value, and a document opening with a $ key since it is made of operators. An empty
// document is a plain value and passes.
bool eq_usable(const Value& v) {
    if (v.is_array() || v.is<bson::Regex>()) return false;
    if (v.is_document() && !v.as_document().empty() && !v.as_document().at(0).key.empty() &&
        v.as_document().at(0).key[0] == '$')
        return false;
    return true;
}

// The types whose ordering a key range can follow. Refusing a value costs no more than speed: the
// limit is then left out of the plan and the matcher applies it.
bool range_usable(const Value& v) {
    switch (v.type()) {
    case bson::Type::Double: return !std::isnan(v.as_double());
    case bson::Type::Int32:
    case bson::Type::Int64:
    case bson::Type::String:
    case bson::Type::ObjectId:
    case bson::Type::DateTime:
    case bson::Type::Bool:
    case bson::Type::Timestamp: return true;
    default: return false;
    }
}

// Gathers, by field, the conditions an index could serve. It enters $and, whose parts must all
// hold, and leaves out what it cannot use. What is left out still gets tested: unless covered_by
// accepts the filter, each row read goes through the matcher.
void collect_bounds(const Document& filter, std::map<std::string, FieldBounds, std::less<>>& out) {
    for (const auto& e : filter) {
        if (e.key == "$and" && e.value.is_array()) {
            for (const auto& item : e.value.as_array())
                if (item.is_document()) collect_bounds(item.as_document(), out);
            continue;
        }
        // Other top-level operators are passed over. Under $or a document may match through a
        // different branch, so a limit from one branch would lose rows.
        if (!e.key.empty() && e.key[0] == '$') continue;
        // The entry is made even if nothing usable follows; fit_index treats one with neither
        // equality nor limit as the end of the usable fields.
        FieldBounds& b = out[e.key];
        auto set_eq = [&b](std::vector<Value> values) {
            // The first equality is kept and a second one left to the matcher. Under {$and: [{a:
            // 1}, {a: 2}]} the document {a: [1, 2]} matches both through different elements, so
            // intersecting the lists would lose it.
            if (b.has_eq) return;
            b.has_eq = true;
            b.eq = std::move(values);
        };
        const Value& v = e.value;
        // A value is a set of operators if its first key starts with $: {a: {$gt: 3}} is a limit,
        // while {a: {b: 3}} asks for equality with that subdocument.
        bool ops = v.is_document() && !v.as_document().empty() && !v.as_document().at(0).key.empty() &&
                   v.as_document().at(0).key[0] == '$';
        if (!ops) {
            if (eq_usable(v)) set_eq({v});
            continue;
        }
        for (const auto& op : v.as_document()) {
            if (op.key == "$eq" && eq_usable(op.value)) {
                set_eq({op.value});
            } else if (op.key == "$in" && op.value.is_array()) {
                // One unusable item, such as a regular expression, spoils the whole list, because
                // the ranges of the others would miss what it matches. An empty list stays true
                // and becomes an equality with no values.
                bool all = true;
                for (const auto& item : op.value.as_array()) all = all && eq_usable(item);
                if (all) set_eq(op.value.as_array().values());
            } else if ((op.key == "$gt" || op.key == "$gte") && range_usable(op.value)) {
                if (!b.lower) {
                    b.lower = op.value;
                    // For a $gt on an int64 whose key may be shared, the limit is read
                    // inclusively. A larger number with the same key would otherwise be passed
                    // over; the matcher drops the rows that are not larger.
                    b.lower_inclusive = op.key == "$gte" || !exact_key(op.value);
                }
            } else if ((op.key == "$lt" || op.key == "$lte") && range_usable(op.value)) {
                if (!b.upper) {
                    b.upper = op.value;
                    // The same widening at the upper end, for $lt.
                    b.upper_inclusive = op.key == "$lte" || !exact_key(op.value);
                }
            }
        }
    }
}

// How candidates() and count() are to read. A null index means a scan of the collection; an index
// with no ranges means that nothing can match.
struct Plan {
    // Points into the CollectionInfo the plan was made from, so the caller's reference to that
    // must outlast the plan.
    const IndexInfo* index = nullptr;
    std::vector<std::pair<std::string, std::string>> ranges; // [low, high)
    // Every condition of the filter is an equality the ranges answer exactly:
    // the index alone says which documents match.
    bool covers_filter = false;
};

// How well an index serves the bounds: equalities on its leading fields, then
// a range on the next.
struct IndexFit {
    const IndexInfo* index = nullptr;
    std::size_t eq = 0;
    bool range = false;
    // An equality weighs two and the closing range one, so two equalities (4) beat one equality
    // with a range (3), and a range decides between indexes with as many equalities.
    int score() const { return static_cast<int>(eq) * 2 + (range ? 1 : 0); }
};

// Walks the key fields from the first and stops where the filter has nothing to offer, since a key
// can be sought only by its leading bytes. With the index {a: 1, b: 1, c: 1} and the filter {a: 1,
// c: 2} it counts one equality; c is out of reach behind b.
IndexFit fit_index(const IndexInfo& idx, const std::map<std::string, FieldBounds, std::less<>>& bounds) {
    IndexFit fit{&idx};
    for (const auto& f : idx.keys) {
        auto it = bounds.find(f.key);
        if (it == bounds.end()) break;
        if (it->second.has_eq) {
            ++fit.eq;
            continue;
        }
        // A range ends the walk whatever follows: entries inside it are ordered by this field
        // first, so the next field's values are scattered through it.
        if (it->second.lower || it->second.upper) fit.range = true;
        break;
    }
    return fit;
}

// The key ranges of an index for the bounds. The leading field's values each
// give a range, however many (an $in of ids costs in proportion to its ids);
// the fields after it multiply the ranges only up to `max_ranges`.
std::vector<std::pair<std::string, std::string>>
index_ranges(const IndexFit& fit, const std::map<std::string, FieldBounds, std::less<>>& bounds, std::size_t* eq_used) {
    // For the index {a: 1, b: 1} and the filter {a: {$in: [1, 2]}, b: 5} the prefixes grow from
    // the empty one to (1) and (2), then to (1, 5) and (2, 5), and each ends as one range.
    std::vector<std::pair<std::string, std::string>> ranges;
    // One empty prefix, not none: an index served by a range on its first field has no equality to
    // build on and still needs a start.
    std::vector<std::string> prefixes{std::string()};
    std::size_t used = 0;
    for (; used < fit.eq; ++used) {
        const auto& b = bounds.find(fit.index->keys.at(used).key)->second;
        // The first field is exempt from the cap. Stopping here leaves `used` below fit.eq, which
        // also turns the closing range off below, and the prefixes built so far still cover the
        // rows.
        if (used > 0 && prefixes.size() * std::max<std::size_t>(b.eq.size(), 1) > max_ranges) break;
        std::vector<std::string> next;
        next.reserve(prefixes.size() * b.eq.size());
        for (const auto& p : prefixes)
            for (const auto& v : b.eq) {
                std::string k = p;
                append_key(k, &v);
                next.push_back(std::move(k));
            }
        prefixes = std::move(next);
    }
    // How many equalities went into the ranges, which may be fewer than the fit promised.
    // covered_by must judge by this number.
    if (eq_used) *eq_used = used;
    // A value listed twice, as in {$in: [3, 3, 1]}, would have its range read and counted twice.
    // Sorting also makes the ranges run in key order.
    std::sort(prefixes.begin(), prefixes.end());
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    ranges.reserve(prefixes.size());
    // The range belongs to the field right after the last equality, so it can be added when the
    // prefixes hold them all and not before.
    if (used == fit.eq && fit.range) {
        const auto& b = bounds.find(fit.index->keys.at(used).key)->second;
        for (const auto& p : prefixes) {
            std::string lo = p, hi = p;
            if (b.lower) {
                append_key(lo, &*b.lower);
                // An exclusive limit starts after the keys that open with these bytes, which takes
                // in entries that carry further fields behind the same value.
                if (!b.lower_inclusive) lo = prefix_successor(std::move(lo));
            } else {
                // With no lower limit the range opens at the upper limit's own type: {a: {$lt: 5}}
                // starts at the first number and does not read nulls or missing fields. fit.range
                // says one limit is set, so the other may be read here.
                lo += rank_byte(canonical_rank(*b.upper));
            }
            if (b.upper) {
                append_key(hi, &*b.upper);
                // `hi` is the first key not read. An inclusive limit moves it past the entries
                // holding that value, while for $lt the value's own key is already the right end.
                if (b.upper_inclusive) hi = prefix_successor(std::move(hi));
            } else {
                // With no upper limit the range closes where the next type begins, so {a: {$gt:
                // 5}} does not run on into strings.
                hi += rank_byte(canonical_rank(*b.lower) + 1);
            }
            ranges.emplace_back(std::move(lo), std::move(hi));
        }
    } else {
        for (auto& p : prefixes) {
            // With equalities alone, a range holds the keys that open with the prefix, whatever
            // the remaining fields are.
            std::string hi = prefix_successor(p);
            ranges.emplace_back(std::move(p), std::move(hi));
        }
    }
    return ranges;
}

// Whether a key equality finds exactly the documents the matcher would: a
// plain value whose key no other value shares, on a top-level field.
bool exact_eq_value(const Value& v) {
    // Null is left out because a missing field and an empty array are entered under its key too,
    // and a double because an int64 beyond 2^53 may share its key.
    switch (v.type()) {
    case bson::Type::ObjectId:
    case bson::Type::String:
    case bson::Type::Bool:
    case bson::Type::Int32: return true;
    case bson::Type::Int64: return exact_key(v);
    default: return false;
    }
}

// A filter of plain equalities ({a: x, b: y}), each on a field the index's
// leading equalities use.
bool covered_by(const Document& filter, const IndexInfo& idx, std::size_t eq_used) {
    // An empty filter asks for everything and has no equality to answer. The length test also
    // refuses a field named twice, as in {a: 1, a: 2}: that uses one equality for two conditions,
    // and one of them would go untested.
    if (filter.empty() || filter.size() > eq_used) return false;
    for (const auto& e : filter) {
        if (e.key.empty() || e.key[0] == '$' || e.key.find('.') != std::string::npos) return false;
        if (!exact_eq_value(e.value)) return false;
        bool leading = false;
        // Being in the index is not enough; the field must be among those that went into the
        // ranges. With a field dropped at the range cap the matcher has to run.
        for (std::size_t i = 0; i < eq_used; ++i) leading = leading || idx.keys.at(i).key == e.key;
        if (!leading) return false;
    }
    return true;
}

// A row on its way from SQLite to the caller. `doc` may hold just some of the fields, so it must
// not be written back unless it was read without a field list, as the update calls do.
struct Row {
    std::int64_t id;
    Document doc;
    std::vector<std::uint8_t> bytes; // the stored form, kept when the reader decodes it later
};

// Whole documents decoded as the cursor reaches them: a photo's face encodings
// take several times their stored size once decoded, and a caller that turns
// each into a record of its own never holds more than one.
class StoredRowsSource final : public CursorSource {
public:
    // The collection's info is kept for the warning about an unreadable row, and stays alive with
    // the cursor even if the collection is dropped meanwhile.
    StoredRowsSource(std::vector<Row> rows, std::shared_ptr<const CollectionInfo> info)
        : rows_(std::move(rows)), info_(std::move(info)) {}
    Result<std::optional<Document>> next() override {
        // A row that turns out unreadable is reported and the next one tried, so the cursor may
        // give fewer documents than left() promised.
        while (pos_ < rows_.size()) {
            Row& row = rows_[pos_++];
            row.doc = Document(); // the fields it was matched and sorted on
            // Moved into a local so that the stored bytes are freed when this step ends, which
            // leaves less in memory as the cursor advances.
            std::vector<std::uint8_t> bytes = std::move(row.bytes);
            auto doc = decode_row(bytes);
            if (doc) return std::optional<Document>(std::move(*doc));
            warn_unreadable(*info_, bytes, doc.error());
        }
        return std::optional<Document>{};
    }
    // The kept bytes as they are: the caller's decoding is the only one.
    Result<std::optional<Fetched>> next_fetched() override {
        if (pos_ >= rows_.size()) return std::optional<Fetched>{};
        // Nothing is decoded here, so damage is not noticed or reported on this path; it shows
        // when the caller decodes.
        Row& row = rows_[pos_++];
        row.doc = Document();
        return std::optional<Fetched>(std::move(row.bytes));
    }
    std::size_t left() const override { return rows_.size() - pos_; }

private:
    std::vector<Row> rows_;
    std::shared_ptr<const CollectionInfo> info_;
    std::size_t pos_ = 0;
};

// Row ids an index scan has yielded (a document whose array field gives it
// several entries is read once): open addressing, as a scan yields thousands.
class SeenRows {
public:
    // Whether `id` is new.
    bool insert(std::int64_t id) {
        // The lowest int64 marks a free slot in the table, so that one id cannot be stored there
        // and has a flag of its own. The exchange returns the old flag, which makes the first call
        // answer true and later ones false.
        if (id == kEmpty) return !std::exchange(has_empty_, true);
        // Grows before the table is more than half full, which leaves the free slot that place()
        // needs to end its search. The first id makes 64 slots; the 33rd new one, as 66 is over
        // 64, makes 128.
        if ((count_ + 1) * 2 > slots_.size()) grow();
        if (!place(slots_, id)) return false;
        ++count_;
        return true;
    }

private:
    static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();

    static bool place(std::vector<std::int64_t>& slots, std::int64_t id) {
        // The size is 64 or a doubling of it, hence a power of two, and the mask then stands in
        // for a remainder.
        const std::size_t mask = slots.size() - 1;
        // Row ids often run in sequence; the multiplication scatters them and the shift takes the
        // better mixed bits. It is done unsigned, where overflow is defined to wrap.
        std::size_t i = static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
        // Steps to the next slot, around the end if need be, until it meets the id or a gap. Ids
        // are not removed, so a gap proves the id absent.
        while (slots[i] != kEmpty) {
            if (slots[i] == id) return false;
            i = (i + 1) & mask;
        }
        slots[i] = id;
        return true;
    }

    // The ids are placed again one by one, because a slot depends on the table's size.
    void grow() {
        std::vector<std::int64_t> next(std::max<std::size_t>(64, slots_.size() * 2), kEmpty);
        for (std::int64_t id : slots_)
            if (id != kEmpty) place(next, id);
        slots_ = std::move(next);
    }

    std::vector<std::int64_t> slots_;
    std::size_t count_ = 0;
    bool has_empty_ = false;
};

} // namespace

// What the store holds behind its public class: the connections, the two locks and the catalog.
// The methods here take a connection from the caller and leave the transaction to it, apart from
// ensure_collection and db_stats, which run their own.
struct EmbeddedStore::Impl {
    // `path` is declared before `pool`, so it is copied from `file` before the pool takes the
    // string by move. Swapping the two members would leave `path` empty.
    Impl(std::string file, std::size_t capacity) : path(file), pool(std::move(file), capacity) {}

    const std::string path;
    ConnectionPool pool;
    // Taken before a connection is acquired. In memory there is a single connection, and the
    // opposite order could leave two calls each holding what the other waits for.
    rt::Mutex write_mu; // one writer at a time
    // Guards the map and not the entries, which are immutable. It is held for a lookup or a change
    // of the map and not while SQL runs, so readers are not held up by a long write.
    mutable rt::SharedMutex catalog_mu;
    std::map<std::pair<std::string, std::string>, InfoPtr, std::less<>> catalog VELDANA_GUARDED_BY(catalog_mu);
    // Both counters belong to the EmbeddedStore and are set by its constructor. Until then they
    // are null, so what open() runs earlier, load_catalog, must not touch them.
    std::atomic<std::uint64_t>* examined = nullptr;
    std::atomic<std::uint64_t>* full_scans = nullptr;

    // Null when the collection is unknown. The returned pointer keeps its entry alive even if
    // another thread replaces or drops it.
    InfoPtr lookup(std::string_view db, std::string_view coll) const {
        rt::ReadLock lock(catalog_mu);
        auto it = catalog.find(std::pair<std::string, std::string>(db, coll));
        return it == catalog.end() ? nullptr : it->second;
    }

    void publish(InfoPtr info) {
        rt::WriteLock lock(catalog_mu);
        // std::move here is a mere cast: the pointer is emptied by the assignment itself, after
        // the key has been built from it.
        catalog[{info->db, info->name}] = std::move(info);
    }

    Status load_catalog(Connection& conn);
    Result<InfoPtr> ensure_collection(Connection& conn, std::string_view db, std::string_view coll)
        VELDANA_REQUIRES(write_mu);
    Result<IndexInfo> make_index(const Document& spec);
    Status add_entries(Connection& conn, const CollectionInfo& info, const IndexInfo& idx, std::int64_t doc_id,
                       const std::vector<IndexEntry>& entries);
    Status remove_entries(Connection& conn, const IndexInfo& idx, std::int64_t doc_id,
                          const Result<std::vector<IndexEntry>>& entries);
    Result<std::int64_t> insert_doc(Connection& conn, const CollectionInfo& info, const Document& doc)
        VELDANA_REQUIRES(write_mu);
    Status rewrite_doc(Connection& conn, const CollectionInfo& info, std::int64_t id, const Document& old,
                       const Document& doc) VELDANA_REQUIRES(write_mu);
    Status delete_doc(Connection& conn, const CollectionInfo& info, std::int64_t id, const Document& old)
        VELDANA_REQUIRES(write_mu);
    // The index and key ranges that serve the filter. Of indexes that serve it
    // equally well, the one with the fewest entries in its ranges wins (an
    // event's id over a flag that half the library shares).
    Result<Plan> plan(Connection& conn, const CollectionInfo& info, const Document& filter);
    // The rows the filter matches; with `fields`, each document holds only the
    // top-level fields they name (the filter's own among them).
    // `keep_bytes`: each row keeps its stored form too, without the top-level
    // fields named there.
    Result<std::vector<Row>> candidates(Connection& conn, const CollectionInfo& info, const Document& filter,
                                        const Matcher& matcher, std::optional<std::size_t> stop_after,
                                        const Fields* fields = nullptr,
                                        const std::vector<std::string>* keep_bytes = nullptr);
    Result<std::vector<Row>> select(Connection& conn, const CollectionInfo& info, const Document& filter,
                                    const Matcher& matcher, const std::optional<Document>& sort, std::int64_t skip,
                                    std::int64_t limit, const Fields* fields = nullptr,
                                    const std::vector<std::string>* keep_bytes = nullptr);
    // How many documents match, from the index alone when it answers the filter
    // exactly, else from the filter's own fields of each candidate.
    Result<std::int64_t> count(Connection& conn, const CollectionInfo& info, const Document& filter,
                               const Matcher& matcher, std::int64_t skip, std::int64_t limit);
    Result<Document> db_stats(Connection& conn, std::string_view db, const Document& command);
};

// Reads a definition, whether stored or just asked for, so that both go through the same rules.
// The result has no id and no statements yet; place() adds them.
Result<IndexInfo> EmbeddedStore::Impl::make_index(const Document& spec) {
    IndexInfo idx;
    const Value* key = spec.get("key");
    const Value* name = spec.get("name");
    if (!key || !key->is_document() || !name || !name->is_string())
        return store_error(ErrorKind::Internal, 0, "stored index definition is unreadable");
    idx.keys = key->as_document();
    idx.name = name->as_string();
    for (const auto& f : idx.keys) {
        idx.paths.push_back(split_path(f.key));
        if (f.value.is_string()) idx.text = true;
    }
    const Value* unique = spec.get("unique");
    // A boolean true is required: a definition holding a number there is not taken as unique.
    idx.unique = unique && unique->is<bool>() && unique->as_bool();
    if (const Value* partial = spec.get("partialFilterExpression"); partial && partial->is_document()) {
        idx.partial = partial->as_document();
        // A partial filter that does not compile fails the call. create_indexes thereby refuses it
        // before anything is stored.
        VELDANA_TRY_ASSIGN(auto m, Matcher::compile(*idx.partial));
        idx.partial_matcher = std::make_shared<const Matcher>(std::move(m));
    }
    return idx;
}

// Makes the catalog tables when they are absent and fills the in-memory catalog from them. It runs
// at open and again when ensure_collection finds a collection that another store made. It adds and
// replaces entries but removes none.
Status EmbeddedStore::Impl::load_catalog(Connection& conn) {
    VELDANA_TRY(conn.exec("CREATE TABLE IF NOT EXISTS catalog_collections ("
                          "id INTEGER PRIMARY KEY, db TEXT NOT NULL, name TEXT NOT NULL, UNIQUE (db, name));"
                          "CREATE TABLE IF NOT EXISTS catalog_indexes ("
                          "id INTEGER PRIMARY KEY, collection_id INTEGER NOT NULL, name TEXT NOT NULL, "
                          "spec BLOB NOT NULL, UNIQUE (collection_id, name));"));
    // Entries stay editable in this map while their indexes are attached, and become shared and
    // const when published.
    std::map<std::int64_t, std::shared_ptr<CollectionInfo>> by_id;
    {
        VELDANA_TRY_ASSIGN(auto st, conn.prepare("SELECT id, db, name FROM catalog_collections"));
        while (true) {
            VELDANA_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto info = std::make_shared<CollectionInfo>();
            info->place(st.column_int64(0));
            info->db = st.column_text(1);
            info->name = st.column_text(2);
            by_id[info->id] = info;
        }
    }
    {
        VELDANA_TRY_ASSIGN(auto st, conn.prepare("SELECT id, collection_id, spec FROM catalog_indexes ORDER BY id"));
        while (true) {
            VELDANA_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            auto it = by_id.find(st.column_int64(1));
            // A definition whose collection is not in the catalog is passed over.
            if (it == by_id.end()) continue;
            // An unreadable definition fails the load, where an unreadable document would be left
            // out: writes made without knowing an index would leave its table out of step with the
            // documents.
            VELDANA_TRY_ASSIGN(auto spec, decode_row(st.column_blob(2)));
            VELDANA_TRY_ASSIGN(auto idx, make_index(spec));
            idx.place(st.column_int64(0), it->second->table());
            it->second->indexes.push_back(std::move(idx));
        }
    }
    // Published after both reads have succeeded, so a failure above leaves the catalog in memory
    // as it was.
    for (auto& [id, info] : by_id) publish(info);
    return ok_status();
}

// Called with the write lock held; creation is its own committed transaction.
Result<InfoPtr> EmbeddedStore::Impl::ensure_collection(Connection& conn, std::string_view db, std::string_view coll) {
    // The usual case costs one lookup. The name rules below thus apply to a collection about to be
    // made and not to one that exists.
    if (auto info = lookup(db, coll)) return info;
    if (coll.empty()) return bad_value("Invalid namespace specified '" + std::string(db) + ".'", 73);
    if (coll.find('\0') != std::string_view::npos || coll.starts_with("$"))
        return bad_value("Invalid collection name: " + std::string(coll), 73);
    auto info = std::make_shared<CollectionInfo>();
    info->db = std::string(db);
    info->name = std::string(coll);
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(conn, true));
    {
        // Another store opened on the same folder may have made it: take the catalog as stored.
        VELDANA_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM catalog_collections WHERE db = ?1 AND name = ?2"));
        st.bind(1, db).bind(2, coll);
        VELDANA_TRY_ASSIGN(bool found, st.step());
        if (found) {
            // Ends this transaction before load_catalog runs its own statements on the same
            // connection.
            VELDANA_TRY(txn.commit());
            VELDANA_TRY(load_catalog(conn));
            if (auto known = lookup(db, coll)) return known;
            return store_error(ErrorKind::Internal, 0,
                               "collection " + std::string(db) + "." + std::string(coll) +
                                   " is in the catalog but could not be loaded");
        }
    }
    {
        VELDANA_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO catalog_collections (db, name) VALUES (?1, ?2)"));
        st.bind(1, db).bind(2, coll);
        VELDANA_TRY(st.run());
    }
    // The table's name comes from this row's id, so the row must be inserted first: id 1 gives
    // table c1. The id has to be taken now, because the insert into the index catalog below
    // replaces the last row id.
    info->place(conn.last_insert_rowid());
    VELDANA_TRY(conn.exec("CREATE TABLE " + info->table() + " (id INTEGER PRIMARY KEY, doc BLOB NOT NULL)"));
    // A new collection gets its unique index on `_id` in the same transaction, so no collection is
    // made without the check against repeated ids.
    Document spec{{"v", 2}, {"key", Document{{"_id", 1}}}, {"name", "_id_"}, {"unique", true}};
    VELDANA_TRY_ASSIGN(auto bytes, bson::encode(spec));
    {
        VELDANA_TRY_ASSIGN(auto st,
                           conn.prepare("INSERT INTO catalog_indexes (collection_id, name, spec) VALUES (?1, ?2, ?3)"));
        st.bind(1, info->id).bind(2, std::string_view("_id_")).bind_blob(3, bytes);
        VELDANA_TRY(st.run());
    }
    VELDANA_TRY_ASSIGN(auto idx, make_index(spec));
    // The last row id is by now that of the index's catalog row, which names its table.
    idx.place(conn.last_insert_rowid(), info->table());
    VELDANA_TRY(conn.exec(idx.create_table_sql()));
    info->indexes.push_back(std::move(idx));
    // Published after the commit, so that lookup() does not hand out a collection whose tables
    // were rolled back.
    VELDANA_TRY(txn.commit());
    publish(info);
    log::debug(log_target, "collection created", {{"collection", info->ns()}});
    return InfoPtr(info);
}

// Writes the entries one after another, checking each first when the index is unique. A refusal
// leaves the earlier ones written: the caller's transaction or savepoint has to undo them.
Status EmbeddedStore::Impl::add_entries(Connection& conn, const CollectionInfo& info, const IndexInfo& idx,
                                        std::int64_t doc_id, const std::vector<IndexEntry>& entries) {
    for (const auto& entry : entries) {
        if (idx.unique) {
            VELDANA_TRY_ASSIGN(auto st, conn.prepare(idx.sql.others_with_key));
            st.bind_blob(1, entry.key).bind(2, doc_id);
            // More than one other document may hold these bytes, since unequal values can share a
            // key, so the search goes on until one is truly equal or the rows end.
            while (true) {
                VELDANA_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                // A holder of the key that cannot be decoded fails the write, as nothing shows
                // that its value differs.
                VELDANA_TRY_ASSIGN(auto other, decode_row(st.column_blob(1)));
                auto their_entries = index_entries(idx, other);
                if (!their_entries) continue;
                // The table stores key bytes and not values, so the other document's entries are
                // computed again to get at them. The tuples then tell apart two large int64 values
                // that fall on one key.
                for (const auto& theirs : *their_entries)
                    if (theirs.key == entry.key && tuples_equal(theirs.tuple, entry.tuple))
                        return duplicate_key(info, idx, entry.tuple);
            }
        }
        VELDANA_TRY_ASSIGN(auto ins, conn.prepare(idx.sql.insert));
        ins.bind_blob(1, entry.key).bind(2, doc_id);
        VELDANA_TRY(ins.run());
    }
    return ok_status();
}

// Index tables are keyed by (key, doc_id): a document's entries are found again
// from the document itself. One whose entries cannot be computed is looked for
// by doc_id (a scan; stores made by earlier versions index doc_id).
Status EmbeddedStore::Impl::remove_entries(Connection& conn, const IndexInfo& idx, std::int64_t doc_id,
                                           const Result<std::vector<IndexEntry>>& entries) {
    // Takes the whole Result so that callers can pass a failed computation on as it is; the
    // failure selects the removal by doc_id.
    if (!entries) {
        VELDANA_TRY_ASSIGN(auto st, conn.prepare(idx.sql.erase_doc));
        st.bind(1, doc_id);
        return st.run();
    }
    // An entry that is not in the table is no error, since the DELETE then changes no row.
    for (const auto& entry : *entries) {
        VELDANA_TRY_ASSIGN(auto st, conn.prepare(idx.sql.erase));
        st.bind_blob(1, entry.key).bind(2, doc_id);
        VELDANA_TRY(st.run());
    }
    return ok_status();
}

// Writes the document and its index entries and returns the row id, not the `_id`. The document
// must have been through prepare_for_storage, and a failure may come after the row is written, so
// the caller must be able to roll back.
Result<std::int64_t> EmbeddedStore::Impl::insert_doc(Connection& conn, const CollectionInfo& info,
                                                     const Document& doc) {
    VELDANA_TRY_ASSIGN(auto bytes, bson::encode(doc));
    // Measured on the encoded form: 16 * 1024 * 1024 = 16777216 bytes still pass and one more is
    // refused.
    if (bytes.size() > 16 * 1024 * 1024)
        return bad_value("BSONObj size: " + std::to_string(bytes.size()) +
                             " is invalid. Size must be between 0 and 16793600(16MB)",
                         10334);
    VELDANA_TRY_ASSIGN(auto st, conn.prepare(info.sql.insert));
    st.bind_blob(1, bytes);
    VELDANA_TRY(st.run());
    // Taken right after the insert, while it is this row's. The index entries point to the
    // document by it.
    std::int64_t id = conn.last_insert_rowid();
    for (const auto& idx : info.indexes) {
        VELDANA_TRY_ASSIGN(auto entries, index_entries(idx, doc));
        VELDANA_TRY(add_entries(conn, info, idx, id, entries));
    }
    return id;
}

// Only the entries that differ are written: an update that leaves the indexed
// fields alone touches no index.
Status EmbeddedStore::Impl::rewrite_doc(Connection& conn, const CollectionInfo& info, std::int64_t id,
                                        const Document& old, const Document& doc) {
    // Encoded and measured before an index table is touched, so an oversized result is refused
    // with nothing to undo.
    VELDANA_TRY_ASSIGN(auto bytes, bson::encode(doc));
    if (bytes.size() > 16 * 1024 * 1024)
        return bad_value("BSONObj size: " + std::to_string(bytes.size()) +
                             " is invalid. Size must be between 0 and 16793600(16MB)",
                         10334);
    for (const auto& idx : info.indexes) {
        // The old document's entries may fail to compute without stopping the update; the new
        // one's may not, as it could not be found through the index.
        auto before = index_entries(idx, old);
        VELDANA_TRY_ASSIGN(auto after, index_entries(idx, doc));
        if (!before) {
            VELDANA_TRY(remove_entries(conn, idx, id, before));
            VELDANA_TRY(add_entries(conn, info, idx, id, after));
            continue;
        }
        // Both are sorted by key, one entry per key.
        std::vector<IndexEntry> gone, added;
        // Walks both lists in step. With old keys 1 and 2 and new keys 2 and 3, key 1 goes to
        // `gone`, 2 is stepped over on both sides, and 3 goes to `added`.
        auto b = before->begin(), a = after.begin();
        while (b != before->end() || a != after.end()) {
            if (a == after.end() || (b != before->end() && b->key < a->key)) {
                gone.push_back(std::move(*b++));
            } else if (b == before->end() || a->key < b->key) {
                added.push_back(std::move(*a++));
            } else {
                // Same key: a unique index still checks a value that changed under it.
                if (idx.unique && !tuples_equal(b->tuple, a->tuple)) added.push_back(std::move(*a));
                ++a;
                ++b;
            }
        }
        VELDANA_TRY(remove_entries(conn, idx, id, gone));
        VELDANA_TRY(add_entries(conn, info, idx, id, added));
    }
    // The document itself is written last. A duplicate found in the indexes returns before this,
    // and the unfinished transaction takes the index changes with it.
    VELDANA_TRY_ASSIGN(auto st, conn.prepare(info.sql.update));
    st.bind_blob(1, bytes).bind(2, id);
    return st.run();
}

// `old` may be a partial decode, but it must hold the fields that the indexes and their partial
// filters read; fields_to_delete names them. A missing one would compute a different key and leave
// the real entry behind.
Status EmbeddedStore::Impl::delete_doc(Connection& conn, const CollectionInfo& info, std::int64_t id,
                                       const Document& old) {
    for (const auto& idx : info.indexes) VELDANA_TRY(remove_entries(conn, idx, id, index_entries(idx, old)));
    VELDANA_TRY_ASSIGN(auto st, conn.prepare(info.sql.erase));
    st.bind(1, id);
    return st.run();
}

// Works in three steps: gather the filter's limits, keep the indexes with the best score, and let
// a count of entries choose among them if there are several. The result points into `info`.
Result<Plan> EmbeddedStore::Impl::plan(Connection& conn, const CollectionInfo& info, const Document& filter) {
    std::map<std::string, FieldBounds, std::less<>> bounds;
    collect_bounds(filter, bounds);
    std::vector<IndexFit> best;
    for (const auto& idx : info.indexes) {
        // A partial index lacks the documents outside its filter, and a text index has no entries,
        // so an answer from either could miss rows.
        if (idx.partial || idx.text) continue;
        IndexFit fit = fit_index(idx, bounds);
        // A score of zero means the filter says nothing usable about the first field. `best` holds
        // indexes of one score: a lower one is dropped here and a higher one clears the list.
        if (fit.score() == 0 || (!best.empty() && fit.score() < best.front().score())) continue;
        if (!best.empty() && fit.score() > best.front().score()) best.clear();
        best.push_back(fit);
    }
    Plan plan;
    if (best.empty()) return plan;
    // A flag is seldom the selective one: counted last, it stops at the count before it.
    std::stable_partition(best.begin(), best.end(), [&](const IndexFit& fit) {
        if (fit.eq == 0) return true;
        // The first field has an equality here, since fit.eq is not zero, so the lookup finds it.
        const auto& b = bounds.find(fit.index->keys.at(0).key)->second;
        return std::none_of(b.eq.begin(), b.eq.end(), [](const Value& v) { return v.is<bool>(); });
    });
    std::optional<std::int64_t> fewest;
    std::size_t eq_used = 0;
    for (const auto& fit : best) {
        std::size_t used = 0;
        auto ranges = index_ranges(fit, bounds, &used);
        // A lone candidate is taken without counting.
        if (best.size() > 1) {
            // Counted only as far as the best so far: an unselective index costs
            // no more than the selective one it loses to.
            std::int64_t entries = 0;
            VELDANA_TRY_ASSIGN(auto st, conn.prepare(fit.index->sql.count_in_range));
            for (const auto& [lo, hi] : ranges) {
                // What this index may still count before it can no longer win. If the best has 40
                // entries and this one has 25 after some ranges, the next reads 15 at most;
                // reaching 40 loses. The first index has no limit and is counted in full.
                const std::int64_t cap = fewest ? *fewest - entries : std::numeric_limits<std::int64_t>::max();
                if (cap <= 0) break;
                st.bind_blob(1, lo).bind_blob(2, hi).bind(3, cap);
                VELDANA_TRY_ASSIGN(bool row, st.step());
                // These are index entries, not documents: one with an array may count several
                // times, which is near enough for a choice.
                if (row) entries += st.column_int64(0);
                st.reset();
            }
            // A tie keeps the index counted earlier.
            if (fewest && entries >= *fewest) continue;
            fewest = entries;
        }
        plan.index = fit.index;
        plan.ranges = std::move(ranges);
        eq_used = used;
    }
    // `fewest` is unset for the first candidate, so that one is accepted, and plan.index cannot be
    // null here.
    plan.covers_filter = covered_by(filter, *plan.index, eq_used);
    return plan;
}

// The one place where documents are read for finds, updates, deletions and aggregates. Rows come
// in index order or, on a scan, in id order. `stop_after` counts matches and not rows read, and
// unset means no stop. A row that cannot be decoded is left out with a warning.
Result<std::vector<Row>> EmbeddedStore::Impl::candidates(Connection& conn, const CollectionInfo& info,
                                                         const Document& filter, const Matcher& matcher,
                                                         std::optional<std::size_t> stop_after, const Fields* fields,
                                                         const std::vector<std::string>* keep_bytes) {
    std::vector<Row> out;
    if (stop_after && *stop_after == 0) return out;
    VELDANA_TRY_ASSIGN(Plan plan, this->plan(conn, info, filter));
    std::uint64_t read = 0;
    // A row kept for later without some fields is cut as its fields are read.
    const bool split = keep_bytes && !keep_bytes->empty() && fields && fields->inclusion;
    // Handles the row the statement stands on and answers whether to go on. A row that is
    // unreadable or does not match answers true; false comes when enough have been found.
    auto consume = [&](Statement& st) -> Result<bool> {
        std::vector<std::uint8_t> bytes;
        Result<Document> doc = Document();
        if (split) {
            auto parts = bson::split(st.column_blob(1), fields->fields, *keep_bytes);
            if (parts) {
                doc = std::move(parts->read);
                bytes = std::move(parts->kept);
            } else {
                doc = store_error(ErrorKind::Internal, 0, "stored document is unreadable: " + parts.error().text());
            }
        } else {
            doc = decode_row(st.column_blob(1), fields);
        }
        ++read;
        if (!doc) {
            warn_unreadable(info, st.column_blob(1), doc.error());
            return true;
        }
        // The index's own ranges already answer a filter it covers: an event's gallery is not matched again.
        if (plan.covers_filter || matcher.matches(*doc)) {
            // An empty list means the stored form is kept whole. It is copied because SQLite's
            // column memory lasts just until the statement's next step.
            if (keep_bytes && keep_bytes->empty()) bytes.assign(st.column_blob(1).begin(), st.column_blob(1).end());
            // No shortened copy was made while decoding, so it is made now, after the match, and
            // rows that were rejected cost nothing here.
            if (keep_bytes && !keep_bytes->empty() && !split) {
                auto kept = bson::split(st.column_blob(1), {}, *keep_bytes);
                if (!kept) {
                    warn_unreadable(info, st.column_blob(1), kept.error());
                    return true;
                }
                bytes = std::move(kept->kept);
            }
            out.push_back(Row{st.column_int64(0), std::move(*doc), std::move(bytes)});
            if (stop_after && out.size() >= *stop_after) return false;
        }
        return true;
    };
    if (!plan.index) {
        auto st = conn.prepare(info.sql.scan);
        if (!st) return std::move(st).error();
        while (true) {
            VELDANA_TRY_ASSIGN(bool row, st->step());
            if (!row) break;
            VELDANA_TRY_ASSIGN(bool more, consume(*st));
            if (!more) break;
        }
        // The indexed path below adds to the same counter, so a range read that SQLite served by
        // stepping through a table shows up as well.
        full_scans->fetch_add(st->take_full_scan_steps());
    } else {
        // Lives across the ranges and not per range: under {tags: {$in: ["a", "b"]}} a document
        // with both tags is met once in each.
        SeenRows seen;
        bool more = true;
        VELDANA_TRY_ASSIGN(auto st, conn.prepare(plan.index->sql.range));
        for (const auto& [lo, hi] : plan.ranges) {
            if (!more) break;
            // One statement serves the ranges in turn, and SQLite takes new bindings only on a
            // statement that has been reset.
            st.reset();
            st.bind_blob(1, lo).bind_blob(2, hi);
            while (true) {
                VELDANA_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                // Tested before the row is decoded, so a document with several entries costs one
                // decode, rejected or not.
                if (!seen.insert(st.column_int64(0))) continue;
                VELDANA_TRY_ASSIGN(more, consume(st));
                if (!more) break;
            }
            full_scans->fetch_add(st.take_full_scan_steps());
        }
    }
    // Added once a query and not once a row, which keeps threads from contending for the counter.
    if (read) examined->fetch_add(read);
    return out;
}

namespace {

// The rows past the first `skip`, at most `limit` of them (0: all).
std::vector<Row> rows_in_window(std::vector<Row> rows, std::int64_t skip, std::int64_t limit) {
    if (skip > 0) {
        // A skip at or past the end empties the list; the test also keeps begin() + skip inside
        // it. Of ten rows, a skip of 8 and a limit of 5 leave two.
        if (static_cast<std::int64_t>(rows.size()) <= skip)
            rows.clear();
        else
            rows.erase(rows.begin(), rows.begin() + skip);
    }
    if (limit > 0 && static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
    return rows;
}

} // namespace

// Filters, then sorts, then cuts the window. `sort` works on the decoded fields, so with `fields`
// the list must name what the sort reads, as fields_to_read arranges.
Result<std::vector<Row>> EmbeddedStore::Impl::select(Connection& conn, const CollectionInfo& info,
                                                     const Document& filter, const Matcher& matcher,
                                                     const std::optional<Document>& sort, std::int64_t skip,
                                                     std::int64_t limit, const Fields* fields,
                                                     const std::vector<std::string>* keep_bytes) {
    std::optional<SortSpec> spec;
    if (sort && !sort->empty()) {
        VELDANA_TRY_ASSIGN(auto s, SortSpec::compile(*sort));
        spec = std::move(s);
    }
    std::optional<std::size_t> stop;
    // Reading may end early only without a sort, as the row that sorts first may be the last one
    // read. With skip 20 and limit 10 it ends at 30 matches. If the sum would overflow, no stop is
    // set and the window is cut afterwards.
    if (!spec && limit > 0 && skip <= std::numeric_limits<std::int64_t>::max() - limit)
        stop = static_cast<std::size_t>(skip + limit);
    VELDANA_TRY_ASSIGN(auto rows, candidates(conn, info, filter, matcher, stop, fields, keep_bytes));
    if (spec && rows.size() > 1) {
        // The sort sees pointers into `rows`, so the rows must stay where they are until the order
        // is known.
        std::vector<const Document*> docs;
        docs.reserve(rows.size());
        for (const auto& r : rows) docs.push_back(&r.doc);
        auto order = spec->order(docs);
        // Rows an index yields are often in the sort's order already.
        bool moved = false;
        for (std::size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
        if (!moved) return rows_in_window(std::move(rows), skip, limit);
        std::vector<Row> sorted;
        sorted.reserve(rows.size());
        // order[i] is the old place of the row that comes i-th. It names each place once, so
        // moving the rows out is sound.
        for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
        rows = std::move(sorted);
    }
    return rows_in_window(std::move(rows), skip, limit);
}

Result<std::int64_t> EmbeddedStore::Impl::count(Connection& conn, const CollectionInfo& info, const Document& filter,
                                                const Matcher& matcher, std::int64_t skip, std::int64_t limit) {
    // Applies skip and limit to a number instead of to rows. Of 25 matches, skip 20 and limit 10
    // give 5, and skip 10 gives 10; a limit of 0 sets no cap and a negative skip counts as none.
    auto window = [&](std::int64_t n) {
        n = std::max<std::int64_t>(n - std::max<std::int64_t>(skip, 0), 0);
        return limit > 0 ? std::min(n, limit) : n;
    };
    VELDANA_TRY_ASSIGN(Plan plan, this->plan(conn, info, filter));
    // The index answers alone here: no document is read or decoded, and `examined` does not move.
    if (plan.index && plan.covers_filter) {
        // Needed even for one range. With the index {a: 1, tags: 1} and the filter {a: 1}, a
        // document with three tags has three entries there and must count once.
        SeenRows seen;
        std::int64_t n = 0;
        VELDANA_TRY_ASSIGN(auto st, conn.prepare(plan.index->sql.ids_in_range));
        for (const auto& [lo, hi] : plan.ranges) {
            st.reset();
            st.bind_blob(1, lo).bind_blob(2, hi);
            while (true) {
                VELDANA_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                if (seen.insert(st.column_int64(0))) ++n;
            }
        }
        return window(n);
    }
    // The matches are counted and thrown away, so just the fields the filter tests are decoded.
    const Fields read{true, matcher.top_level_fields()};
    std::optional<std::size_t> stop;
    if (limit > 0) stop = static_cast<std::size_t>(std::max<std::int64_t>(skip, 0) + limit);
    VELDANA_TRY_ASSIGN(auto rows, candidates(conn, info, filter, matcher, stop, &read));
    return window(static_cast<std::int64_t>(rows.size()));
}

Result<Document> EmbeddedStore::Impl::db_stats(Connection& conn, std::string_view db, const Document& command) {
    // A scale that is missing, below 1 or not a number stays 1, and a fraction is cut: 1024.9
    // divides by 1024.
    double scale = 1;
    if (const Value* s = command.get("scale"); s && s->is_number() && s->number_as_double() >= 1)
        scale = std::floor(s->number_as_double());
    // The entries are copied out so that the catalog lock is free again before the tables are
    // summed.
    std::vector<InfoPtr> infos;
    {
        rt::ReadLock lock(catalog_mu);
        for (const auto& [key, info] : catalog)
            if (key.first == db) infos.push_back(info);
    }
    std::int64_t objects = 0, indexes = 0;
    double data_size = 0, index_size = 0;
    // One read transaction spans the sums, so the totals describe the same moment.
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(conn, false));
    for (const auto& info : infos) {
        // SUM over an empty table is NULL in SQL; COALESCE turns it into 0.
        VELDANA_TRY_ASSIGN(auto st,
                           conn.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(doc)), 0) FROM " + info->table()));
        VELDANA_TRY_ASSIGN(bool row, st.step());
        if (row) {
            objects += st.column_int64(0);
            data_size += static_cast<double>(st.column_int64(1));
        }
        for (const auto& idx : info->indexes) {
            ++indexes;
            // Adds up key lengths plus 8 a row. This follows the content and not the pages the
            // file uses.
            VELDANA_TRY_ASSIGN(auto is, conn.prepare("SELECT COALESCE(SUM(LENGTH(key) + 8), 0) FROM " + idx.table()));
            VELDANA_TRY_ASSIGN(bool irow, is.step());
            if (irow) index_size += static_cast<double>(is.column_int64(0));
        }
    }
    VELDANA_TRY(txn.commit());
    Document out;
    out.append("db", std::string(db));
    out.append("collections", static_cast<std::int64_t>(infos.size()));
    out.append("views", std::int64_t{0});
    out.append("objects", objects);
    // Stays in bytes, where the sizes below are divided by the scale. A database without documents
    // reports 0 and avoids the division.
    out.append("avgObjSize", objects ? data_size / static_cast<double>(objects) : 0.0);
    out.append("dataSize", data_size / scale);
    out.append("storageSize", data_size / scale);
    out.append("indexes", indexes);
    out.append("indexSize", index_size / scale);
    out.append("totalSize", (data_size + index_size) / scale);
    out.append("scaleFactor", static_cast<std::int64_t>(scale));
    out.append("ok", 1.0);
    return out;
}

// ---- EmbeddedStore

namespace {

// Reads every page once, so that damage anywhere in the file stops the start
// here rather than failing whichever listing first meets it. A file exactly as
// the last clean close left it was read whole by no one since and is not read
// again: a big store starts without paging its whole file in.
Status check_pages(Connection& conn, const std::string& path) {
    // The argument makes SQLite stop at the first problem, which is enough to refuse the file.
    VELDANA_TRY_ASSIGN(auto st, conn.prepare("PRAGMA quick_check(1)"));
    VELDANA_TRY_ASSIGN(bool row, st.step());
    // An answer with no row counts as damage and not as success.
    std::string verdict = row ? st.column_text(0) : "no answer to the integrity check";
    if (verdict == "ok") return ok_status();
    // Keeps the verdict on one line for the error message.
    std::replace(verdict.begin(), verdict.end(), '\n', ' ');
    return damaged_store(path, verdict);
}

// A log without its main file cannot be read, and SQLite would empty it when it
// makes a new main file: kept aside first, and said loudly.
void keep_orphan_log(const std::filesystem::path& file) {
    // The overloads with an error code do not throw, so an unreadable folder does not end the
    // start with an exception here.
    std::error_code ec;
    const auto wal = std::filesystem::path(file.string() + "-wal");
    // A main file with content can use its log, so there is nothing to set aside; nor is there
    // when the log is missing or empty.
    if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > 0) return;
    if (!std::filesystem::exists(wal, ec) || std::filesystem::file_size(wal, ec) == 0) return;
    // Seconds since the epoch go into the new name, so a log set aside later does not replace this
    // one.
    const auto stamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto aside = std::filesystem::path(wal.string() + ".orphan-" + std::to_string(stamp));
    std::filesystem::rename(wal, aside, ec);
    // SQLite's shared-memory file is an index to the log that was just moved, so it must not be
    // found beside a new one.
    std::filesystem::remove(file.string() + "-shm", ec);
    log::error(log_target,
               "the embedded store file is missing or empty beside its write-ahead log; a new store is "
               "made and the log is kept aside",
               {{"path", file.string()}, {"log_kept_as", aside.string()}});
}

} // namespace

// Hands the counters to the Impl by address. They live as long as the store that owns both.
EmbeddedStore::EmbeddedStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->examined = &examined_;
    impl_->full_scans = &full_scans_;
}
// Defined here because deleting the Impl needs its full type. It records no clean close, so a
// store let go without close() has its pages checked at the next start.
EmbeddedStore::~EmbeddedStore() = default;

// Without a folder the store lives in memory and ends with the object. With one the order counts:
// the folder is made, a stray log moved aside, the clean-close mark taken, and then the first
// connection is opened.
Result<std::shared_ptr<EmbeddedStore>> EmbeddedStore::open(const std::optional<std::filesystem::path>& folder) {
    std::string path = ":memory:";
    std::size_t capacity = 1; // a private in-memory database lives in one connection
    bool untouched = false;
    if (folder) {
        std::error_code ec;
        // A folder made here is this user's alone: the store holds password hashes and share tokens.
        if (std::filesystem::create_directories(*folder, ec) && !ec)
            std::filesystem::permissions(*folder, std::filesystem::perms::owner_all, ec);
        if (ec)
            return store_error(ErrorKind::Connection, ec.value(),
                               "cannot create the embedded store folder " + folder->string() + ": " + ec.message());
        path = (*folder / "store.sqlite3").string();
        capacity = 8;
        keep_orphan_log(path);
        // Taken before a connection touches the file, while it is still as the last run left it.
        untouched = clean_close::take(path);
    }
    auto impl = std::make_unique<Impl>(path, capacity);
    // Collects the outcome of connecting, checking and loading, so that damage met in any of them
    // is reported in one form below.
    Status ready = ok_status();
    {
        // The inner block gives the connection back before the store is handed out; in memory it
        // is the pool's sole one.
        auto conn = impl->pool.acquire();
        if (!conn) {
            ready = std::move(conn).error();
        } else {
            if (folder && !untouched) ready = check_pages(**conn, path);
            if (ready) ready = impl->load_catalog(**conn);
        }
    }
    if (!ready) {
        // SQLite may report damage while connecting or loading as well as in the check. Those
        // errors are turned into the same message about this file.
        if (auto damage = damage_of(ready.error())) return damaged_store(path, *damage);
        return ready.error();
    }
    log::info(log_target, "embedded store opened", {{"path", path}});
    return std::shared_ptr<EmbeddedStore>(new EmbeddedStore(std::move(impl)));
}

// Folds the write-ahead log into the main file, closes the pool, and then records the close as
// clean. The block returns the connection first, since the pool is closed after it.
Status EmbeddedStore::close() {
    // Under the write lock: a write in progress ends first, and none starts after.
    rt::MutexLock write(impl_->write_mu);
    Status folded = ok_status();
    {
        auto conn = impl_->pool.acquire();
        if (!conn) return std::move(conn).error();
        folded = (*conn)->checkpoint();
    }
    impl_->pool.close();
    // Comes after the pool is closed, when the file has its final state, and only if the log was
    // folded in. A failed checkpoint records nothing, so the next start reads the pages.
    if (folded && impl_->path != ":memory:") clean_close::record(impl_->path);
    if (folded) log::info(log_target, "embedded store closed");
    return folded;
}

// The document is prepared before the lock is taken, so that work does not hold up other writers.
// A collection made here is committed on its own and stays, empty, if the insert then fails.
Result<InsertOneResult> EmbeddedStore::insert_one(std::string_view db, std::string_view coll, Document doc) {
    VELDANA_TRY(prepare_for_storage(doc));
    rt::MutexLock write(impl_->write_mu);
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto info, impl_->ensure_collection(*conn, db, coll));
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    VELDANA_TRY(impl_->insert_doc(*conn, *info, doc));
    VELDANA_TRY(txn.commit());
    // prepare_for_storage has given the document an `_id`, which is what makes this dereference
    // valid.
    return InsertOneResult{*doc.get("_id")};
}

// Writes the batch in one transaction with a savepoint for each document. With the second of three
// a duplicate, an ordered batch keeps the first, an unordered one the first and third, and both
// return the error.
Result<InsertManyResult> EmbeddedStore::insert_many(std::string_view db, std::string_view coll,
                                                    std::vector<Document> docs, const InsertManyOptions& options) {
    InsertManyResult result;
    if (docs.empty()) return bad_value("Write batch sizes must be between 1 and 100000. Got 0 operations.", 16);
    rt::MutexLock write(impl_->write_mu);
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto info, impl_->ensure_collection(*conn, db, coll));
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    std::optional<AppError> first_error;
    for (auto& doc : docs) {
        // A document refused here has written nothing, so no savepoint is needed yet.
        Status s = prepare_for_storage(doc);
        if (s) {
            VELDANA_TRY(conn->run(savepoint_sql));
            auto id = impl_->insert_doc(*conn, *info, doc);
            if (id) {
                VELDANA_TRY(conn->run(release_sql));
                result.inserted_ids.push_back(*doc.get("_id"));
                continue;
            }
            VELDANA_TRY(conn->run(rollback_to_sql));
            // ROLLBACK TO undoes the work but leaves the savepoint open; without this release they
            // would pile up, one for each failed document.
            VELDANA_TRY(conn->run(release_sql));
            s = std::move(id).error();
        }
        // Later failures of an unordered batch are not reported, as the first is the one returned.
        if (!first_error) first_error = std::move(s).error();
        if (options.ordered) break;
    }
    VELDANA_TRY(txn.commit());
    // The documents before a failure stay written, as with the server.
    if (first_error) return std::move(*first_error);
    return result;
}

namespace {

// What a find decodes of each row at first: what the projection keeps (`read`)
// and what the filter and the sort read; a field it drops whole is stepped
// over (a photo's face encodings, in the listings).
Fields fields_to_read(Fields read, const Matcher& matcher, const std::optional<Document>& sort) {
    // Joins what the filter and the sort read to the projection. An inclusion of {x} with a sort
    // on y becomes {x, y}; an exclusion of {a, b} with a filter on b becomes an exclusion of {a},
    // so that b is decoded.
    std::vector<std::string> used = matcher.top_level_fields();
    // A sort that does not compile is passed over here, since find has already returned its error.
    if (sort && !sort->empty())
        if (auto spec = SortSpec::compile(*sort))
            for (auto& f : spec->top_level_fields()) used.push_back(std::move(f));
    for (auto& f : used) {
        auto at = std::find(read.fields.begin(), read.fields.end(), f);
        if (read.inclusion && at == read.fields.end()) read.fields.push_back(std::move(f));
        if (!read.inclusion && at != read.fields.end()) read.fields.erase(at);
    }
    return read;
}

} // namespace

// Filter, projection, sort and skip are checked before the collection is looked up, so a wrong
// query fails the same way whether or not the collection exists.
Result<Cursor> EmbeddedStore::find(std::string_view db, std::string_view coll, const Document& filter,
                                   const FindOptions& options) {
    VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
    std::optional<Projection> projection;
    if (options.projection && !options.projection->empty()) {
        VELDANA_TRY_ASSIGN(auto p, Projection::compile(*options.projection));
        projection = std::move(p);
    }
    // Compiled for its error alone; select compiles it again when it sorts.
    if (options.sort) VELDANA_TRY(SortSpec::compile(*options.sort));
    if (options.skip < 0)
        return bad_value("Skip value must be non-negative, but received: " + std::to_string(options.skip), 51024);
    auto info = impl_->lookup(db, coll);
    // A collection that does not exist yet reads as empty and is not created.
    if (!info) return make_cursor({});
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, false));
    // A negative limit asks for its size in one batch; the lowest has no size.
    if (options.limit == std::numeric_limits<std::int64_t>::min())
        return AppError::validation("limit is out of range: " + std::to_string(options.limit));
    std::int64_t limit = options.limit < 0 ? -options.limit : options.limit;
    // Unlimited, a row is matched and sorted on the fields that need it and
    // decoded whole only as the cursor reaches it, so that a caller turning
    // each into a record of its own decodes it while it is fresh and leaves no
    // freed rows behind (an event's gallery); a projection that drops whole
    // top-level fields has them cut from the stored form it keeps. A lookup of
    // a few is decoded at once, as it is read.
    const bool cut = projection && projection->drops_only_top_level_fields();
    const bool later = limit == 0 && (!projection || cut);
    // Stays empty without a projection, and candidates() reads an empty list as keeping the stored
    // form whole.
    std::vector<std::string> dropped;
    if (cut) dropped = projection->top_level().fields;
    std::optional<Fields> read;
    if (later)
        read = fields_to_read(Fields{true, {}}, matcher, options.sort);
    else if (projection)
        read = fields_to_read(projection->top_level(), matcher, options.sort);
    VELDANA_TRY_ASSIGN(auto rows, impl_->select(*conn, *info, filter, matcher, options.sort, options.skip, limit,
                                                read ? &*read : nullptr, later ? &dropped : nullptr));
    // The rows hold their own copies, so the transaction and the connection can be given up before
    // the caller reads the cursor. It keeps showing this moment, whatever is written later.
    VELDANA_TRY(txn.commit());
    if (later) return Cursor(std::make_unique<StoredRowsSource>(std::move(rows), info));
    // Rows decoded without every field the projection drops (none of them read
    // by the filter or the sort) are its result as they stand.
    const bool projected = projection && projection->drops_only_top_level_fields() &&
                           read->fields.size() == projection->top_level().fields.size();
    std::vector<Document> docs;
    docs.reserve(rows.size());
    for (auto& r : rows)
        docs.push_back(projection && !projected ? projection->apply(std::move(r.doc)) : std::move(r.doc));
    return make_cursor(std::move(docs));
}

namespace {

// The document an upsert starts from: the filter's equality conditions.
Result<Document> upsert_seed(const Document& filter) {
    // Gathers the conditions that name one value. {a: 1, b: {$gt: 2}, $and: [{c: {$eq: 3}}]} gives
    // a and c; b has a limit but no value to start from.
    Document set;
    // A std::function, because the lambda has to call itself for the parts of an $and.
    std::function<void(const Document&)> collect = [&](const Document& f) {
        for (const auto& e : f) {
            if (e.key == "$and" && e.value.is_array()) {
                for (const auto& item : e.value.as_array())
                    if (item.is_document()) collect(item.as_document());
                continue;
            }
            if (!e.key.empty() && e.key[0] == '$') continue;
            const Value& v = e.value;
            bool ops = v.is_document() && !v.as_document().empty() && !v.as_document().at(0).key.empty() &&
                       v.as_document().at(0).key[0] == '$';
            if (!ops) {
                // A regular expression describes a string and is not one, so it seeds nothing.
                if (!v.is<bson::Regex>()) set.set(e.key, v);
            } else if (const Value* eq = v.as_document().get("$eq")) {
                set.set(e.key, *eq);
            }
        }
    };
    collect(filter);
    Document doc;
    if (set.empty()) return doc;
    // Applied through $set so that a dotted path builds its parents: {"a.b": 1} becomes {a: {b:
    // 1}}. The return above spares it an empty $set.
    VELDANA_TRY_ASSIGN(auto seed, Updater::compile(Document{{"$set", set}}));
    VELDANA_TRY(seed.apply(doc, true));
    return doc;
}

// Makes the document an upsert inserts. The flag passed to apply() is true while a document is
// being made, here and in the seed, and false where a stored one is changed.
Result<Document> upsert_document(const Document& filter, const Updater& updater) {
    VELDANA_TRY_ASSIGN(auto doc, upsert_seed(filter));
    if (updater.is_replacement()) {
        const Value* id = doc.get("_id");
        // Copied, because `id` points into the document that is cleared below.
        Value keep = id ? *id : Value();
        bool had = id != nullptr;
        doc = Document{};
        VELDANA_TRY(updater.apply(doc, true));
        // A replacement discards the seed apart from its `_id`, and an `_id` of its own wins. It
        // goes in front, where leading_object_id looks for it.
        if (had && !doc.contains("_id")) doc.prepend("_id", keep);
    } else {
        VELDANA_TRY(updater.apply(doc, true));
    }
    // Adds an `_id` if neither the filter nor the update gave one, so callers may read it from the
    // result.
    VELDANA_TRY(prepare_for_storage(doc));
    return doc;
}

} // namespace

// Finds and changes one document under the write lock, so no other call on this store can change
// it in between. It reads the whole document even with a projection, since the rewrite needs all
// its fields.
Result<std::optional<Document>> EmbeddedStore::find_one_and_update(std::string_view db, std::string_view coll,
                                                                   const Document& filter, const Document& update,
                                                                   const FindOneAndUpdateOptions& options) {
    VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
    VELDANA_TRY_ASSIGN(auto updater, Updater::compile(update));
    if (updater.is_replacement()) return bad_value("Update document requires atomic operators", 9);
    std::optional<Projection> projection;
    if (options.projection && !options.projection->empty()) {
        VELDANA_TRY_ASSIGN(auto p, Projection::compile(*options.projection));
        projection = std::move(p);
    }
    rt::MutexLock write(impl_->write_mu);
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    InfoPtr info = impl_->lookup(db, coll);
    if (!info && !options.upsert) return std::optional<Document>{};
    // Only an upsert makes a missing collection; without it the call has returned by now.
    if (!info) {
        VELDANA_TRY_ASSIGN(info, impl_->ensure_collection(*conn, db, coll));
    }
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    VELDANA_TRY_ASSIGN(auto rows, impl_->select(*conn, *info, filter, matcher, options.sort, 0, 1));
    std::optional<Document> answer;
    if (!rows.empty()) {
        Row& row = rows.front();
        // Works on a copy: the document as stored is still needed to find its old index entries
        // and perhaps to be returned.
        Document next = row.doc;
        VELDANA_TRY(updater.apply(next, false));
        // An update that changes nothing writes nothing, neither the row nor an index.
        if (!(next == row.doc)) VELDANA_TRY(impl_->rewrite_doc(*conn, *info, row.id, row.doc, next));
        answer = options.return_document == ReturnDocument::After ? std::move(next) : std::move(row.doc);
    } else if (options.upsert) {
        VELDANA_TRY_ASSIGN(auto doc, upsert_document(filter, updater));
        VELDANA_TRY(impl_->insert_doc(*conn, *info, doc));
        // For an upsert that asks for the document as it was before, the answer stays empty
        // although one was inserted: there was none before.
        if (options.return_document == ReturnDocument::After) answer = std::move(doc);
    }
    VELDANA_TRY(txn.commit());
    if (answer && projection) answer = projection->apply(*answer);
    return answer;
}

// Serves update_one and update_many, told apart by `many`. A failure on one document returns with
// the transaction uncommitted, so the changes made to the others do not stand.
Result<UpdateResult> EmbeddedStore::update(std::string_view db, std::string_view coll, const Document& filter,
                                           const Document& update, const UpdateOptions& options, bool many) {
    VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
    VELDANA_TRY_ASSIGN(auto updater, Updater::compile(update));
    if (many && updater.is_replacement())
        return bad_value("multi update is not supported for replacement-style update", 9);
    UpdateResult result;
    rt::MutexLock write(impl_->write_mu);
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    InfoPtr info = impl_->lookup(db, coll);
    if (!info && !options.upsert) return result;
    if (!info) {
        VELDANA_TRY_ASSIGN(info, impl_->ensure_collection(*conn, db, coll));
    }
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    std::optional<std::size_t> stop;
    if (!many) stop = 1;
    // The matches are collected before the first is written. Rewriting while reading could move a
    // document ahead in the index and meet it again.
    VELDANA_TRY_ASSIGN(auto rows, impl_->candidates(*conn, *info, filter, matcher, stop));
    for (auto& row : rows) {
        Document next = row.doc;
        VELDANA_TRY(updater.apply(next, false));
        ++result.matched_count;
        // Matched but unchanged: with three matches of which two already hold the new value, the
        // result is 3 matched and 1 modified.
        if (next == row.doc) continue;
        VELDANA_TRY(impl_->rewrite_doc(*conn, *info, row.id, row.doc, next));
        ++result.modified_count;
    }
    if (rows.empty() && options.upsert) {
        // Reached when nothing matched, so the counts stay 0 and the new `_id` tells the caller
        // that a document was made.
        VELDANA_TRY_ASSIGN(auto doc, upsert_document(filter, updater));
        VELDANA_TRY(impl_->insert_doc(*conn, *info, doc));
        result.upserted_id = *doc.get("_id");
    }
    VELDANA_TRY(txn.commit());
    return result;
}

namespace {

// The top-level fields a deletion decodes: the filter's and every index's,
// partial filters included, so that each entry of the row is found again.
Fields fields_to_delete(const CollectionInfo& info, const Matcher& matcher) {
    // Starts from the filter's fields, as the same partial document is matched first and then used
    // to find the index entries.
    Fields read{true, matcher.top_level_fields()};
    auto add = [&](const std::string& field) {
        if (std::find(read.fields.begin(), read.fields.end(), field) == read.fields.end()) read.fields.push_back(field);
    };
    add("_id");
    for (const auto& idx : info.indexes) {
        // Decoding works on top-level fields, so an index on "a.b" needs `a` as a whole.
        for (const auto& path : idx.paths)
            if (!path.empty()) add(path[0]);
        if (idx.partial_matcher)
            for (const auto& f : idx.partial_matcher->top_level_fields()) add(f);
    }
    return read;
}

} // namespace

// Collects the matching rows, deletes each with its index entries, and commits once: either the
// whole deletion stands or none of it. A missing collection deletes nothing and is not created.
Result<DeleteResult> EmbeddedStore::remove(std::string_view db, std::string_view coll, const Document& filter,
                                           bool many) {
    VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
    DeleteResult result;
    rt::MutexLock write(impl_->write_mu);
    InfoPtr info = impl_->lookup(db, coll);
    if (!info) return result;
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    std::optional<std::size_t> stop;
    if (!many) stop = 1;
    // What a deletion needs of each row is what the filter and the indexes read:
    // an event's photos are not held whole (faces and all) before they go.
    const Fields read = fields_to_delete(*info, matcher);
    VELDANA_TRY_ASSIGN(auto rows, impl_->candidates(*conn, *info, filter, matcher, stop, &read));
    for (const auto& row : rows) VELDANA_TRY(impl_->delete_doc(*conn, *info, row.id, row.doc));
    VELDANA_TRY(txn.commit());
    // The number of rows found, which is right because a failed deletion has returned before this
    // line.
    result.deleted_count = static_cast<std::int64_t>(rows.size());
    return result;
}

// Compiles the filter before the lookup, so a malformed one fails even where the count would be 0
// for want of a collection.
Result<std::int64_t> EmbeddedStore::count_documents(std::string_view db, std::string_view coll, const Document& filter,
                                                    const CountOptions& options) {
    VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
    InfoPtr info = impl_->lookup(db, coll);
    if (!info) return std::int64_t{0};
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, false));
    VELDANA_TRY_ASSIGN(auto n, impl_->count(*conn, *info, filter, matcher, options.skip, options.limit));
    VELDANA_TRY(txn.commit());
    return n;
}

// The database does the first step only: the pipeline's leading match chooses the rows, and the
// stages then run in memory on what was read.
Result<Cursor> EmbeddedStore::aggregate(std::string_view db, std::string_view coll,
                                        const std::vector<Document>& pipeline) {
    VELDANA_TRY_ASSIGN(auto compiled, Pipeline::compile(pipeline));
    std::vector<Document> input;
    if (InfoPtr info = impl_->lookup(db, coll)) {
        Document no_filter;
        // Without a leading match the filter is empty, so no index serves it and the collection is
        // scanned.
        const Document& filter = compiled.leading_match() ? *compiled.leading_match() : no_filter;
        VELDANA_TRY_ASSIGN(auto matcher, Matcher::compile(filter));
        // A $group or $count reads a few fields: photos carry face embeddings the
        // counts never look at, so only what the stages read is decoded.
        auto fields = compiled.fields_read();
        // An unset list means the stages may need the whole document, and adding to it would
        // wrongly narrow the read. Otherwise the filter's own fields must join, or the matcher
        // would see them as missing.
        if (fields)
            for (auto& f : matcher.top_level_fields())
                if (std::find(fields->begin(), fields->end(), f) == fields->end()) fields->push_back(std::move(f));
        VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
        VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, false));
        std::optional<Fields> read;
        if (fields) read = Fields{true, std::move(*fields)};
        VELDANA_TRY_ASSIGN(auto rows,
                           impl_->candidates(*conn, *info, filter, matcher, std::nullopt, read ? &*read : nullptr));
        // Ends before the stages run, so a slow pipeline holds no read transaction open.
        VELDANA_TRY(txn.commit());
        input.reserve(rows.size());
        for (auto& r : rows) input.push_back(std::move(r.doc));
    }
    // Runs with no input for a missing collection too, so the stages decide what an empty one
    // yields.
    VELDANA_TRY_ASSIGN(auto out, compiled.run(std::move(input)));
    return make_cursor(std::move(out));
}

namespace {

// Checks the pattern before anything is stored: {a: 1, b: -1} passes, while {a: 0} has no
// direction and {} has no field.
Status validate_keys(const Document& keys) {
    if (keys.empty()) return bad_value("Index keys cannot be empty.", 67);
    for (const auto& f : keys) {
        // A text index is kept as declared but never planned with: $text itself is refused.
        if (f.value.is_string() && f.value.as_string() == "text") continue;
        if (f.value.is_string()) return unsupported("index type \"" + f.value.as_string() + "\"");
        if (!f.value.is_number() || f.value.number_as_double() == 0)
            return bad_value("Values in the index key pattern can only be positive or negative numbers: " + f.key, 67);
        if (f.key.empty()) return bad_value("Index keys cannot be an empty field.", 67);
    }
    return ok_status();
}

// Field order counts, and of a direction just its sign: {a: 1} equals {a: 2} but not {a: -1}, and
// {a: 1, b: 1} is not {b: 1, a: 1}.
bool same_keys(const Document& a, const Document& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.at(i).key != b.at(i).key || a.at(i).value.is_string() != b.at(i).value.is_string() ||
            (a.at(i).value.number_as_double() > 0) != (b.at(i).value.number_as_double() > 0))
            return false;
    return true;
}

} // namespace

// Creates the indexes one after another, each in a transaction of its own, so those made before a
// failure stay. The write lock is held throughout, which keeps documents from being written while
// a table is filled.
Result<std::vector<std::string>> EmbeddedStore::create_indexes(std::string_view db, std::string_view coll,
                                                               const std::vector<IndexModel>& indexes) {
    std::vector<std::string> names;
    rt::MutexLock write(impl_->write_mu);
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto info, impl_->ensure_collection(*conn, db, coll));
    for (const auto& model : indexes) {
        VELDANA_TRY(validate_keys(model.keys));
        std::string name = model.options.name.value_or(default_index_name(model.keys));
        Document spec{{"v", 2}, {"key", model.keys}, {"name", name}};
        if (model.options.unique.value_or(false)) spec.append("unique", true);
        if (model.options.partial_filter_expression)
            spec.append("partialFilterExpression", *model.options.partial_filter_expression);
        // Done before the comparison and the storing: it reads the options the way a stored
        // definition is read and refuses a partial filter that does not compile.
        VELDANA_TRY_ASSIGN(auto idx, impl_->make_index(spec));
        bool exists = false;
        for (const auto& old : info->indexes) {
            // Has three outcomes: the same name and definition count as done, the same name with
            // another definition is refused, and so are the same keys and partial filter under
            // another name.
            bool same_options = old.unique == idx.unique && old.partial == idx.partial;
            if (old.name == name) {
                if (same_keys(old.keys, idx.keys) && same_options) {
                    exists = true;
                    break;
                }
                return bad_value("An existing index has the same name as the requested index. When index names are not "
                                 "specified, they are auto generated and can cause conflicts. Please refer to our "
                                 "documentation. Requested index: " +
                                     bson::to_json_string(spec) +
                                     ", existing index: " + bson::to_json_string(old.spec()),
                                 86);
            }
            // Uniqueness is not compared here: a unique {a: 1} under a new name is refused beside
            // a plain one.
            if (same_keys(old.keys, idx.keys) && old.partial == idx.partial)
                return bad_value("Index already exists with a different name: " + old.name, 85);
        }
        names.push_back(name);
        if (exists) continue;
        VELDANA_TRY_ASSIGN(auto bytes, bson::encode(spec));
        VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
        {
            VELDANA_TRY_ASSIGN(
                auto st, conn->prepare("INSERT INTO catalog_indexes (collection_id, name, spec) VALUES (?1, ?2, ?3)"));
            st.bind(1, info->id).bind(2, name).bind_blob(3, bytes);
            VELDANA_TRY(st.run());
        }
        // Follows the catalog insert directly, as the last row id must be that of the definition.
        idx.place(conn->last_insert_rowid(), info->table());
        VELDANA_TRY(conn->exec(idx.create_table_sql()));
        {
            // Enters the documents already stored, in the transaction that made the table. If two
            // of them break uniqueness, or one has parallel arrays, the table and its definition
            // go with the rollback.
            VELDANA_TRY_ASSIGN(auto st, conn->prepare(info->sql.scan));
            while (true) {
                VELDANA_TRY_ASSIGN(bool row, st.step());
                if (!row) break;
                auto doc = decode_row(st.column_blob(1));
                if (!doc) {
                    warn_unreadable(*info, st.column_blob(1), doc.error());
                    // Such a document gets no entry in the new index.
                    continue;
                }
                VELDANA_TRY_ASSIGN(auto entries, index_entries(idx, *doc));
                VELDANA_TRY(impl_->add_entries(*conn, *info, idx, st.column_int64(0), entries));
            }
        }
        VELDANA_TRY(txn.commit());
        // A copy, because other threads may be reading the published one. Writers wait on the lock
        // and look the collection up after it, so their documents are entered in the new index
        // too.
        auto next = std::make_shared<CollectionInfo>(*info);
        next->indexes.push_back(std::move(idx));
        impl_->publish(next);
        // The next definition in the list is compared with the ones just made, which catches the
        // same index asked for twice in one call.
        info = next;
    }
    return names;
}

// An unknown collection is an error here, unlike in the reads, which treat it as empty.
Result<std::vector<Document>> EmbeddedStore::list_indexes(std::string_view db, std::string_view coll) {
    std::vector<Document> out;
    InfoPtr info = impl_->lookup(db, coll);
    if (!info)
        return store_error(ErrorKind::Command, 26, "ns does not exist: " + std::string(db) + "." + std::string(coll));
    for (const auto& idx : info->indexes) out.push_back(idx.spec());
    return out;
}

// A missing collection is a success with nothing to do. Otherwise its tables and catalog rows go
// in one transaction.
Status EmbeddedStore::drop_collection(std::string_view db, std::string_view coll) {
    rt::MutexLock write(impl_->write_mu);
    InfoPtr info = impl_->lookup(db, coll);
    if (!info) return ok_status();
    VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
    VELDANA_TRY_ASSIGN(auto txn, Transaction::begin(*conn, true));
    for (const auto& idx : info->indexes) VELDANA_TRY(conn->exec("DROP TABLE IF EXISTS " + idx.table()));
    VELDANA_TRY(conn->exec("DROP TABLE IF EXISTS " + info->table()));
    {
        // The definitions must go with the collection: SQLite may give a freed row id out again,
        // and ones left behind would attach to the collection that got it.
        VELDANA_TRY_ASSIGN(auto st, conn->prepare("DELETE FROM catalog_indexes WHERE collection_id = ?1"));
        st.bind(1, info->id);
        VELDANA_TRY(st.run());
    }
    {
        VELDANA_TRY_ASSIGN(auto st, conn->prepare("DELETE FROM catalog_collections WHERE id = ?1"));
        st.bind(1, info->id);
        VELDANA_TRY(st.run());
    }
    VELDANA_TRY(txn.commit());
    // Forgotten after the commit, so a drop that fails leaves the collection known and usable.
    rt::WriteLock lock(impl_->catalog_mu);
    impl_->catalog.erase(std::pair<std::string, std::string>(db, coll));
    return ok_status();
}

Result<Document> EmbeddedStore::run_command(std::string_view db, const Document& command) {
    if (command.empty()) return bad_value("no such command: ''", 59);
    // The first key names the command and the rest are its arguments, so {scale: 1, dbStats: 1} is
    // read as the command "scale".
    const std::string& name = command.at(0).key;
    // Answered without a connection, so it does not wait for the pool.
    if (name == "ping") return Document{{"ok", 1.0}};
    if (name == "dbStats" || name == "dbstats") {
        VELDANA_TRY_ASSIGN(auto conn, impl_->pool.acquire());
        return impl_->db_stats(*conn, db, command);
    }
    return unsupported("command " + name);
}

// Reads the catalog in memory and no table. The map is ordered by database and then name, so the
// names come out sorted.
Result<std::vector<std::string>> EmbeddedStore::list_collection_names(std::string_view db) {
    std::vector<std::string> names;
    rt::ReadLock lock(impl_->catalog_mu);
    for (const auto& [key, info] : impl_->catalog)
        if (key.first == db) names.push_back(key.second);
    return names;
}

Status EmbeddedStore::drop_database(std::string_view db) {
    // Returns copies and gives its lock back, as it must: drop_collection takes the catalog lock
    // for writing.
    VELDANA_TRY_ASSIGN(auto names, list_collection_names(db));
    // Each collection is dropped in its own transaction. A failure stops the loop with the earlier
    // ones gone and the later ones untouched.
    for (const auto& n : names) VELDANA_TRY(drop_collection(db, n));
    return ok_status();
}

} // namespace veldana::db::store
