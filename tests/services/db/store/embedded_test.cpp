// What only the embedded engine promises on top of the contract: real index
// use, loud refusal of what it does not evaluate, atomic writes, concurrency
// and persistence.
#include "db/store/aggregate.hpp"
#include "db/store/embedded_store.hpp"
#include "db/store/error.hpp"
#include "db/store/matcher.hpp"
#include "fixture.hpp"

#include <limits>
#include <thread>

namespace veldana::db {
namespace {

using bson::Array;
using bson::Document;
using testing::all;
using testing::ids;

// Passing no folder gives each test an empty store of its own. The check is EXPECT, not ASSERT,
// because ASSERT macros return nothing and so do not compile in a function with a result.
std::shared_ptr<store::EmbeddedStore> open_memory() {
    auto s = store::EmbeddedStore::open(std::nullopt);
    EXPECT_TRUE(s) << s.error().debug();
    return *s;
}

// Runs each filter between two readings of the engine's counters. The results must be exact, and
// the documents read must stay within a limit that an index can meet and a scan of all 2000
// cannot.
TEST(EmbeddedStore, IndexedFiltersReadOnlyTheirCandidates) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("photos");
    std::vector<Document> docs;
    // The modulo fields fix the expected counts. For example, "t3" falls on i = 3, 10, ..., 1998,
    // which is 286 documents, and g = 3 on every tenth one.
    for (int i = 0; i < 2000; ++i)
        docs.push_back({{"_id", i}, {"k", i}, {"g", i % 10}, {"tags", Array{"t" + std::to_string(i % 7), "all"}}});
    ASSERT_TRUE(coll.insert_many(docs));
    ASSERT_TRUE(coll.create_index({{{"k", 1}}, {}}));
    // The second field runs downwards, so a range on k within one g is read against the order of
    // its values. g = 3 with k up to 13 leaves the two entries 13 and 3.
    ASSERT_TRUE(coll.create_index({{{"g", 1}, {"k", -1}}, {}}));
    ASSERT_TRUE(coll.create_index({{{"tags", 1}}, {}}));

    // A row with max_examined below 2000 must also cause no full scan steps; the last row, at
    // 2000, must cause some. With k < 50 and g = 1, up to 50 documents may be read to find the
    // five matches 1, 11, 21, 31 and 41.
    struct Case {
        const char* name;
        Document filter;
        std::size_t matches;
        std::uint64_t max_examined;
    } cases[] = {
        {"equality", {{"k", 500}}, 1, 1},
        {"range", {{"k", Document{{"$gte", 100}, {"$lt", 110}}}}, 10, 10},
        {"range on the second field, descending", {{"g", 3}, {"k", Document{{"$lte", 13}}}}, 2, 2},
        {"open range", {{"k", Document{{"$gt", 1994}}}}, 5, 5},
        {"$in", {{"k", Document{{"$in", Array{3, 30, 300}}}}}, 3, 3},
        {"$in of hundreds",
         {{"k", Document{{"$in",
                          [] {
                              // Gives 600 separate keys, 0 to 1797 in steps of 3. Each one matches
                              // a single document, so a long $in may read no more documents than
                              // it has keys.
                              Array ks;
                              for (int k = 0; k < 1800; k += 3) ks.push_back(k);
                              return ks;
                          }()}}}},
         600,
         600},
        {"compound prefix and range", {{"g", 3}, {"k", Document{{"$gt", 1900}}}}, 10, 10},
        {"_id", {{"_id", 42}}, 1, 1},
        {"multikey element", {{"tags", "t3"}}, 286, 286},
        {"index plus residual filter", {{"k", Document{{"$lt", 50}}}, {"g", 1}}, 5, 50},
        {"unindexed field scans", {{"missing_field", 1}}, 0, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counters keep adding up over the life of the engine, which the cases share, so only
        // the difference around one query says anything about it.
        auto before = engine->documents_examined();
        auto scans_before = engine->full_scan_steps();
        auto found = all(coll.find(c.filter));
        auto examined = engine->documents_examined() - before;
        auto scans = engine->full_scan_steps() - scans_before;
        EXPECT_EQ(found.size(), c.matches);
        // An upper limit, not an equality: an engine that reads fewer documents still passes.
        EXPECT_LE(examined, c.max_examined);
        // SQLite itself walks no table end to end unless the filter has no index.
        if (c.max_examined < 2000)
            EXPECT_EQ(scans, 0u);
        else
            EXPECT_GT(scans, 0u);
    }
}

// Of indexes that serve a filter equally well, the one with the fewest entries
// for it is read: an event's id, not the flag a large other event shares.
// Counts read no document when the index answers the filter by itself.
TEST(EmbeddedStore, EqualIndexesGiveWayToTheMostSelectiveAndCountsReadTheIndex) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("photos");
    ASSERT_TRUE(coll.create_index({{{"is_processed", 1}}, {}}));
    ASSERT_TRUE(coll.create_index({{{"event_id", 1}, {"sort_name", 1}}, {}}));
    const auto mine = bson::ObjectId::generate(), other = bson::ObjectId::generate();
    std::vector<Document> docs;
    // Every photo of the other event is processed, so the flag index holds 1500 + 10 entries for
    // true, while the event index holds 20 for `mine`. Choosing the flag index would break the
    // limits below.
    for (int i = 0; i < 1500; ++i) docs.push_back({{"event_id", other}, {"is_processed", true}, {"sort_name", i}});
    for (int i = 0; i < 20; ++i)
        docs.push_back({{"event_id", mine}, {"is_processed", i % 2 == 0}, {"sort_name", i}, {"tags", Array{1, 2}}});
    ASSERT_TRUE(coll.insert_many(docs));

