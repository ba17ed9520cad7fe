// Typed handles, the photo insert and the migrations against the embedded store.
#include "db/collections.hpp"
#include "db/migrations.hpp"
#include "db/models/photo_insert.hpp"
#include "db/sort_key.hpp"
#include "db/store/error.hpp"
#include "db/store/open.hpp"

#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace veldana;
using namespace veldana::testing;
using namespace veldana::db;
using namespace veldana::db::models;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto backend = open_backend("embedded::memory:", {});
        ASSERT_TRUE(backend.ok()) << backend.error().display();
        db_.emplace(*backend, "veldana_test");
    }

    const Database& db() const { return *db_; }
    Collection raw(std::string_view name) const { return db().collection(name); }

    void insert_raw(std::string_view coll, bson::Document doc) {
        auto r = raw(coll).insert_one(std::move(doc));
        ASSERT_TRUE(r.ok()) << r.error().display();
    }

    std::optional<bson::Document> find_raw(std::string_view coll, bson::Document filter) {
        auto r = raw(coll).find_one(filter);
        EXPECT_TRUE(r.ok()) << r.error().display();
        return r.ok() ? *r : std::nullopt;
    }

    std::optional<Database> db_;
};

Photo sample_photo(bson::ObjectId event, std::string filename) {
    Photo p;
    p.event_id = event;
    p.filename = filename;
    p.original_filename = filename;
    p.file_size = 1234;
    p.uploaded_at = 1710460800000;
    p.is_processed = false;
    p.face_count = 0;
    p.sort_name = natural_sort_key(filename);
    return p;
}

TEST_F(StoreTest, EventHandleInsertsWithAGeneratedIdFirstAndReadsBack) {
    auto events = events_collection(db());
    EXPECT_EQ(events.name(), "events");
    auto none = events.find_one(bson::Document{});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    Event e;
    e.user_id = kOid2;
    e.name = "Wedding";
    e.date = 5;
    e.created_at = 6;
    e.updated_at = 7;
    e.tags = {"t"};
    auto inserted = events.insert_one(e);
    ASSERT_TRUE(inserted.ok()) << inserted.error().display();
    ASSERT_TRUE(inserted->inserted_id.is<bson::ObjectId>());
    const auto id = inserted->inserted_id.as_object_id();

    auto stored = find_raw("events", {});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).key, "_id");
    EXPECT_EQ(stored->at(0).value, bson::Value(id));
    EXPECT_EQ(stored->at(1).key, "user_id");

    auto back = events.find_one(bson::Document{{"_id", id}, {"user_id", kOid2}});
    ASSERT_TRUE(back.ok()) << back.error().display();
    ASSERT_TRUE(back->has_value());
    e.id = id;
    EXPECT_EQ(**back, e);
}

TEST_F(StoreTest, InsertPhotoReportsTheGeneratedOrOwnId) {
    auto photos = photos_collection(db());
    Photo fresh = sample_photo(kOid1, "IMG_1.jpg");
    auto id = insert_photo(photos, fresh);
    ASSERT_TRUE(id.ok()) << id.error().display();
    auto stored = find_raw("photos", bson::Document{{"_id", *id}});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).key, "_id");
    EXPECT_EQ(stored->size(), 20u); // the id, the 18 keys of a photo without optionals, and sort_name
    auto back = photos.find_one(bson::Document{{"_id", *id}});
    ASSERT_TRUE(back.ok() && back->has_value());
    fresh.id = *id;
    EXPECT_EQ(**back, fresh);

    Photo own = sample_photo(kOid1, "IMG_2.jpg");
    own.id = kOid3;
    auto own_id = insert_photo(photos, own);
    ASSERT_TRUE(own_id.ok());
    EXPECT_EQ(*own_id, kOid3);

    Photo again = own;
    again.filename = "changed.jpg";
    auto dup = insert_photo(photos, again);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().variant(), AppError::Variant::Database);
    EXPECT_TRUE(is_duplicate_key(dup.error())) << dup.error().debug();
    EXPECT_EQ(find_raw("photos", bson::Document{{"_id", kOid3}})->get("filename")->as_string(), "IMG_2.jpg");
}

TEST_F(StoreTest, FileSizeLimitsOfTheInsert) {
    auto photos = photos_collection(db());
    Photo largest = sample_photo(kOid1, "big");
    largest.file_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto ok = insert_photo(photos, largest);
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(*find_raw("photos", bson::Document{{"_id", *ok}})->get("file_size"),
              bson::Value(std::numeric_limits<std::int64_t>::max()));

    Photo too_big = sample_photo(kOid2, "bigger");
    too_big.file_size = std::uint64_t{1} << 63;
    auto refused = insert_photo(photos, too_big);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), AppError::Variant::Database);
    EXPECT_NE(refused.error().display().find("serialization"), std::string::npos) << refused.error().display();
    EXPECT_EQ(*raw("photos").count_documents(bson::Document{{"event_id", kOid2}}), 0);
}

