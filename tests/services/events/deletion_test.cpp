/*
 * Checks how storage keys are derived from URLs, and how deleting an event or some of its photos
 * orders its side effects. Recorder replaces the job manager and the queue with callbacks that log
 * their arguments and count the photo records at the moment of queueing, which is how a test sees
 * that keys are handed over before records go. The database is the fixture's, so each test
 * compares the recorded calls with the documents left behind. Since the callbacks point back into
 * the Recorder, it has to outlive the services built from it.
 */
#include "events/deletion.hpp"
#include "events/object_keys.hpp"
#include "support/events_fixture.hpp"

namespace veldana::test {
namespace {

using bson::Array;
using bson::Document;
using bson::ObjectId;

TEST(ObjectKeys, KeyFromUrlTable) {
    const std::string base = "https://cdn.example.test/media/";
    // Each row is url, base, expected key. A matching base is cut off as a prefix; otherwise
    // scheme and host are dropped and the path is the key, so the first URL keeps its media/ part
    // when the base is empty. Leading slashes, query and fragment are removed, the scheme matches
    // in either letter case, and a URL with no path left gives no key.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"https://cdn.example.test/media/studios/a/photos/x.jpg", base, "studios/a/photos/x.jpg"},
        {"https://cdn.example.test/media/studios/a/photos/x.jpg", "", "media/studios/a/photos/x.jpg"},
        {"https://other.test/k/x.jpg?sig=1#frag", base, "k/x.jpg"},
        {"http://host//k", "", "k"},
        {"http://", "", std::nullopt},
        {"https://host", "", std::nullopt},
        {"https://host/", "", std::nullopt},
        {"/k/x.jpg?v=2", "", "k/x.jpg"},
        {"HTTP://host/k", "", "k"},
        {"", "", std::nullopt},
    };
    for (const auto& [url, b, key] : cases) EXPECT_EQ(events::key_from_url(url, b), key) << url << " | " << b;
}

// Records what deletion hands to the job manager and the queue, and what the
// records looked like at that moment.
struct Recorder {
    explicit Recorder(const db::Database* database) : db(database) {}
    const db::Database* db = nullptr;
    std::vector<std::string> cancelled;
    bool idle = true;
    std::vector<std::vector<std::string>> event_keys, photo_keys, photo_ids;
    // Both enqueue callbacks append here, so the index follows the order of calls across the two.
    // The count covers the whole photos collection, not just the event being deleted.
    std::vector<std::int64_t> photos_when_queued;
    int wakes = 0, releases = 0, discards = 0;
    // Optional hook run inside the event enqueue, after the count and keys are recorded; a photo
    // it adds is therefore absent from both.
    std::function<void()> on_event_cleanup;