    // Traced for `mine`: even i from 0 to 18 are processed, which gives 10. With sort_name > 3 the
    // index range leaves i = 4 to 19, 16 entries, of which the 8 even ones match. Skipping 15 of
    // 20 leaves 5, although the limit allows 10. A zero limit means no limit.
    struct Case {
        const char* name;
        Document filter;
        std::int64_t skip, limit, count;
        std::uint64_t examined;
    } cases[] = {
        {"event and flag", {{"event_id", mine}, {"is_processed", true}}, 0, 0, 10, 20},
        {"event and flag and range",
         {{"event_id", mine}, {"is_processed", true}, {"sort_name", Document{{"$gt", 3}}}},
         0,
         0,
         8,
         16},
        {"event alone, from the index", {{"event_id", mine}}, 0, 0, 20, 0},
        {"skip and limit from the index", {{"event_id", mine}}, 15, 10, 5, 0},
        {"flag alone, from the index", {{"is_processed", false}}, 0, 0, 10, 0},
        {"a field no index has", {{"event_id", mine}, {"tags", 2}}, 0, 0, 20, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountOptions options;
        options.skip = c.skip;
        options.limit = c.limit;
        auto before = engine->documents_examined();
        auto n = coll.count_documents(c.filter, options);
        ASSERT_TRUE(n) << n.error().debug();
        EXPECT_EQ(*n, c.count);
        EXPECT_LE(engine->documents_examined() - before, c.examined);
        // The find below is given no skip or limit, so its result could not be compared with the
        // count of such a row.
        if (c.skip || c.limit) continue;
        before = engine->documents_examined();
        EXPECT_EQ(static_cast<std::int64_t>(all(coll.find(c.filter)).size()), c.count);
        // A find must read the documents it returns even where the count needed none. The event
        // alone may therefore read 0 documents for the count, but 20 for the find.
        EXPECT_LE(engine->documents_examined() - before, std::max<std::uint64_t>(c.examined, c.count));
    }
}

// Which fields an aggregation needs decoded: the stages up to the first that
// makes new documents; none (every field) when documents may pass on whole.
TEST(EmbeddedStore, AnAggregationDecodesOnlyTheFieldsItsStagesRead) {
    using Fields = std::optional<std::vector<std::string>>;
    // Needs event_id for the group key and face_count for the second sum. The constant 1 in the
    // first sum reads no field.
    const Document by_event{
        {"$group", Document{{"_id", "$event_id"},
                            {"n", Document{{"$sum", 1}}},
                            {"f", Document{{"$sum", Document{{"$ifNull", Array{"$face_count", 0}}}}}}}}};
    struct Case {
        const char* name;
        std::vector<Document> pipeline;
        Fields fields;
    };
    // `{{}}` and `{}` differ here: the first is an empty list, so no field is needed, the second
    // is no list, so whole documents are needed. The field x of a leading $match is not in the
    // expected lists, as fields_read() leaves out what the filter itself looks at.
    const Case cases[] = {
        {"$group reads its expressions", {{{"$match", Document{{"x", 1}}}}, by_event}, {{"event_id", "face_count"}}},
        {"a dotted path reads its top field",
         {{{"$group", Document{{"_id", "$a.b"}, {"m", Document{{"$max", "$a.c"}}}}}}},
         {{"a"}}},
        {"$literal reads nothing", {{{"$group", Document{{"_id", Document{{"$literal", "$x"}}}}}}}, {{}}},
        {"$skip and $limit before it", {{{"$skip", 1}}, {{"$limit", 5}}, by_event}, {{"event_id", "face_count"}}},
        {"$count reads nothing", {{{"$match", Document{{"x", 1}}}}, {{"$count", "n"}}}, {{}}},
        {"$$ROOT reads all", {{{"$group", Document{{"_id", nullptr}, {"all", Document{{"$push", "$$ROOT"}}}}}}}, {}},
        {"$sort first passes documents on", {{{"$sort", Document{{"x", 1}}}}, by_event}, {}},
        {"$project", {{{"$project", Document{{"x", 1}}}}}, {}},
        {"only a $match", {{{"$match", Document{{"x", 1}}}}}, {}},
    };
    for (const auto& c : cases) {
        auto p = store::Pipeline::compile(c.pipeline);
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->fields_read(), c.fields) << c.name;
    }
    // The filter's side of the same question. "a.b" counts as its top field a, the branches of $or
    // add c and d, and the second mention of a does not list it twice.
    auto m = store::Matcher::compile(
        {{"a.b", 1}, {"$or", Array{Document{{"c", 1}}, Document{{"d", Document{{"$in", Array{1}}}}}}}, {"a", 2}});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->top_level_fields(), (std::vector<std::string>{"a", "c", "d"}));
}