TEST_F(StoreTest, ADamagedDocumentFailsItsReadStepOnly) {
    insert_raw("events", bson::Document{{"name", "ok"},
                                        {"date", bson::DateTime{1}},
                                        {"created_at", bson::DateTime{1}},
                                        {"updated_at", bson::DateTime{1}}});
    insert_raw("events", bson::Document{{"name", "no dates"}});
    insert_raw(
        "events",
        bson::Document{{"name", "ok too"}, {"date", "2024-03-15"}, {"created_at", 1}, {"updated_at", std::int64_t{2}}});

    auto bad = events_collection(db()).find_one(bson::Document{{"name", "no dates"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().variant(), AppError::Variant::Database);
    EXPECT_NE(bad.error().display().find("missing field `date`"), std::string::npos) << bad.error().display();

    FindOptions sorted;
    sorted.sort = bson::Document{{"_id", 1}};
    auto cursor = events_collection(db()).find(bson::Document{}, sorted);
    ASSERT_TRUE(cursor.ok());
    auto first = cursor->next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->name, "ok");
    EXPECT_FALSE(cursor->next().ok());
    auto third = cursor->next();
    ASSERT_TRUE(third.ok() && third->has_value()) << (third.ok() ? "" : third.error().display());
    EXPECT_EQ((*third)->date, 1710460800000);
    auto end = cursor->next();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());

    auto all = events_collection(db()).find(bson::Document{});
    ASSERT_TRUE(all.ok());
    EXPECT_FALSE(all->to_vector().ok());
}

TEST_F(StoreTest, MigrationBookkeeping) {
    auto applied = is_migration_applied(db(), kMigrationEventsUserIdIndex);
    ASSERT_TRUE(applied.ok()) << applied.error().display();
    EXPECT_FALSE(*applied);

    ASSERT_TRUE(mark_migration_applied(db(), kMigrationEventsUserIdIndex).ok());
    EXPECT_TRUE(*is_migration_applied(db(), kMigrationEventsUserIdIndex));
    EXPECT_FALSE(*is_migration_applied(db(), kMigrationGalleryIndexes));

    auto first = find_raw("migrations", bson::Document{{"_id", kMigrationEventsUserIdIndex}});
    ASSERT_TRUE(first);
    EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"_id", "applied_at"}));
    EXPECT_EQ(first->get("_id")->type(), bson::Type::String);
    EXPECT_EQ(first->get("applied_at")->type(), bson::Type::DateTime);

    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(mark_migration_applied(db(), kMigrationEventsUserIdIndex).ok());
    EXPECT_EQ(*raw("migrations").count_documents(bson::Document{}), 1);
    EXPECT_EQ(*find_raw("migrations", bson::Document{{"_id", kMigrationEventsUserIdIndex}}), *first);

    insert_raw("migrations", bson::Document{{"_id", std::string(kMigrationGalleryIndexes)}});
    EXPECT_TRUE(*is_migration_applied(db(), kMigrationGalleryIndexes));
}

TEST_F(StoreTest, BackfillSelectsAndNamesPhotos) {
    struct Row {
        const char* what;
        bson::Document doc;
        std::optional<std::string> key; // the sort name afterwards; nullopt: still none
    };
    const auto base = [](bson::Document extra) {
        bson::Document d{{"event_id", kOid1}, {"uploaded_at", bson::DateTime{1}}};
        for (auto& e : extra) d.append(e.key, e.value);
        return d;
    };
    std::vector<Row> rows = {
        {"no sort_name", base({{"filename", "IMG_10.JPG"}}), "img_000000000010.jpg"},
        {"Null sort_name", base({{"filename", "b2"}, {"sort_name", bson::null}}), "b000000000002"},
        {"empty sort_name is a sort name", base({{"filename", "c3"}, {"sort_name", ""}}), ""},
        {"only original_filename", base({{"original_filename", "A1.jpg"}}), "a000000000001.jpg"},
        {"filename not a String", base({{"filename", 5}, {"original_filename", "D4"}}), "d000000000004"},
        {"empty filename does not fall back", base({{"filename", ""}, {"original_filename", "E5"}}), std::nullopt},
        {"no name at all", base({}), std::nullopt},
        {"id that is a String", base({{"_id", "65f1a2b3c4d5e6f708192a3b"}, {"filename", "F6"}}), std::nullopt},
    };
    for (auto& row : rows) {
        if (!row.doc.contains("_id")) row.doc.prepend("_id", bson::ObjectId::generate());
        insert_raw("photos", row.doc);
    }

    auto count = backfill_sort_names(db(), bson::Document{});
    ASSERT_TRUE(count.ok()) << count.error().display();
    EXPECT_EQ(*count, 4u);
    for (const auto& row : rows) {
        auto doc = find_raw("photos", bson::Document{{"_id", *row.doc.get("_id")}});
        ASSERT_TRUE(doc) << row.what;
        const bson::Value* sort_name = doc->get("sort_name");
        if (row.key) {
            ASSERT_TRUE(sort_name && sort_name->is_string()) << row.what;
            EXPECT_EQ(sort_name->as_string(), *row.key) << row.what;
        } else {
            EXPECT_TRUE(sort_name == nullptr || sort_name->is_null()) << row.what;
        }
    }

    auto again = backfill_sort_names(db(), bson::Document{});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
}

