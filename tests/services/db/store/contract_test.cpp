// One table of (documents, operation, expected answer) per operation, taken from
// MongoDB's documented behaviour, run against every engine we have.
#include "db/store/error.hpp"
#include "fixture.hpp"

#include <limits>

namespace veldana::db {
namespace {

using bson::Array;
using bson::DateTime;
using bson::Document;
using bson::ObjectId;
using bson::Value;
using testing::all;
using testing::ids;
using testing::render;

// Runs one set of expectations against an in-memory embedded store, a file-backed embedded store
// and a MongoDB server, so a difference between engines shows up as a failing test. The fixture
// opens the engine named by the test parameter, gives the test a database of its own and drops it
// afterwards. Tests get a collection from that database, most of them filled through the shared
// helper, run one operation and compare the answer with literal documents. The larger tests walk a
// table whose rows hold the input and the exact expected result, with the row's name added to any
// failure message.
class Contract : public ::testing::TestWithParam<std::string> {
protected:
    // Runs before each test body. GTEST_SKIP and a failed ASSERT both return from here with db_
    // still empty, and the test body is then not run, so tests may use db_ without checking it.
    void SetUp() override {
        const std::string engine = GetParam();
        std::string uri;
        if (engine == "mongodb") {
            const char* env = std::getenv("VELDANA_TEST_MONGODB_URI");
            // An unset variable and one set to nothing are treated alike. The skip returns at
            // once, so uri is assigned only from a non-empty value.
            if (!env || !*env)
                GTEST_SKIP()
                    << "VELDANA_TEST_MONGODB_URI is not set: the MongoDB half of the contract suite is skipped";
            uri = env;
        } else if (engine == "embedded_file") {
            // The directory exists only for this engine. It has to outlive the statement that
            // builds the URI, because the store keeps its file there for the whole test; that is
            // why it is a member and not a local.
            dir_.emplace();
            uri = "embedded:" + dir_->path().string();
        } else {
            // This branch takes any parameter that is not one of the two names above, so a
            // misspelt engine name in the list at the end would quietly run in memory.
            uri = "embedded::memory:";
        }
        auto backend = open_backend(uri, {});
        ASSERT_TRUE(backend) << backend.error().debug();
        // The counter is shared by all tests of the process and the process id separates parallel
        // runs, so names such as veldana_contract_4242_0 and veldana_contract_4242_1 do not
        // collide on one MongoDB server.
        static std::atomic<int> n{0};
        db_.emplace(*backend, "veldana_contract_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    }
    void TearDown() override {
        // db_ is empty when SetUp skipped or failed, and TearDown still runs then. The result of
        // the drop is discarded, so a failed cleanup does not turn a passed test into a failure.
        if (db_) (void)db_->drop();
    }

    // Takes the next unused name (c0, c1 and so on), so a test that calls this in a loop starts
    // each round from exactly the given documents. With an empty list nothing is inserted and only
    // the handle comes back. The check is an EXPECT because ASSERT macros can't be used in a
    // function that returns a value.
    Collection fill(const std::vector<Document>& docs) {
        auto coll = db_->collection("c" + std::to_string(counter_++));
        if (!docs.empty()) {
            auto r = coll.insert_many(docs);
            EXPECT_TRUE(r) << r.error().debug();
        }
        return coll;
    }

    // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
    // directory should not vanish while the database handle still exists.
    std::optional<testing::TempDir> dir_;
    // Holds a value only once SetUp has opened the engine.
    std::optional<Database> db_;
    // GoogleTest builds a new fixture object for each test, so numbering starts again at c0; the
    // separate database per test keeps those names apart.
    int counter_ = 0;
};

// A fixed id rather than a generated one, so the sort position and the equality checks that use it
// are the same on each run.
const ObjectId oid = *ObjectId::from_hex("65a1b2c3d4e5f60718293a4b");

// Gives field a a different shape in each document: int32, array, null, missing, string, double,
// int64, subdocument, array of subdocuments and non-ASCII text. The expected lists of the filter
// table are the _id values from here, so adding or changing a document means rechecking all rows,
// starting with the empty filter and the negated ones.
std::vector<Document> query_docs() {
    return {
        {{"_id", 1}, {"a", 1}},
        {{"_id", 2}, {"a", Array{1, 2}}},
        {{"_id", 3}, {"a", nullptr}},
        {{"_id", 4}},
        {{"_id", 5}, {"a", "x"}},
        {{"_id", 6}, {"a", 2.0}},
        {{"_id", 7}, {"a", std::int64_t{3}}},
        {{"_id", 8}, {"a", Document{{"b", 1}}}},
        {{"_id", 9}, {"a", Array{Document{{"b", 2}}, Document{{"b", 3}}}}},
        {{"_id", 10}, {"a", "\xC3\x84rger"}}, // "Ärger"
    };
}

struct FindCase {
    const char* name;
    Document filter;
    std::vector<int> expected; // sorted by _id
};

TEST_P(Contract, FindFilters) {
    // Rows turn on how arrays and types compare. Document 2 holds [1, 2], so {a: 1} finds it and
    // $ne 1 drops it. $gt 1 gives 2, 6 and 7 because strings and documents are never compared with
    // a number. $lt "y" finds "x" but not document 10, whose first byte 0xC3 is above that of "y"
    // (0x79). $not $gt 1 keeps documents 3 and 4, where a is null or missing. In the list across
    // types, {b: 1} finds 8, 3.0 finds the int64 in 7 and [1, 2] finds 2.
    const FindCase cases[] = {
        {"equality matches an array element", {{"a", 1}}, {1, 2}},
        {"numbers compare across types", {{"a", 1.0}}, {1, 2}},
        {"int64 equals double", {{"a", 3.0}}, {7}},
        {"null matches null and missing", {{"a", nullptr}}, {3, 4}},
        {"$ne null excludes null and missing", {{"a", Document{{"$ne", nullptr}}}}, {1, 2, 5, 6, 7, 8, 9, 10}},
        {"$ne value keeps missing", {{"a", Document{{"$ne", 1}}}}, {3, 4, 5, 6, 7, 8, 9, 10}},
        {"$exists false", {{"a", Document{{"$exists", false}}}}, {4}},
        {"$exists true", {{"a", Document{{"$exists", true}}}}, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"$gt stays within numbers", {{"a", Document{{"$gt", 1}}}}, {2, 6, 7}},
        {"$gte and $lt", {{"a", Document{{"$gte", 2}, {"$lt", 3}}}}, {2, 6}},
        {"$lt on strings is byte-wise", {{"a", Document{{"$lt", "y"}}}}, {5}},
        {"$in", {{"a", Document{{"$in", Array{2, "x"}}}}}, {2, 5, 6}},
        {"$in with null", {{"a", Document{{"$in", Array{nullptr, "x"}}}}}, {3, 4, 5}},
        {"$in empty", {{"a", Document{{"$in", Array{}}}}}, {}},
        // Eight values or more are searched in sorted order, not scanned: the same answers.
        {"$in long list", {{"a", Document{{"$in", Array{20, "y", 2, 21, "x", 22, 23, 24}}}}}, {2, 5, 6}},
        {"$in long list with null", {{"a", Document{{"$in", Array{20, nullptr, 21, 22, "x", 23, 24, 25}}}}}, {3, 4, 5}},
        {"$in long list across types",
         {{"a", Document{{"$in", Array{Document{{"b", 1}}, 3.0, 20, 21, 22, "z", 24, Array{1, 2}}}}}},
         {2, 7, 8}},
        {"$nin long list", {{"a", Document{{"$nin", Array{1, nullptr, 20, 21, 22, 23, 24, 25}}}}}, {5, 6, 7, 8, 9, 10}},
        {"$nin", {{"a", Document{{"$nin", Array{1, nullptr}}}}}, {5, 6, 7, 8, 9, 10}},
        {"dotted path into arrays of documents", {{"a.b", 2}}, {9}},
        {"dotted path range", {{"a.b", Document{{"$gt", 1}}}}, {9}},
        {"dotted path by position", {{"a.1", 2}}, {2}},
        {"whole document equality", {{"a", Document{{"b", 1}}}}, {8}},
        {"whole array equality", {{"a", Array{1, 2}}}, {2}},
        {"$or", {{"$or", Array{Document{{"a", "x"}}, Document{{"_id", 1}}}}}, {1, 5}},
        {"$and",
         {{"$and", Array{Document{{"a", Document{{"$gte", 1}}}}, Document{{"a", Document{{"$lt", 2}}}}}}},
         {1, 2}},
        {"$nor", {{"$nor", Array{Document{{"a", 1}}, Document{{"a", nullptr}}}}}, {5, 6, 7, 8, 9, 10}},
        {"$regex case-sensitive", {{"a", Document{{"$regex", "X"}}}}, {}},
        {"$regex i", {{"a", Document{{"$regex", "X"}, {"$options", "i"}}}}, {5}},
        {"$regex i folds non-ASCII", {{"a", Document{{"$regex", "^\xC3\xA4rg"}, {"$options", "i"}}}}, {10}},
        {"regex value", {{"a", bson::Regex{"^x$", ""}}}, {5}},
        {"$size", {{"a", Document{{"$size", 2}}}}, {2, 9}},
        {"$all", {{"a", Document{{"$all", Array{1, 2}}}}}, {2}},
        {"$elemMatch operators", {{"a", Document{{"$elemMatch", Document{{"$gt", 1}, {"$lt", 3}}}}}}, {2}},
        {"$elemMatch query", {{"a", Document{{"$elemMatch", Document{{"b", 3}}}}}}, {9}},
        {"$not", {{"a", Document{{"$not", Document{{"$gt", 1}}}}}}, {1, 3, 4, 5, 8, 9, 10}},
        {"$eq", {{"_id", Document{{"$eq", 4}}}}, {4}},
        {"empty filter", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    // One collection serves the whole table, since the cases only read.
    auto coll = fill(query_docs());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FindOptions opts;
        // Without a sort the order of results is not promised, and the comparison below is by
        // position.
        opts.sort = Document{{"_id", 1}};
        auto docs = all(coll.find(c.filter, opts));
        EXPECT_EQ(ids(docs), c.expected) << bson::to_json_string(c.filter);
        // Counting is a separate operation from finding, so it is held to the same expected list.
        // It has to be an ASSERT, as the next line dereferences the result.
        auto n = coll.count_documents(c.filter);
        ASSERT_TRUE(n) << n.error().debug();
        EXPECT_EQ(*n, static_cast<std::int64_t>(c.expected.size()));
    }
}

// The order across types is missing and null, numbers, strings, documents, ObjectId, booleans,
// dates. Strings go by bytes, so "B" comes before "a". An array sorts by its smallest element
// going up and its largest going down: [5, 0.5] counts as 0.5 and precedes 2.5 in the first row,
// but counts as 5 and falls between 10 and 3 in the second.
TEST_P(Contract, SortFollowsBsonOrderAcrossTypes) {
    auto coll = fill({
        {{"_id", 1}, {"v", "b"}},
        {{"_id", 2}, {"v", 10}},
        {{"_id", 3}},
        {{"_id", 4}, {"v", nullptr}},
        {{"_id", 5}, {"v", 2.5}},
        {{"_id", 6}, {"v", std::int64_t{3}}},
        {{"_id", 7}, {"v", "B"}},
        {{"_id", 8}, {"v", true}},
        {{"_id", 9}, {"v", Document{{"x", 1}}}},
        {{"_id", 10}, {"v", oid}},
        {{"_id", 11}, {"v", DateTime{1700000000000}}},
        {{"_id", 12}, {"v", "a"}},
        {{"_id", 13}, {"v", Array{5, 0.5}}},
    });
    // Both rows add _id as a second key, ascending, because a missing v and a null v are equal in
    // this order. That is why 3 comes before 4 even in the descending row.
    struct Case {
        Document sort;
        std::vector<int> expected;
    } cases[] = {
        {{{"v", 1}, {"_id", 1}}, {3, 4, 13, 5, 6, 2, 7, 12, 1, 9, 10, 8, 11}},
        {{{"v", -1}, {"_id", 1}}, {11, 8, 10, 9, 1, 12, 7, 2, 13, 6, 5, 3, 4}},
    };
    for (const auto& c : cases) {
        FindOptions opts;
        opts.sort = c.sort;
        EXPECT_EQ(ids(all(coll.find({}, opts))), c.expected) << bson::to_json_string(c.sort);
    }
}

// Documents written by other clients may hold the deprecated types; they sort
// in BSON order and survive an update of another field.
TEST_P(Contract, RareTypesSortInBsonOrderAndSurviveAnUpdate) {
    auto coll = fill({
        {{"_id", 1}, {"v", bson::MaxKey{}}},
        {{"_id", 2}, {"v", bson::Symbol{"m"}}},
        {{"_id", 3}, {"v", bson::MinKey{}}},
        {{"_id", 4}, {"v", bson::JavaScript{"f()"}}},
        {{"_id", 5}, {"v", "a"}},
        {{"_id", 6}, {"v", bson::JavaScriptWithScope{"g()", Document{{"x", 1}}}}},
        {{"_id", 7}, {"v", bson::DbPointer{"db.c", oid}}},
        {{"_id", 8}, {"v", bson::Regex{"^a", ""}}},
        {{"_id", 9}, {"v", 1}},
        {{"_id", 10}, {"v", "z"}},
    });
    FindOptions opts;
    opts.sort = Document{{"v", 1}};
    // No second key is needed here, since no two values of v are equal. The symbol "m" sorts among
    // the strings, between "a" and "z", which gives 5, 2, 10. MinKey and MaxKey take the two ends,
    // and the descending list below is the exact reverse.
    EXPECT_EQ(ids(all(coll.find({}, opts))), (std::vector<int>{3, 9, 5, 2, 10, 8, 7, 4, 6, 1}));
    opts.sort = Document{{"v", -1}};
    EXPECT_EQ(ids(all(coll.find({}, opts))), (std::vector<int>{1, 6, 4, 7, 8, 10, 2, 5, 9, 3}));

    // Adds the undefined type, which the sorted documents above do not have, and puts a symbol
    // inside the scope of a piece of code, so nested values are covered as well.
    const Document rare{{"u", bson::Undefined{}},
                        {"p", bson::DbPointer{"db.c", oid}},
                        {"c", bson::JavaScript{"f()"}},
                        {"s", bson::Symbol{"sym"}},
                        {"w", bson::JavaScriptWithScope{"g()", Document{{"x", bson::Symbol{"y"}}}}},
                        {"lo", bson::MinKey{}},
                        {"hi", bson::MaxKey{}}};
    auto other = db_->collection("rare");
    ASSERT_TRUE(other.insert_one(Document{{"_id", 1}, {"extra", rare}}));
    // The update names only a new field, so whatever the engine does to write the document back,
    // the values under extra have to come through with their types unchanged.
    auto updated = other.update_one(Document{{"_id", 1}}, Document{{"$set", Document{{"touched", true}}}});
    ASSERT_TRUE(updated) << updated.error().debug();
    EXPECT_EQ(updated->modified_count, 1);
    auto back = other.find_one(Document{{"_id", 1}});
    // Two things are checked: that the call succeeded and that it found a document. Hence the
    // double dereference below.
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(**back, (Document{{"_id", 1}, {"extra", rare}, {"touched", true}})) << bson::to_json_string(**back);
}

TEST_P(Contract, SkipLimitAndProjection) {
    auto coll = fill({
        {{"_id", 1}, {"a", 1}, {"b", Document{{"c", 1}, {"d", 2}}}, {"e", "x"}},
        {{"_id", 2}, {"a", 2}, {"b", Document{{"c", 3}, {"d", 4}}}, {"e", "y"}},
        {{"_id", 3}, {"a", 3}, {"b", Document{{"c", 5}, {"d", 6}}}, {"e", "z"}},
    });
    // The last two rows filter and sort on fields that the projection removes. In the first of
    // them a < 3 leaves documents 1 and 2, and b.c descending (3, then 1) puts 2 first, though
    // neither a nor b is in the output. An engine that projected before filtering or sorting would
    // fail them.
    struct Case {
        const char* name;
        Document projection;
        // A limit of 0 means no limit: the rows that pass 0 and 0 expect both matching documents.
        // A limit above what is left, such as 5 after skipping 2 of 3, returns the rest.
        std::int64_t skip, limit;
        std::vector<Document> expected;
        // The defaults let most rows leave out the filter and the sort; they then read the whole
        // collection in _id order.
        Document filter{};
        Document sort{{"_id", 1}};
    } cases[] = {
        {"inclusion keeps _id", {{"e", 1}}, 1, 1, {{{"_id", 2}, {"e", "y"}}}},
        {"inclusion without _id", {{"_id", 0}, {"a", 1}}, 0, 2, {{{"a", 1}}, {{"a", 2}}}},
        {"dotted inclusion", {{"b.d", 1}}, 2, 0, {{{"_id", 3}, {"b", Document{{"d", 6}}}}}},
        {"exclusion", {{"b", 0}, {"e", 0}}, 0, 1, {{{"_id", 1}, {"a", 1}}}},
        {"dotted exclusion", {{"b.c", 0}, {"_id", 0}}, 2, 5, {{{"a", 3}, {"b", Document{{"d", 6}}}, {"e", "z"}}}},
        {"exclusion of what the filter and the sort read",
         {{"a", 0}, {"b", 0}},
         0,
         0,
         {{{"_id", 2}, {"e", "y"}}, {{"_id", 1}, {"e", "x"}}},
         {{"a", Document{{"$lt", 3}}}},
         {{"b.c", -1}}},
        {"inclusion without what the filter and the sort read",
         {{"e", 1}, {"_id", 0}},
         0,
         0,
         {{{"e", "y"}}, {{"e", "x"}}},
         {{"b.d", Document{{"$lte", 4}}}},
         {{"a", -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FindOptions opts;
        opts.sort = c.sort;
        opts.projection = c.projection;
        opts.skip = c.skip;
        opts.limit = c.limit;
        auto docs = all(coll.find(c.filter, opts));
        EXPECT_EQ(docs, c.expected) << render(docs);
    }
    FindOneOptions one;
    one.sort = Document{{"a", -1}};
    // Documents 1 and 2 match, and the descending sort decides which one is returned: a is 2 in
    // document 2, so that one wins over the first inserted.
    auto top = coll.find_one({{"a", Document{{"$lt", 3}}}}, one);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((**top).get("_id")->as_int32(), 2);
    auto none = coll.find_one({{"a", 99}});
    // Finding nothing is a success that holds no document, not an error. Callers have to test both
    // levels.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

struct UpdateCase {
    const char* name;
    Document filter;
    Document update;
    // Chooses update_many over update_one.
    bool many;
    bool upsert;
    // matched counts the documents the filter found, modified those whose content really changed.
    // Setting n to the value it already has gives 1 and 0.
    std::int64_t matched, modified;
    std::vector<Document> after; // every document, by _id
};

TEST_P(Contract, Updates) {
    // Rows refer back to these documents as start, start[0] and start[1], so an edit here changes
    // the expected result of many rows at once.
    const std::vector<Document> start = {
        {{"_id", 1}, {"n", 1}, {"tags", Array{"a", "b"}}},
        {{"_id", 2}, {"n", 2}, {"m", Document{{"x", 1}}}},
    };
    // Some rows worth tracing: n is 1, and adding 2147483647 gives 2147483648, which no longer
    // fits int32 and must come back as int64. $addToSet with a, c, c on [a, b] adds c once, while
    // $push adds b a second time. $pull over both documents matches 2 but modifies 1, as document
    // 2 has no tags. An upsert that inserts reports 0 matched and 0 modified. An update without
    // operators replaces the document but keeps its _id.
    const UpdateCase cases[] = {
        {"$set to the same value modifies nothing",
         {{"_id", 1}},
         {{"$set", Document{{"n", 1}}}},
         false,
         false,
         1,
         0,
         start},
        {"$set",
         {{"_id", 1}},
         {{"$set", Document{{"n", 5}, {"s", "new"}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 5}, {"tags", Array{"a", "b"}}, {"s", "new"}}, start[1]}},
        {"$set nested creates documents",
         {{"_id", 2}},
         {{"$set", Document{{"m.y", 2}, {"p.q", true}}}},
         false,
         false,
         1,
         1,
         {start[0], {{"_id", 2}, {"n", 2}, {"m", Document{{"x", 1}, {"y", 2}}}, {"p", Document{{"q", true}}}}}},
        {"$inc many keeps int32",
         {},
         {{"$inc", Document{{"n", 1}}}},
         true,
         false,
         2,
         2,
         {{{"_id", 1}, {"n", 2}, {"tags", Array{"a", "b"}}}, {{"_id", 2}, {"n", 3}, {"m", Document{{"x", 1}}}}}},
        {"$inc by a double gives a double",
         {{"_id", 1}},
         {{"$inc", Document{{"n", 0.5}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 1.5}, {"tags", Array{"a", "b"}}}, start[1]}},
        {"$inc overflowing int32 gives int64",
         {{"_id", 1}},
         {{"$inc", Document{{"n", std::numeric_limits<std::int32_t>::max()}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", std::int64_t{2147483648LL}}, {"tags", Array{"a", "b"}}}, start[1]}},
        {"$inc a missing field",
         {{"_id", 2}},
         {{"$inc", Document{{"k", 3}}}},
         false,
         false,
         1,
         1,
         {start[0], {{"_id", 2}, {"n", 2}, {"m", Document{{"x", 1}}}, {"k", 3}}}},
        {"$unset",
         {{"_id", 2}},
         {{"$unset", Document{{"m", ""}, {"zz", ""}}}},
         false,
         false,
         1,
         1,
         {start[0], {{"_id", 2}, {"n", 2}}}},
        {"$unset of a missing field modifies nothing",
         {{"_id", 2}},
         {{"$unset", Document{{"zz", ""}}}},
         false,
         false,
         1,
         0,
         start},
        {"$push $each",
         {{"_id", 1}},
         {{"$push", Document{{"tags", Document{{"$each", Array{"b", "c"}}}}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 1}, {"tags", Array{"a", "b", "b", "c"}}}, start[1]}},
        {"$push creates the array",
         {{"_id", 2}},
         {{"$push", Document{{"tags", "z"}}}},
         false,
         false,
         1,
         1,
         {start[0], {{"_id", 2}, {"n", 2}, {"m", Document{{"x", 1}}}, {"tags", Array{"z"}}}}},
        {"$addToSet of a present value modifies nothing",
         {{"_id", 1}},
         {{"$addToSet", Document{{"tags", "a"}}}},
         false,
         false,
         1,
         0,
         start},
        {"$addToSet $each",
         {{"_id", 1}},
         {{"$addToSet", Document{{"tags", Document{{"$each", Array{"a", "c", "c"}}}}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 1}, {"tags", Array{"a", "b", "c"}}}, start[1]}},
        {"$pull a value",
         {{"_id", 1}},
         {{"$pull", Document{{"tags", "a"}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 1}, {"tags", Array{"b"}}}, start[1]}},
        {"$pull by condition",
         {},
         {{"$pull", Document{{"tags", Document{{"$in", Array{"a", "b"}}}}}}},
         true,
         false,
         2,
         1,
         {{{"_id", 1}, {"n", 1}, {"tags", Array{}}}, start[1]}},
        {"update_one changes only the first",
         {{"n", Document{{"$gte", 1}}}},
         {{"$set", Document{{"f", 1}}}},
         false,
         false,
         1,
         1,
         {{{"_id", 1}, {"n", 1}, {"tags", Array{"a", "b"}}, {"f", 1}}, start[1]}},
        {"no match", {{"_id", 9}}, {{"$set", Document{{"n", 1}}}}, false, false, 0, 0, start},
        {"upsert inserts from the filter",
         {{"_id", 3}, {"k", "v"}},
         {{"$set", Document{{"n", 7}}}, {"$setOnInsert", Document{{"c", 1}}}},
         false,
         true,
         0,
         0,
         {start[0], start[1], {{"_id", 3}, {"k", "v"}, {"n", 7}, {"c", 1}}}},
        {"$setOnInsert ignored on a match",
         {{"_id", 1}},
         {{"$setOnInsert", Document{{"c", 1}}}},
         false,
         true,
         1,
         0,
         start},
        {"replacement keeps _id", {{"_id", 2}}, {{"r", 1}}, false, false, 1, 1, {start[0], {{"_id", 2}, {"r", 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Updates change the data, so each row needs a newly filled collection; sharing one would
        // make the results depend on the order of the rows.
        auto coll = fill(start);
        UpdateOptions opts;
        opts.upsert = c.upsert;
        auto r = c.many ? coll.update_many(c.filter, c.update, opts) : coll.update_one(c.filter, c.update, opts);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->matched_count, c.matched);
        EXPECT_EQ(r->modified_count, c.modified);
        // An upserted id is reported only when an insert took place. The $setOnInsert row that
        // matches a document also asks for an upsert, yet must report none.
        EXPECT_EQ(r->upserted_id.has_value(), c.upsert && c.matched == 0);
        FindOptions sorted;
        sorted.sort = Document{{"_id", 1}};
        // Reads back the whole collection, not just the updated document, so a change to the wrong
        // document or an unwanted insert is caught too.
        auto docs = all(coll.find({}, sorted));
        EXPECT_EQ(docs, c.after) << render(docs);
    }
}

TEST_P(Contract, UpdateErrors) {
    auto coll = fill({{{"_id", 1}, {"s", "text"}, {"n", 1}}});
    struct Case {
        const char* name;
        Document update;
        // The error number MongoDB itself uses. The embedded engines have to return the same one,
        // so that calling code can tell failures apart without knowing the engine.
        int code;
    } cases[] = {
        {"$inc on a string", {{"$inc", Document{{"s", 1}}}}, 14},
        {"$push on a non-array", {{"$push", Document{{"n", 1}}}}, 2},
        {"changing _id", {{"$set", Document{{"_id", 2}}}}, 66},
        {"conflicting paths", {{"$set", Document{{"n", 2}}}, {"$inc", Document{{"n", 1}}}}, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one document on purpose: a refused update must change nothing, so each
        // later row still starts from the same state.
        auto r = coll.update_one({{"_id", 1}}, c.update);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(AppError::Variant::Database));
        EXPECT_EQ(error_code(r.error()), c.code) << r.error().debug();
    }
    // Checked once after all the failures. In the conflicting row $set alone would have been
    // valid, so n still being 1 shows that an update is refused as a whole and not applied up to
    // the faulty operator.
    auto doc = coll.find_one({{"_id", 1}});
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ(**doc, (Document{{"_id", 1}, {"s", "text"}, {"n", 1}}));
}

TEST_P(Contract, FindOneAndUpdate) {
    auto coll = fill({{{"_id", 1}, {"q", "a"}, {"p", 2}}, {{"_id", 2}, {"q", "a"}, {"p", 1}}});
    FindOneAndUpdateOptions opts;
    opts.sort = Document{{"p", 1}};
    // Both documents match, and the sort on p picks document 2 (p is 1) although it was inserted
    // second. return_document is left alone here, so this also fixes the default: the document as
    // it is after the update.
    auto after = coll.find_one_and_update({{"q", "a"}}, {{"$set", Document{{"q", "b"}}}}, opts);
    ASSERT_TRUE(after) << after.error().debug();
    ASSERT_TRUE(*after);
    EXPECT_EQ(**after, (Document{{"_id", 2}, {"q", "b"}, {"p", 1}}));

    opts.return_document = ReturnDocument::Before;
    // Document 2 now has q set to "b", so only document 1 matches. The answer shows p as 2, its
    // value before the increment.
    auto before = coll.find_one_and_update({{"q", "a"}}, {{"$inc", Document{{"p", 1}}}}, opts);
    ASSERT_TRUE(before && *before);
    EXPECT_EQ(**before, (Document{{"_id", 1}, {"q", "a"}, {"p", 2}}));

    // With no match and no upsert the call succeeds and returns no document.
    auto none = coll.find_one_and_update({{"q", "zz"}}, {{"$set", Document{{"p", 0}}}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // New options instead of the earlier ones, which still ask for the document before the change;
    // an upsert that inserts has no such document to return.
    FindOneAndUpdateOptions up;
    up.upsert = true;
    auto created = coll.find_one_and_update({{"_id", 7}}, {{"$set", Document{{"q", "c"}}}}, up);
    ASSERT_TRUE(created && *created);
    EXPECT_EQ(**created, (Document{{"_id", 7}, {"q", "c"}}));
}

TEST_P(Contract, InsertPlacesAGeneratedIdFirst) {
    auto coll = fill({});
    auto r = coll.insert_one({{"a", 1}, {"b", "x"}});
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(r->inserted_id.is<ObjectId>());
    auto doc = coll.find_one({});
    ASSERT_TRUE(doc && *doc);
    // Looks at the position and not just the presence of _id: the field was added by the insert,
    // and appending it at the end would be wrong.
    EXPECT_EQ((**doc).at(0).key, "_id");
    EXPECT_EQ((**doc).at(0).value, r->inserted_id);

    // An _id given elsewhere moves to the front.
    auto r2 = coll.insert_one({{"z", 1}, {"_id", "given"}});
    ASSERT_TRUE(r2);
    // An id supplied by the caller is reported back as it is, whatever its type; here it is a
    // string, not an ObjectId.
    EXPECT_EQ(r2->inserted_id, Value("given"));
    auto doc2 = coll.find_one({{"_id", "given"}});
    ASSERT_TRUE(doc2 && *doc2);
    EXPECT_EQ(**doc2, (Document{{"_id", "given"}, {"z", 1}}));
}

TEST_P(Contract, DuplicateKeyIsError11000WithTheServerText) {
    auto coll = db_->collection("users");
    IndexModel unique{{{"email", 1}}, {}};
    unique.options.unique = true;
    auto name = coll.create_index(unique);
    ASSERT_TRUE(name) << name.error().debug();
    // With no name given, the name is made of the field and its direction, so {email: 1} becomes
    // email_1. The error text below contains that name.
    EXPECT_EQ(*name, "email_1");
    ASSERT_TRUE(coll.insert_one({{"_id", 1}, {"email", "a@b.c"}}));
    auto dup = coll.insert_one({{"_id", 2}, {"email", "a@b.c"}});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(is_duplicate_key(dup.error()));
    const std::string debug = dup.error().debug();
    EXPECT_NE(debug.find("11000"), std::string::npos) << debug;
    // The collection's full name includes the database name, which differs per test, so the text
    // is put together at run time. The debug form shows the message as a quoted string with its
    // inner quotes escaped, hence the backslash before each quote in the search text.
    EXPECT_NE(debug.find("E11000 duplicate key error collection: " + db_->name() +
                         ".users index: email_1 dup key: { email: \\\"a@b.c\\\" }"),
              std::string::npos)
        << debug;
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(dup.error().display().rfind("Database error: ", 0), 0u);

    // The email is new and only the _id repeats, so the error must name the built-in _id_ index.
    // The number stands without quotes in the key, unlike the email above.
    auto same_id = coll.insert_one({{"_id", 1}, {"email", "other"}});
    ASSERT_FALSE(same_id);
    EXPECT_NE(same_id.error().debug().find("index: _id_ dup key: { _id: 1 }"), std::string::npos)
        << same_id.error().debug();

    // An update that would collide fails too and leaves the document alone.
    ASSERT_TRUE(coll.insert_one({{"_id", 3}, {"email", "x@y.z"}}));
    auto clash = coll.update_one({{"_id", 3}}, {{"$set", Document{{"email", "a@b.c"}}}});
    ASSERT_FALSE(clash);
    EXPECT_TRUE(is_duplicate_key(clash.error()));
    EXPECT_EQ(*coll.count_documents({{"email", "x@y.z"}}), 1);
    // Documents 1 and 3 remain. The two refused inserts have left nothing behind.
    EXPECT_EQ(*coll.count_documents({}), 2);
}

TEST_P(Contract, PartialUniqueIndexIgnoresDocumentsOutsideIt) {
    auto coll = db_->collection("events");
    IndexModel model{{{"slug", 1}}, {}};
    model.options.unique = true;
    // A given name replaces the generated one, slug_1, and has to appear in the duplicate key
    // message as well.
    model.options.name = "slug_unique";
    // Limits the index to documents that have a slug. In a plain unique index a missing field
    // counts as null, so the second document without a slug would be refused as a duplicate.
    model.options.partial_filter_expression = Document{{"slug", Document{{"$exists", true}}}};
    ASSERT_TRUE(coll.create_index(model));
    ASSERT_TRUE(coll.insert_one({{"_id", 1}}));
    ASSERT_TRUE(coll.insert_one({{"_id", 2}})); // both lack slug: outside the index
    ASSERT_TRUE(coll.insert_one({{"_id", 3}, {"slug", "party"}}));
    auto dup = coll.insert_one({{"_id", 4}, {"slug", "party"}});
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().debug().find("index: slug_unique dup key: { slug: \\\"party\\\" }"), std::string::npos)
        << dup.error().debug();
    // Creating the same index again is allowed.
    EXPECT_TRUE(coll.create_index(model));
}

TEST_P(Contract, IndexSetsLikeTheStartupOnesAreAcceptedTwice) {
    auto events = db_->collection("events");
    IndexModel share{{{"share_token", 1}}, {}};
    share.options.unique = true;
    share.options.partial_filter_expression = Document{{"share_token", Document{{"$exists", true}}}};
    IndexModel hash{{{"hash", 1}}, {}};
    hash.options.unique = false;
    // Mixes four kinds: a descending key, a text index over two fields, a partial unique index and
    // a plain one. In the generated names each field is followed by its direction or type, so the
    // text index becomes name_text_description_text.
    const std::vector<IndexModel> models = {
        {{{"date", -1}}, {}}, {{{"name", "text"}, {"description", "text"}}, {}}, share, hash};
    // The second round stands for a restart on an existing database: creating indexes that are
    // already there must succeed and return the same names in the same order.
    for (int round = 0; round < 2; ++round) {
        auto names = events.create_indexes(models);
        ASSERT_TRUE(names) << names.error().debug();
        EXPECT_EQ(*names,
                  (std::vector<std::string>{"date_-1", "name_text_description_text", "share_token_1", "hash_1"}));
    }
    ASSERT_TRUE(events.insert_one({{"_id", 1}, {"hash", "h"}}));
    // Passes for two reasons: the index on hash has unique set to false, and neither document has
    // a share_token, which keeps both out of the partial unique index.
    ASSERT_TRUE(events.insert_one({{"_id", 2}, {"hash", "h"}}));
}

TEST_P(Contract, OrderedInsertManyStopsAtTheFirstFailure) {
    auto coll = db_->collection("ordered");
    // The third document repeats _id 1. What was stored before it stays, since nothing is rolled
    // back, and the document with _id 3 after it is not tried, although it would have been
    // accepted.
    auto r = coll.insert_many({{{"_id", 1}}, {{"_id", 2}}, {{"_id", 1}}, {{"_id", 3}}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_duplicate_key(r.error()));
    FindOptions sorted;
    sorted.sort = Document{{"_id", 1}};
    EXPECT_EQ(ids(all(coll.find({}, sorted))), (std::vector<int>{1, 2}));
}

TEST_P(Contract, DeleteAndCounts) {
    auto coll = fill({{{"_id", 1}, {"k", 1}}, {{"_id", 2}, {"k", 1}}, {{"_id", 3}, {"k", 2}}});
    // Two documents have k equal to 1 and just one of them goes. It does not matter which, because
    // the delete_many below removes the remaining two either way.
    auto one = coll.delete_one({{"k", 1}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->deleted_count, 1);
    auto many = coll.delete_many({{"k", Document{{"$gte", 1}}}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->deleted_count, 2);
    EXPECT_EQ(*coll.count_documents({}), 0);

    // A collection that was never written to behaves like an empty one: counting, finding and
    // deleting succeed with nothing, so callers need not create it first.
    auto missing = db_->collection("never_written");
    auto n = missing.count_documents({{"a", 1}});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
    EXPECT_TRUE(all(missing.find({})).empty());
    auto del = missing.delete_many({});
    ASSERT_TRUE(del);
    EXPECT_EQ(del->deleted_count, 0);
}

struct AggregateCase {
    const char* name;
    std::vector<Document> docs;
    std::vector<Document> pipeline;
    // Compared by position, so a pipeline that yields more than one document needs a $sort to make
    // its order certain.
    std::vector<Document> expected;
};

TEST_P(Contract, Aggregation) {
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const std::vector<Document> photos = {
        {{"_id", 1}, {"folder", "b"}, {"n", 1}},
        {{"_id", 2}, {"folder", "a"}, {"n", 2}},
        {{"_id", 3}, {"n", 3}},
        {{"_id", 4}, {"folder", "b"}, {"n", 4}},
    };
    // In the $ifNull row document 3 has no folder and is grouped under ""; $first and $push follow
    // the $sort placed before the $group. In the long pipeline n >= 2 leaves 4, 3, 2 in descending
    // order, and skipping one and taking one gives 3; that document has no folder, so dir is
    // absent and not null. In the $group row with other fields, the missing n counts as 0 and 2 +
    // 0 stays an int32, while the int64 5 keeps its type.
    const AggregateCase cases[] = {
        {"$sum 1 counts as int32",
         photos,
         {{{"$group", Document{{"_id", nullptr}, {"n", Document{{"$sum", 1}}}}}}},
         {{{"_id", nullptr}, {"n", 4}}}},
        {"$sum overflowing int32 widens to int64",
         {{{"_id", 1}, {"v", big}}, {{"_id", 2}, {"v", 1}}},
         {{{"$group", Document{{"_id", nullptr}, {"s", Document{{"$sum", "$v"}}}}}}},
         {{{"_id", nullptr}, {"s", std::int64_t{2147483648LL}}}}},
        {"$sum with an int64 is int64",
         {{{"_id", 1}, {"v", 1}}, {{"_id", 2}, {"v", std::int64_t{2}}}},
         {{{"$group", Document{{"_id", nullptr}, {"s", Document{{"$sum", "$v"}}}}}}},
         {{{"_id", nullptr}, {"s", std::int64_t{3}}}}},
        {"$sum with a double is double, strings ignored",
         {{{"_id", 1}, {"v", 1}}, {{"_id", 2}, {"v", 0.5}}, {{"_id", 3}, {"v", "x"}}},
         {{{"$group", Document{{"_id", nullptr}, {"s", Document{{"$sum", "$v"}}}}}}},
         {{{"_id", nullptr}, {"s", 1.5}}}},
        {"group by a field with $ifNull, $first, $push",
         photos,
         {{{"$sort", Document{{"_id", 1}}}},
          {{"$group", Document{{"_id", Document{{"$ifNull", Array{"$folder", ""}}}},
                               {"first", Document{{"$first", "$_id"}}},
                               {"all", Document{{"$push", "$n"}}},
                               {"count", Document{{"$sum", 1}}}}}},
          {{"$sort", Document{{"_id", 1}}}}},
         {{{"_id", ""}, {"first", 3}, {"all", Array{3}}, {"count", 1}},
          {{"_id", "a"}, {"first", 2}, {"all", Array{2}}, {"count", 1}},
          {{"_id", "b"}, {"first", 1}, {"all", Array{1, 4}}, {"count", 2}}}},
        {"$match, $sort, $skip, $limit, $project",
         photos,
         {{{"$match", Document{{"n", Document{{"$gte", 2}}}}}},
          {{"$sort", Document{{"n", -1}}}},
          {{"$skip", 1}},
          {{"$limit", 1}},
          {{"$project", Document{{"_id", 0}, {"dir", "$folder"}, {"n", 1}}}}},
         {{{"n", 3}}}},
        {"$project with only computed fields",
         photos,
         {{{"$match", Document{{"_id", Document{{"$lte", 2}}}}}},
          {{"$sort", Document{{"_id", 1}}}},
          {{"$project", Document{{"_id", 0}, {"dir", "$folder"}}}}},
         {{{"dir", "b"}}, {{"dir", "a"}}}},
        {"$project keeps _id by default",
         photos,
         {{{"$match", Document{{"_id", 3}}}}, {{"$project", Document{{"twice", Array{"$n", "$n"}}}}}},
         {{{"_id", 3}, {"twice", Array{3, 3}}}}},
        {"$project exclusion",
         photos,
         {{{"$match", Document{{"_id", 1}}}}, {{"$project", Document{{"n", 0}}}}},
         {{{"_id", 1}, {"folder", "b"}}}},
        {"$count", photos, {{{"$match", Document{{"folder", "b"}}}}, {{"$count", "total"}}}, {{{"total", 2}}}},
        // Stages that make new documents read only some fields; those that pass documents on read all.
        {"$group over documents with other fields",
         {{{"_id", 1}, {"e", 1}, {"faces", Array{Value{Array{0.5, 0.25}}}}, {"n", 2}},
          {{"_id", 2}, {"faces", Array{}}, {"e", 1}},
          {{"_id", 3}, {"e", 2}, {"n", std::int64_t{5}}}},
         {{{"$match", Document{{"e", Document{{"$in", Array{1, 2}}}}}}},
          {{"$group", Document{{"_id", "$e"}, {"s", Document{{"$sum", Document{{"$ifNull", Array{"$n", 0}}}}}}}}},
          {{"$sort", Document{{"_id", 1}}}}},
         {{{"_id", 1}, {"s", 2}}, {{"_id", 2}, {"s", std::int64_t{5}}}}},
        {"$push $$ROOT keeps whole documents",
         {{{"_id", 1}, {"e", 1}, {"x", "kept"}}},
         {{{"$match", Document{{"e", 1}}}},
          {{"$group", Document{{"_id", "$e"}, {"all", Document{{"$push", "$$ROOT"}}}}}}},
         {{{"_id", 1}, {"all", Array{Document{{"_id", 1}, {"e", 1}, {"x", "kept"}}}}}}},
        {"$count of nothing gives no document",
         photos,
         {{{"$match", Document{{"folder", "zz"}}}}, {{"$count", "total"}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows bring their own documents, so each one gets a separate collection.
        auto coll = fill(c.docs);
        auto docs = all(coll.aggregate(c.pipeline));
        EXPECT_EQ(docs, c.expected) << render(docs);
    }
}

TEST_P(Contract, CommandsAndCollections) {
    auto pong = db_->run_command({{"ping", 1}});
    ASSERT_TRUE(pong) << pong.error().debug();
    // Read as a double so the test does not depend on which numeric type an engine uses for ok.
    EXPECT_EQ(pong->get("ok")->number_as_double(), 1.0);

    ASSERT_TRUE(db_->collection("photos").insert_one({{"a", 1}}));
    ASSERT_TRUE(db_->collection("events").insert_one({{"a", 1}}));
    auto names = db_->list_collection_names();
    ASSERT_TRUE(names);
    // Names are listed in no promised order, so they are sorted before the comparison.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"events", "photos"}));

    auto stats = db_->run_command({{"dbStats", 1}, {"scale", 1}});
    ASSERT_TRUE(stats) << stats.error().debug();
    // Only the presence and numeric type of these are checked, since the sizes depend on how an
    // engine stores its data.
    for (const char* key : {"collections", "objects", "dataSize", "storageSize", "indexes", "indexSize"})
        EXPECT_TRUE(stats->get(key) && stats->get(key)->is_number()) << key;
    // One document was inserted into photos and one into events, so the count covers the whole
    // database and not a single collection.
    EXPECT_EQ(stats->get("objects")->number_as_double(), 2);
    EXPECT_GT(stats->get("dataSize")->number_as_double(), 0);

    ASSERT_TRUE(db_->collection("photos").drop());
    ASSERT_TRUE(db_->collection("photos").drop()); // dropping again is fine
    names = db_->list_collection_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"events"}));
    EXPECT_EQ(*db_->collection("photos").count_documents({}), 0);
}

// These strings must match the ones compared in SetUp. They also become the last part of the test
// names, as in Engines/Contract.Updates/embedded_file, where GoogleTest allows only letters,
// digits and underscores; a name with a hyphen would be rejected.
INSTANTIATE_TEST_SUITE_P(Engines, Contract, ::testing::Values("embedded_memory", "embedded_file", "mongodb"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace veldana::db