// Index entries are found again from the stored document when it changes or
// goes: a stale entry would make later lookups read documents they do not match.
TEST(EmbeddedStore, IndexEntriesFollowUpdatesAndDeletes) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("photos");
    ASSERT_TRUE(coll.create_index({{{"tags", 1}}, {}}));
    ASSERT_TRUE(coll.create_index({{{"folder", 1}, {"name", 1}}, {}}));
    IndexModel unique{{{"hash", 1}}, {}};
    unique.options.unique = true;
    ASSERT_TRUE(coll.create_index(unique));
    // The documents go in with falling _id, so insertion order cannot pass for _id order in the
    // sorted query at the end. Document 3 has no tags.
    ASSERT_TRUE(coll.insert_many({
        {{"_id", 5}, {"folder", "a"}, {"name", "x"}, {"hash", "h5"}, {"tags", Array{"red", "blue"}}},
        {{"_id", 4}, {"folder", "a"}, {"name", "x"}, {"hash", "h4"}, {"tags", Array{"red"}}},
        {{"_id", 3}, {"folder", "a"}, {"name", "w"}, {"hash", "h3"}},
        {{"_id", 2}, {"folder", "b"}, {"name", "v"}, {"hash", "h2"}, {"tags", "green"}},
    }));
    // Drops "red", keeps "blue" and adds "gold", so one update has to remove, keep and add entries
    // of the same index.
    ASSERT_TRUE(coll.update_one({{"_id", 5}}, {{"$set", Document{{"tags", Array{"blue", "gold"}}}}}));
    // Changes a field that no index holds; the entries of document 4 must still be found when it
    // is deleted later.
    ASSERT_TRUE(coll.update_one({{"_id", 4}}, {{"$set", Document{{"seen", true}}}}));
    // The hash moves from one document to another within the unique index.
    ASSERT_TRUE(coll.update_one({{"_id", 3}}, {{"$set", Document{{"hash", "h9"}}}}));
    // Works only after the update before it: h3 is free once document 3 has moved to h9. The same
    // update also moves the document to another folder, which changes its compound key.
    ASSERT_TRUE(coll.update_one({{"_id", 2}}, {{"$set", Document{{"hash", "h3"}, {"folder", "a"}}}}));
    // h9 now belongs to document 3, so this must fail and leave document 4 with h4.
    auto taken = coll.update_one({{"_id", 4}}, {{"$set", Document{{"hash", "h9"}}}});
    ASSERT_FALSE(taken);
    EXPECT_TRUE(is_duplicate_key(taken.error()));
    ASSERT_TRUE(coll.delete_one({{"_id", 4}}));
    // Unsetting name changes the compound key from ("a", "x") to one with a missing name. Document
    // 4 had the same old key and is deleted by now, so a lookup of that key must find nothing.
    ASSERT_TRUE(coll.find_one_and_update({{"_id", 5}}, {{"$unset", Document{{"name", ""}}}}));

    struct Case {
        const char* name;
        Document filter;
        std::vector<int> expected;
    } cases[] = {
        {"element removed from an array", {{"tags", "red"}}, {}},
        {"element kept in an array", {{"tags", "blue"}}, {5}},
        {"element added to an array", {{"tags", "gold"}}, {5}},
        {"unchanged entry", {{"tags", "green"}}, {2}},
        {"deleted document", {{"hash", "h4"}}, {}},
        {"unique value moved away", {{"hash", "h9"}}, {3}},
        {"unique value taken over", {{"hash", "h3"}}, {2}},
        {"compound key part unset", {{"folder", "a"}, {"name", "x"}}, {}},
        {"compound key changed", {{"folder", "a"}, {"name", "v"}}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = engine->documents_examined();
        EXPECT_EQ(ids(all(coll.find(c.filter))), c.expected);
        // Equality is needed here, because a stale entry would not show in the results: the filter
        // would drop the document after reading it. The extra read is what gives it away.
        EXPECT_EQ(engine->documents_examined() - before, c.expected.size());
    }
    // Along the compound index: equal keys still sort by _id, a missing name first.
    FindOptions sorted;
    sorted.sort = Document{{"name", 1}, {"_id", 1}};
    ASSERT_TRUE(coll.insert_many({{{"_id", 8}, {"folder", "a"}, {"name", "w"}, {"hash", "h8"}},
                                  {{"_id", 7}, {"folder", "a"}, {"name", "w"}, {"hash", "h7"}}}));
    // Name order gives 5 (no name), 2 ("v"), then the three "w" documents by _id as 3, 7, 8,
    // although 8 was inserted before 7.
    EXPECT_EQ(ids(all(coll.find({{"folder", "a"}}, sorted))), (std::vector<int>{5, 2, 3, 7, 8}));
}

