/*
 * Runs events::delete_event against stored job documents: enqueue, release and discard go to the
 * background functions, while job cancelling, idle waiting and the wake-up are local stubs. The
 * sequence being checked is that jobs are inserted as held, the photo records are removed, and
 * then the jobs are released to pending. A hold id passed to the enqueue and release callbacks
 * links the two ends of that sequence.
 */
#include "background/deletion_queue.hpp"
#include "events/deletion.hpp"
#include "support/events_fixture.hpp"

// Deletion through the real deletion queue: the job documents it leaves for the sweeper.
namespace veldana::test {
namespace {

using bson::Document;
using bson::ObjectId;

using DeletionQueue = EventsFixture;

TEST_F(DeletionQueue, EventDeletionWritesChunkedJobsBeforeRecordsGo) {
    const ObjectId event =
        add_event(*a_, "Big", Document{{"portrait_cover_url", "https://cdn.test/studios/u/covers/p.png"}});
    std::vector<Document> photos;
    // Two keys per photo give 2500, and the portrait cover adds one. The 2501 keys fill two jobs
    // of 1000 and leave 501 for a third.
    for (int i = 0; i < 1250; ++i) {
        photos.push_back(Document{{"event_id", event},
                                  {"filename", std::to_string(i) + ".jpg"},
                                  {"r2_key", "k/" + std::to_string(i)},
                                  {"thumbnail_r2_key", "t/" + std::to_string(i)},
                                  {"uploaded_at", bson::DateTime{1}}});
    }
    ASSERT_TRUE(db_->collection("photos").insert_many(std::move(photos)).ok());
    events::DeletionServices s;
    s.cancel_jobs = [](const std::string&) { return std::uint32_t{0}; };
    s.wait_idle = [](const std::string&) { return true; };
    const db::Database database = *db_;
    s.enqueue_event_cleanup = [database](const ObjectId& e, const ObjectId& u, std::vector<std::string> keys,
                                         const ObjectId& hold) {
        return background::enqueue_event_cleanup(database, e, u, keys, hold);
    };
    s.enqueue_photo_cleanup = [database](const ObjectId& e, const ObjectId& u, std::vector<std::string> keys,
                                         std::vector<std::string> ids, const ObjectId& hold) {
        return background::enqueue_photo_cleanup(database, e, u, keys, ids, hold);
    };
    // While the records are removed the jobs are held: no sweeper may run them yet.
    std::vector<std::string> statuses_at_release;
    s.release_cleanup = [&, database](const ObjectId& hold) {
        // The statuses must be read before the call is forwarded below, because the release itself
        // turns held into pending.
        auto held = database.collection("deletion_jobs").find(Document{})->to_vector();
        for (const auto& j : *held) statuses_at_release.push_back(j.get("status")->as_string());
        EXPECT_EQ(*database.collection("photos").count_documents(Document{{"event_id", event}}), 0);
        return background::release_cleanup(database, hold);
    };
    s.discard_cleanup = [database](const ObjectId& hold) { return background::discard_cleanup(database, hold); };
    int wakes = 0;
    s.wake_sweeper = [&] { ++wakes; };

    auto r = events::delete_event(*db_, *a_, event.to_hex(), s);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(*r);
    db::FindOptions order;
    // The comparison of shape depends on order, so the jobs are read back sorted by _id.
    order.sort = Document{{"_id", std::int32_t{1}}};
    auto jobs = db_->collection("deletion_jobs").find(Document{}, order)->to_vector();
    ASSERT_TRUE(jobs.ok());
    std::vector<std::pair<std::string, std::size_t>> shape;
    for (const auto& j : *jobs) {
        // Job kinds that carry no key list have no keys field; get then returns null and the size
        // is recorded as 0.
        const bson::Value* keys = j.get("keys");
        shape.emplace_back(j.get("kind")->as_string(), keys ? keys->as_array().size() : 0);
        EXPECT_EQ(j.get("event_id")->as_object_id(), event);
        EXPECT_EQ(j.get("user_id")->as_object_id(), user_of(*a_));
        EXPECT_EQ(j.get("status")->as_string(), "pending");
    }
    // A further job in this list would mean that the second pass for late photos had queued
    // something, though no photo was added during the deletion.
    EXPECT_EQ(shape,
              (std::vector<std::pair<std::string, std::size_t>>{
                  {"r2_keys", 1000}, {"r2_keys", 1000}, {"r2_keys", 501}, {"r2_uploads", 0}, {"qdrant_event", 0}}));
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"event_id", event}}), 0);
    // Five entries match the five jobs above, so every one of them was still held when the release
    // began.
    EXPECT_EQ(statuses_at_release, std::vector<std::string>(5, "held"));
    // Noted as deleted by the studio before its records went.
    EXPECT_EQ(*db_->collection(background::kDeletedEventsCollection).count_documents(Document{{"_id", event}}), 1);
    EXPECT_EQ(wakes, 1);
}

} // namespace
} // namespace veldana::test