TEST_F(StoreTest, BackfillWritesInChunksWithinItsScope) {
    auto photos = photos_collection(db());
    for (int i = 0; i < 65; ++i) {
        Photo p = sample_photo(kOid1, "IMG_" + std::to_string(i) + ".jpg");
        p.sort_name.reset();
        ASSERT_TRUE(insert_photo(photos, p).ok());
    }
    for (int i = 0; i < 3; ++i) {
        Photo p = sample_photo(kOid2, "other_" + std::to_string(i));
        p.sort_name.reset();
        ASSERT_TRUE(insert_photo(photos, p).ok());
    }

    auto count = backfill_sort_names(db(), bson::Document{{"event_id", kOid1}});
    ASSERT_TRUE(count.ok()) << count.error().display();
    EXPECT_EQ(*count, 65u);
    auto named = raw("photos").count_documents(bson::Document{{"sort_name", bson::Document{{"$exists", true}}}});
    EXPECT_EQ(*named, 65);
    EXPECT_EQ(find_raw("photos", bson::Document{{"filename", "IMG_7.jpg"}})->get("sort_name")->as_string(),
              "img_000000000007.jpg");
    // The other event's photos are untouched.
    EXPECT_EQ(*raw("photos").count_documents(
                  bson::Document{{"event_id", kOid2}, {"sort_name", bson::Document{{"$exists", true}}}}),
              0);

    // A scope that brings its own "$or" has it replaced by the selection.
    auto rest = backfill_sort_names(
        db(), bson::Document{{"$or", bson::Array{bson::Document{{"event_id", kOid1}}}}, {"event_id", kOid2}});
    ASSERT_TRUE(rest.ok()) << rest.error().display();
    EXPECT_EQ(*rest, 3u);
}

// A unique index on sort_name makes exactly the writes of clashing names fail.
void add_unique_sort_name_index(const Database& db) {
    IndexModel index;
    index.keys = bson::Document{{"sort_name", 1}};
    index.options.unique = true;
    index.options.partial_filter_expression = bson::Document{{"sort_name", bson::Document{{"$exists", true}}}};
    auto r = db.collection("photos").create_index(index);
    ASSERT_TRUE(r.ok()) << r.error().display();
}

TEST_F(StoreTest, BackfillWithAFailedWriteIsNoSuccess) {
    add_unique_sort_name_index(db());
    auto photos = photos_collection(db());
    ASSERT_TRUE(insert_photo(photos, sample_photo(kOid2, "IMG_0.jpg")).ok()); // already named img_…0.jpg
    for (int i = 0; i < 65; ++i) {
        Photo p = sample_photo(kOid1, "IMG_" + std::to_string(i) + ".jpg");
        p.sort_name.reset();
        ASSERT_TRUE(insert_photo(photos, p).ok());
    }

    ::testing::internal::CaptureStderr();
    auto run = backfill_sort_names(db(), bson::Document{});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(run.ok()) << "reported success with a failed write";
    EXPECT_TRUE(is_duplicate_key(run.error())) << run.error().debug();
    EXPECT_NE(logged.find("sort_name backfill write failed"), std::string::npos) << logged;

    // Every other photo got its key; the failed one is selected again.
    auto lacking = raw("photos").count_documents(bson::Document{{"sort_name", bson::Document{{"$exists", false}}}});
    EXPECT_EQ(*lacking, 1);

    // Once the clash is gone the next run completes.
    ASSERT_TRUE(raw("photos").delete_one(bson::Document{{"event_id", kOid2}}).ok());
    auto next = backfill_sort_names(db(), bson::Document{});
    ASSERT_TRUE(next.ok()) << next.error().display();
    EXPECT_EQ(*next, 1u);
}

TEST_F(StoreTest, BackfillWhoseOnlyWriteFailsIsNoSuccess) {
    add_unique_sort_name_index(db());
    auto photos = photos_collection(db());
    ASSERT_TRUE(insert_photo(photos, sample_photo(kOid2, "a1")).ok());
    Photo p = sample_photo(kOid1, "A1");
    p.sort_name.reset();
    ASSERT_TRUE(insert_photo(photos, p).ok());
    ::testing::internal::CaptureStderr();
    auto run = backfill_sort_names(db(), bson::Document{});
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(run.ok());
}

TEST_F(StoreTest, BackfillStopsWhenCancelled) {
    auto photos = photos_collection(db());
    Photo p = sample_photo(kOid1, "x1");
    p.sort_name.reset();
    ASSERT_TRUE(insert_photo(photos, p).ok());
    std::stop_source stop;
    stop.request_stop();
    auto run = backfill_sort_names(db(), bson::Document{}, stop.get_token());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().variant(), AppError::Variant::Cancelled);
}

} // namespace