// A deletion decodes of each row only what its filter and the indexes read:
// every entry still goes with the row, down dotted paths, arrays and partial
// indexes whose filter names a field no key holds.
TEST(EmbeddedStore, ADeletionRemovesEveryEntryOfWhatItDeletes) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("photos");
    // One key made of a dotted path and an array, so each row has two entries here, one for each
    // tag.
    ASSERT_TRUE(coll.create_index({{{"meta.k", 1}, {"tags", 1}}, {}}));
    IndexModel code{{{"code", 1}}, {}};
    code.options.unique = true;
    code.options.partial_filter_expression = Document{{"shared", Document{{"$exists", true}}}};
    ASSERT_TRUE(coll.create_index(code));
    // A large field that neither the delete filter nor an index mentions, so it is one the
    // deletion has no need to decode.
    const Array big(std::vector<bson::Value>(2'000, bson::Value(0.5)));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(coll.insert_one({{"_id", i},
                                     {"kind", i < 3 ? "gone" : "kept"},
                                     {"faces", big},
                                     {"meta", Document{{"k", i % 2}}},
                                     {"tags", Array{"a", "b" + std::to_string(i)}},
                                     {"code", "c" + std::to_string(i)},
                                     {"shared", true}}));
    // No index covers kind, so the rows to delete are found by looking at the documents. Rows 0, 1
    // and 2 go and row 3 stays.
    auto removed = coll.delete_many({{"kind", "gone"}});
    ASSERT_TRUE(removed) << removed.error().debug();
    EXPECT_EQ(removed->deleted_count, 3);
    const auto before = engine->documents_examined();
    EXPECT_EQ(ids(all(coll.find({{"meta.k", 0}}))), (std::vector<int>{}));
    EXPECT_EQ(ids(all(coll.find({{"meta.k", 1}, {"tags", "a"}}))), (std::vector<int>{3}));
    // One read for both queries together: document 3. Entries left by rows 0 and 2 would add reads
    // to the first query, one left by row 1 to the second.
    EXPECT_EQ(engine->documents_examined() - before, 1u);
    // The unique keys of the deleted rows are free again.
    EXPECT_TRUE(coll.insert_one({{"_id", 9}, {"code", "c0"}, {"shared", true}}));
    // Row 3 was kept, so its key c3 must still be taken. This would catch a deletion that removed
    // too many entries.
    EXPECT_FALSE(coll.insert_one({{"_id", 10}, {"code", "c3"}, {"shared", true}}));
}