    // May be called repeatedly on one Recorder: each result writes to the same vectors and
    // counters, so totals build up over a test. The base URL is the only thing that differs
    // between results.
    events::DeletionServices services(std::string base = {}) {
        events::DeletionServices s;
        s.cancel_jobs = [this](const std::string& id) {
            cancelled.push_back(id);
            return std::uint32_t{2};
        };
        // Reads idle when called, so changing the flag also affects services that were built
        // earlier.
        s.wait_idle = [this](const std::string&) { return idle; };
        s.enqueue_event_cleanup = [this](const ObjectId&, const ObjectId&, std::vector<std::string> keys,
                                         const ObjectId&) {
            photos_when_queued.push_back(*db->collection("photos").count_documents(Document{}));
            event_keys.push_back(std::move(keys));
            if (on_event_cleanup) on_event_cleanup();
            // Reports one job per call, which is what the cleanup_jobs total in the log line adds
            // up.
            return Result<std::uint32_t>(std::uint32_t{1});
        };
        s.enqueue_photo_cleanup = [this](const ObjectId&, const ObjectId&, std::vector<std::string> keys,
                                         std::vector<std::string> ids, const ObjectId&) {
            photos_when_queued.push_back(*db->collection("photos").count_documents(Document{}));
            photo_keys.push_back(std::move(keys));
            photo_ids.push_back(std::move(ids));
            return Result<std::uint32_t>(std::uint32_t{1});
        };
        s.release_cleanup = [this](const ObjectId&) {
            ++releases;
            return ok_status();
        };
        s.discard_cleanup = [this](const ObjectId&) {
            ++discards;
            return ok_status();
        };
        s.wake_sweeper = [this] { ++wakes; };
        s.public_base_url = std::move(base);
        return s;
    }
};

using Deletion = EventsFixture;

TEST_F(Deletion, DeleteEventQueuesEveryKeyBeforeRemovingRecords) {
    const ObjectId event = add_event(*a_, "Gala",
                                     Document{{"portrait_cover_url", "https://cdn.test/base/studios/u/covers/p.png"},
                                              {"landscape_cover_url", "studios/u/covers/l.jpg"}});
    add_photo(event, "a.jpg", Document{{"r2_key", "https://cdn.test/base/k/a.jpg"}, {"thumbnail_r2_key", "t/a.jpg"}});
    // The empty thumbnail key must not reach the queue; only k/b.jpg is expected from this photo.
    add_photo(event, "b.jpg", Document{{"r2_key", "k/b.jpg"}, {"thumbnail_r2_key", ""}});
    const ObjectId other = add_photo(add_event(*a_, "Other"), "c.jpg");
    Recorder rec{&*db_};
    // A direct upload that lands while the records are being removed.
    rec.on_event_cleanup = [&] { add_photo(event, "late.jpg", Document{{"r2_key", "k/late.jpg"}}); };

    std::string upper = event.to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Another studio's delete touches no job and no record.
    EXPECT_EQ(events::delete_event(*db_, *b_, upper, rec.services()).error().display(), "Not found: event " + upper);
    EXPECT_TRUE(rec.cancelled.empty());

    auto r = events::delete_event(*db_, *a_, upper, rec.services("https://cdn.test/base"));
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(*r);
    EXPECT_EQ(rec.cancelled, std::vector<std::string>{event.to_hex()}); // one letter case
    ASSERT_EQ(rec.event_keys.size(), 1u);
    EXPECT_EQ(rec.event_keys[0], (std::vector<std::string>{"k/a.jpg", "t/a.jpg", "k/b.jpg", "studios/u/covers/p.png",
                                                           "studios/u/covers/l.jpg"}));
    // Two photos of this event and one of the other event; late.jpg is added only after this count
    // is taken.
    EXPECT_EQ(rec.photos_when_queued[0], 3); // the records were still there
    ASSERT_EQ(rec.photo_keys.size(), 1u);
    // The late photo missed the event cleanup, so its key has to arrive through the photo cleanup,
    // or its stored object would be left without a job.
    EXPECT_EQ(rec.photo_keys[0], std::vector<std::string>{"k/late.jpg"});
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"event_id", event}}), 0);
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"_id", other}}), 1);
    EXPECT_EQ(*db_->collection("events").count_documents(Document{{"_id", event}}), 0);
    EXPECT_EQ(rec.wakes, 1);
    auto line = logs().with_message("event deleted; storage cleanup queued");
    ASSERT_EQ(line.size(), 1u);
    // a.jpg, b.jpg and late.jpg make 3 photos. The five keys of the event cleanup and one late key
    // make 6, and one job from each of the two enqueue calls makes 2.
    EXPECT_EQ(line[0]["photos_deleted"], 3);
    EXPECT_EQ(line[0]["r2_keys"], 6);
    EXPECT_EQ(line[0]["cleanup_jobs"], 2);
}