// Each block uses one operator the engine lacks and expects an error that names it. For queries
// the error must come from the call itself, before a cursor is read.
TEST(EmbeddedStore, RefusesWhatItDoesNotEvaluate) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("c");
    ASSERT_TRUE(coll.insert_one({{"a", 1}}));
    // Checks the kind of error and that the message names the refused operator, so a failure for
    // another reason does not pass as a refusal.
    auto expect_unsupported = [](const AppError& e, const std::string& op) {
        EXPECT_TRUE(e.is(AppError::Variant::Database));
        EXPECT_NE(e.display().find("unsupported by the embedded store: " + op), std::string::npos) << e.display();
    };
    {
        auto r = coll.find({{"$where", "this.a == 1"}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$where");
    }
    {
        auto r = coll.find({{"a", Document{{"$type", "int"}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$type");
    }
    {
        // Divisor 2 and remainder 0 are well-formed arguments, so it is the operator that is
        // refused and not its values.
        auto r = coll.count_documents({{"a", Document{{"$mod", Array{2, 0}}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$mod");
    }
    {
        auto r = coll.update_one({}, {{"$rename", Document{{"a", "b"}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$rename");
    }
    {
        // $each is accepted and $slice beside it is not. The error has to name the modifier at
        // fault, not the $push around it.
        auto r = coll.update_one({}, {{"$push", Document{{"l", Document{{"$each", Array{1}}, {"$slice", 3}}}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$slice");
    }
    {
        auto r = coll.aggregate({{{"$unwind", "$a"}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$unwind");
    }
    {
        // $group itself is supported; the refusal comes from an expression nested in its _id.
        auto r = coll.aggregate({{{"$group", Document{{"_id", Document{{"$toLower", "$a"}}}}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$toLower");
    }
    {
        // Text indexes are accepted as declared (start-up creates them); $text queries are not.
        EXPECT_TRUE(coll.create_index({{{"name", "text"}, {"description", "text"}}, {}}));
        auto r = coll.find({{"$text", Document{{"$search", "party"}}}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "$text");
        auto geo = coll.create_index({{{"where", "2dsphere"}}, {}});
        ASSERT_FALSE(geo);
        expect_unsupported(geo.error(), "index type \"2dsphere\"");
    }
    {
        auto r = db.run_command({{"buildInfo", 1}});
        ASSERT_FALSE(r);
        expect_unsupported(r.error(), "command buildInfo");
    }
    // Nothing was changed by the refused writes.
    auto doc = coll.find_one({});
    ASSERT_TRUE(doc && *doc);
    // The two fields are a and the _id added on insertion. A $rename or $push that had been partly
    // applied would show here or in the blocks above.
    EXPECT_EQ((**doc).size(), 2u);
}

// The extremes of skip and limit, sorted or not: a limit with no size is
// refused, the others answer what they mean without overflowing.
TEST(EmbeddedStore, ExtremeSkipsAndLimits) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("c");
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(coll.insert_one({{"_id", i}}));
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // A negative limit counts by its size: -2 returns two documents. The smallest int64 has no
    // positive counterpart and is refused, while the value one above it turns into the largest
    // int64 and returns all three. With skip 1 and the largest limit, skip + limit would no longer
    // fit in an int64.
    struct Row {
        std::int64_t skip, limit;
        std::vector<int> ids; // empty with refused: a validation error
        bool refused = false;
    };
    const Row rows[] = {
        {0, kMin, {}, true}, {0, kMax, {1, 2, 3}}, {kMax, kMax, {}},         {kMax, 1, {}},
        {1, kMax, {2, 3}},   {0, -2, {1, 2}},      {0, kMin + 1, {1, 2, 3}},
    };
    for (const bool sorted : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(row.skip) + " " + std::to_string(row.limit) + (sorted ? " sorted" : ""));
            FindOptions options;
            options.skip = row.skip;
            options.limit = row.limit;
            if (sorted) options.sort = Document{{"_id", 1}};
            auto found = coll.find({}, options);
            if (row.refused) {
                ASSERT_FALSE(found);
                // A limit that cannot be used is the caller's mistake, so it is reported as
                // Validation and not as the Database error used for unsupported operators.
                EXPECT_TRUE(found.error().is(AppError::Variant::Validation)) << found.error().debug();
                continue;
            }
            EXPECT_EQ(ids(all(std::move(found))), row.ids);
        }
    }
}

TEST(EmbeddedStore, AFailedWriteLeavesNoTrace) {
    auto engine = open_memory();
    Database db(engine, "t");
    auto coll = db.collection("users");
    IndexModel unique{{{"name", 1}}, {}};
    unique.options.unique = true;
    ASSERT_TRUE(coll.create_index(unique));
    ASSERT_TRUE(coll.create_index({{{"age", 1}}, {}}));
    ASSERT_TRUE(coll.insert_one({{"_id", 1}, {"name", "a"}, {"age", 30}}));
    // Refused by the second index after the row and the _id entry were written.
    ASSERT_FALSE(coll.insert_one({{"_id", 2}, {"name", "a"}, {"age", 40}}));
    // The three counts look for the refused document in different ways: among all documents, by
    // _id and by age. A leftover row or index entry would raise one of them.
    EXPECT_EQ(*coll.count_documents({}), 1);
    EXPECT_EQ(*coll.count_documents({{"_id", 2}}), 0);
    EXPECT_EQ(*coll.count_documents({{"age", 40}}), 0);
    // The _id is free again.
    EXPECT_TRUE(coll.insert_one({{"_id", 2}, {"name", "b"}, {"age", 40}}));
    // An index that existing documents violate is not created.
    ASSERT_TRUE(coll.insert_one({{"_id", 3}, {"name", "c"}, {"age", 40}}));
    // Documents 2 and 3 both have age 40, so the unique index cannot be built. Its direction and
    // its name differ from those of the existing age index, so it is a new index and not a repeat
    // of that one.
    IndexModel unique_age{{{"age", -1}}, {}};
    unique_age.options.unique = true;
    unique_age.options.name = "age_unique";
    auto bad = coll.create_index(unique_age);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(is_duplicate_key(bad.error()));
    auto indexes = coll.list_indexes();
    ASSERT_TRUE(indexes);
    // The indexes on _id, name and age; the failed one must not be listed.
    EXPECT_EQ(indexes->size(), 3u);
    // A compound key over two arrays would multiply its entries: refused, as by the server.
    ASSERT_TRUE(coll.create_index({{{"xs", 1}, {"ys", 1}}, {}}));
    auto parallel = coll.insert_one({{"_id", 9}, {"xs", bson::Array{1, 2}}, {"ys", bson::Array{3, 4}}});
    ASSERT_FALSE(parallel);
    EXPECT_EQ(error_code(parallel.error()), 171);
    // One array beside a single value is allowed. It gives the entries (1, 3) and (2, 3), and the
    // count below finds the second.
    EXPECT_TRUE(coll.insert_one({{"_id", 10}, {"xs", bson::Array{1, 2}}, {"ys", 3}}));
    EXPECT_EQ(*coll.count_documents({{"xs", 2}, {"ys", 3}}), 1);
}

// Eight threads share one collection handle on a store in a folder. Writes must neither fail nor
// get lost when they meet, and the unique index must hold between threads.
TEST(EmbeddedStore, ManyThreadsReadAndWriteAtOnce) {
    testing::TempDir dir;
    auto opened = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().debug();
    Database db(*opened, "t");
    auto coll = db.collection("jobs");
    IndexModel unique{{{"key", 1}}, {}};
    unique.options.unique = true;
    ASSERT_TRUE(coll.create_index(unique));
    ASSERT_TRUE(coll.create_index({{{"owner", 1}}, {}}));

    constexpr int threads = 8, per_thread = 100;
    // Worker threads only count what went wrong; the checks run on the main thread after the join.
    std::atomic<int> failures{0}, claims{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // The key ranges do not overlap: thread 0 uses 0 to 99, thread 1 uses 100 to 199
                // and so on. An insert that fails here is therefore a fault of concurrency, not a
                // duplicate.
                if (!coll.insert_one({{"key", t * per_thread + i}, {"owner", t}, {"n", 0}})) failures++;
                if (!coll.update_many({{"owner", t}}, {{"$inc", Document{{"n", 1}}}})) failures++;
                if (!coll.count_documents({{"owner", t}})) failures++;
                // Everyone races for the same unique key: exactly one wins.
                if (i == 0 && coll.insert_one({{"key", -1}})) claims++;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(claims.load(), 1);
    // 8 * 100 documents plus the single winner of key -1, 801 in all.
    EXPECT_EQ(*coll.count_documents({}), threads * per_thread + 1);
    // Each owner's first document was incremented once per later insert of its owner.
    for (int t = 0; t < threads; ++t) {
        auto first = coll.find_one({{"key", t * per_thread}});
        ASSERT_TRUE(first && *first);
        // The update follows the insert in the same round, so the first document also gets the
        // increment of its own round: 100 in total. A lower number would mean a lost update.
        // as_int32 also expects $inc to keep the integer type.
        EXPECT_EQ((**first).get("n")->as_int32(), per_thread);
    }
}

// The inner block ends before the store is opened again, so its engine, database and collection
// handles are gone by then. The folder is declared first and so outlives every store opened on it.
TEST(EmbeddedStore, DataAndIndexesSurviveReopening) {
    testing::TempDir dir;
    {
        auto engine = store::EmbeddedStore::open(dir.path());
        ASSERT_TRUE(engine);
        Database db(*engine, "facial_recognition");
        auto coll = db.collection("users");
        IndexModel unique{{{"username", 1}}, {}};
        unique.options.unique = true;
        ASSERT_TRUE(coll.create_index(unique));
        ASSERT_TRUE(coll.insert_one({{"_id", 1}, {"username", "admin"}}));
    }
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "store.sqlite3"));
    auto engine = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(engine);
    Database db(*engine, "facial_recognition");
    auto coll = db.collection("users");
    EXPECT_EQ(ids(all(coll.find({}))), (std::vector<int>{1}));
    // Refused without the index being declared again, so the unique rule itself was stored and not
    // just the data.
    auto dup = coll.insert_one({{"username", "admin"}});
    ASSERT_FALSE(dup);
    EXPECT_TRUE(is_duplicate_key(dup.error()));
    auto before = (*engine)->documents_examined();
    ASSERT_TRUE(coll.find_one({{"username", "admin"}}));
    EXPECT_EQ((*engine)->documents_examined() - before, 1u);
    // A second store on the same folder sees what the first one made.
    auto twin = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(twin);
    ASSERT_TRUE(Database(*twin, "facial_recognition").collection("late").insert_one({{"_id", 5}}));
    auto late = Database(*engine, "facial_recognition").collection("late");
    // The first store writes to a collection that the twin created while both were open. The count
    // of 2 shows that they use the same collection and not two of the same name.
    ASSERT_TRUE(late.insert_one({{"_id", 6}}));
    EXPECT_EQ(*late.count_documents({}), 2);
    // Databases are kept apart.
    EXPECT_EQ(*Database(*engine, "other").collection("users").count_documents({}), 0);
}

TEST(EmbeddedStore, CollectionNamesNeverReachTheSql) {
    auto engine = open_memory();
    Database db(engine, "t");
    // The quote would end a quoted SQL identifier and the rest would run as a statement of its
    // own. The name must be handled as plain data instead.
    auto coll = db.collection("x\"; DROP TABLE catalog_collections; --");
    ASSERT_TRUE(coll.insert_one({{"a", 1}}));
    EXPECT_EQ(*coll.count_documents({}), 1);
    auto names = db.list_collection_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u);
}

} // namespace
} // namespace veldana::db