TEST_F(Deletion, FailuresLeaveRecordsAndJobsInAKnownState) {
    const ObjectId event = add_event(*a_, "Gala");
    add_photo(event, "a.jpg");
    Recorder rec{&*db_};
    // Running jobs that do not finish stop the deletion before anything is queued or removed, and
    // the caller gets an unavailable error.
    rec.idle = false;
    auto busy = events::delete_event(*db_, *a_, event.to_hex(), rec.services());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().kind(), "unavailable");
    EXPECT_TRUE(rec.event_keys.empty());
    EXPECT_EQ(*db_->collection("events").count_documents(Document{{"_id", event}}), 1);

    // The queue's insert fails: nothing is removed, so nothing leaks.
    rec.idle = true;
    auto services = rec.services();
    // Only this callback is replaced; the others still report to rec.
    services.enqueue_event_cleanup = [](const ObjectId&, const ObjectId&, std::vector<std::string>, const ObjectId&) {
        return Result<std::uint32_t>(AppError::database({"down", "Down"}));
    };
    EXPECT_EQ(events::delete_event(*db_, *a_, event.to_hex(), services).error().kind(), "database");
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"event_id", event}}), 1);
    EXPECT_EQ(*db_->collection("events").count_documents(Document{{"_id", event}}), 1);

    EXPECT_EQ(events::delete_event(*db_, *a_, "nope", rec.services()).error().display(),
              "Validation error: Invalid event ID");
    a_->logout();
    // The same malformed id now gives unauthorized, so the session is checked before the id is
    // parsed.
    EXPECT_EQ(events::delete_event(*db_, *a_, "nope", rec.services()).error().kind(), "unauthorized");
}

TEST_F(Deletion, RemovePhotosOnlyOfThisEvent) {
    const ObjectId event = add_event(*a_, "Gala");
    const ObjectId p1 = add_photo(event, "1.jpg", Document{{"thumbnail_r2_key", "t/1.jpg"}});
    const ObjectId p2 = add_photo(event, "2.jpg", Document{{"r2_key", ""}});
    const ObjectId foreign = add_photo(add_event(*b_, "Theirs"), "3.jpg");
    ASSERT_TRUE(
        db_->collection("events")
            .update_one(Document{{"_id", event}}, Document{{"$set", Document{{"photos", Array{p1, p2, foreign}}}}})
            .ok());
    Recorder rec{&*db_};
    // An empty request returns 0 even for an event id that does not exist, and wakes no sweeper.
    EXPECT_EQ(*events::remove_photos_from_event(*db_, *a_, ObjectId::generate().to_hex(), {}, rec.services()), 0u);
    EXPECT_EQ(rec.wakes, 0);
    // One malformed id refuses the whole request, including the valid p1 beside it. The single
    // photo_ids entry checked later confirms that nothing was queued here.
    EXPECT_EQ(events::remove_photos_from_event(*db_, *a_, event.to_hex(), {p1.to_hex(), "bad"}, rec.services())
                  .error()
                  .display(),
              "Validation error: Invalid photo ID");

    std::string p1_upper = p1.to_hex();
    for (auto& c : p1_upper) c = static_cast<char>(std::toupper(c));
    auto r = events::remove_photos_from_event(*db_, *a_, event.to_hex(),
                                              {p1_upper, p2.to_hex(), foreign.to_hex(), p1.to_hex()}, rec.services());
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_EQ(*r, 2u);
    ASSERT_EQ(rec.photo_ids.size(), 1u);
    // The foreign id is dropped and upper case is normalised, but the repeated p1 stays in the id
    // list. Its keys are not repeated, and the result counts p1 once.
    EXPECT_EQ(rec.photo_ids[0], (std::vector<std::string>{p1.to_hex(), p2.to_hex(), p1.to_hex()}));
    EXPECT_EQ(rec.photo_keys[0].size(), 2u); // 1.jpg and its thumbnail; 2.jpg has no key
    EXPECT_EQ(rec.photos_when_queued[0], 3);
    EXPECT_EQ(*db_->collection("photos").count_documents(Document{{"_id", foreign}}), 1);
    // The foreign id leaves the event's list although its photo record stays, so list entries are
    // removed by requested id and records by event membership.
    EXPECT_TRUE(stored_event(event).get("photos")->as_array().empty());
    auto line = logs().with_message("photos deleted; storage cleanup queued");
    ASSERT_EQ(line.size(), 1u);
    // Counts the ids as passed in, including the repeated and the foreign one.
    EXPECT_EQ(line[0]["requested"], 4);
    EXPECT_EQ(line[0]["photos_deleted"], 2);

    // Another studio cannot remove them.
    EXPECT_EQ(
        events::remove_photos_from_event(*db_, *b_, event.to_hex(), {p1.to_hex()}, rec.services()).error().display(),
        "Not found: event " + event.to_hex());
}

} // namespace
} // namespace veldana::test
