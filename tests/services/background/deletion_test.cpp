/*
 * Drives the clean-up queue kept in the deletion_jobs collection through its whole life: jobs are
 * enqueued in batches, held, released or discarded, drained, retried after a delay and recovered
 * at a start. Jobs reach a local HTTP server that answers with a fixed status and records the
 * request, and the tests then read the collection back to see what finished and what was
 * rescheduled. Expected job counts follow from the batching, so an event clean-up without keys is
 * two jobs throughout. The last two tests cover the background sweeper and the queueing of face
 * jobs for unprocessed photos.
 */
#include "services/background/fixture.hpp"
#include "services/background/parts.hpp"

#include "background/deletion_queue.hpp"
#include "background/face_bootstrap.hpp"
#include "python_server/client.hpp"
#include "support/local_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

namespace veldana::background {
namespace {

using test::eventually;
using namespace std::chrono_literals;

// Both literals have the 24 hex digits an ObjectId needs, since the result is dereferenced without
// a check.
const bson::ObjectId kEvent = *bson::ObjectId::from_hex("0123456789abcdef01234567");
const bson::ObjectId kUser = *bson::ObjectId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaa");

// Serves for photo ids as well as object keys where only the number matters: keys(3) gives k/0,
// k/1 and k/2.
std::vector<std::string> keys(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("k/" + std::to_string(i));
    return out;
}

// A stand-in for the sidecar's clean-up endpoints on a free local port.
class FakeSidecar {
public:
    // `photos_status` answers the photo clean-up, `status` everything else.
    explicit FakeSidecar(int status, std::optional<int> photos_status = std::nullopt)
        : server_([this, status, photos_status](httplib::Server& s) {
              // Captures the two statuses by value because the handlers outlive the set-up lambda
              // that registers them.
              auto answer = [this, status, photos_status](const httplib::Request& req, httplib::Response& res) {
                  last_path = req.path;
                  last_body = req.body;
                  last_secret = req.get_header_value("Authorization");
                  ++calls;
                  // Only the photo clean-up is a POST, so FakeSidecar(200, 503) accepts an event's
                  // deletion and refuses the photos'.
                  res.status = req.method == "POST" && photos_status ? *photos_status : status;
              };
              s.Delete(R"(/api/qdrant/delete-event/.*)", answer);
              s.Post("/api/qdrant/delete-photos", answer);
          }) {}
    std::uint16_t port() const { return static_cast<std::uint16_t>(server_.port()); }

    std::atomic<int> calls{0};
    // Plain strings written on the server's thread: read them only after the client call that
    // caused the request has returned.
    std::string last_path, last_body, last_secret;

private:
    test::LocalServer server_; // last: stopped before the fields its routes write
};

class Deletion : public test::ManagerFixture {
protected:
    // Without a port the sidecar stays empty, and a job that needs one fails with "python sidecar
    // not running". The second dependency is null in all these tests, so the r2 jobs used here
    // must be ones that finish without it.
    SweeperDeps deps(std::optional<std::uint16_t> port = std::nullopt) {
        Sidecar sidecar;
        if (port) {
            servers_.push_back(std::make_unique<python_server::PythonServer>(
                python_server::supervisor::SupervisorContext{},
                python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(*port), "sweeper-secret"}));
            python_server::ClientTimeouts timeouts;
            timeouts.delete_calls = 5s;
            sidecar = std::make_shared<const python_server::SidecarClient>(servers_.back()->watch(), http::Client(),
                                                                           timeouts);
        }
        return SweeperDeps{*db_, nullptr, sidecar};
    }
    // Owns each server made by deps() until the fixture goes, because the clients handed out get
    // only what watch() returned.
    std::vector<std::unique_ptr<python_server::PythonServer>> servers_;
    // Reads the jobs oldest first, whatever their status, so held and deadlettered ones show up
    // too.
    std::vector<bson::Document> all_jobs() {
        db::FindOptions o;
        o.sort = bson::Document{{"created_at", 1}};
        auto c = db_->collection("deletion_jobs").find(bson::Document{}, o);
        std::vector<bson::Document> out;
        while (c) {
            auto d = c->next();
            // Two ends in one test: the outer check is a failed read, the inner one an exhausted
            // cursor.
            if (!d || !*d) break;
            out.push_back(**d);
        }
        return out;
    }
};

TEST_F(Deletion, EnqueueSplitsKeysAndIdsIntoBatches) {
    struct Case {
        std::size_t keys, ids;
        bool event;
        std::vector<std::pair<std::string, std::size_t>> jobs; // kind, batch size
    };
    // Keys are cut at 1000 and photo ids at 500: 2500 keys give 1000, 1000 and 500, and 1200 ids
    // give 500, 500 and 200. An event adds its r2_uploads and qdrant_event jobs even with no keys,
    // while a photo clean-up with nothing to do adds no job.
    const Case cases[] = {
        {0, 0, true, {{"r2_uploads", 0}, {"qdrant_event", 0}}},
        {2500,
         0,
         true,
         {{"r2_keys", 1000}, {"r2_keys", 1000}, {"r2_keys", 500}, {"r2_uploads", 0}, {"qdrant_event", 0}}},
        {2400,
         1200,
         false,
         {{"r2_keys", 1000},
          {"r2_keys", 1000},
          {"r2_keys", 400},
          {"qdrant_photos", 500},
          {"qdrant_photos", 500},
          {"qdrant_photos", 200}}},
        {0, 0, false, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty collection, since the counts below take in every job in
        // it.
        ASSERT_TRUE(db_->collection("deletion_jobs").delete_many(bson::Document{}).ok());
        auto n = c.event ? enqueue_event_cleanup(*db_, kEvent, kUser, keys(c.keys))
                         : enqueue_photo_cleanup(*db_, kEvent, kUser, keys(c.keys), keys(c.ids));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, c.jobs.size());
        auto docs = all_jobs();
        ASSERT_EQ(docs.size(), c.jobs.size());
        for (std::size_t i = 0; i < docs.size(); ++i) {
            EXPECT_EQ(docs[i].get("kind")->as_string(), c.jobs[i].first);
            // Jobs for uploads or a whole event carry no list; the lookup then gives null, which
            // counts as a batch size of 0.
            const bson::Value* list = docs[i].get(c.jobs[i].first == "r2_keys" ? "keys" : "photo_ids");
            EXPECT_EQ(list ? list->as_array().size() : 0u, c.jobs[i].second);
            EXPECT_EQ(docs[i].get("status")->as_string(), "pending");
            EXPECT_EQ(docs[i].get("attempts")->as_int32(), 0);
            // Comparing each creation time with the first job's due time checks two things: the
            // whole batch shares one timestamp, and it is due at once.
            EXPECT_EQ(docs[i].get("created_at")->as_datetime(), docs[0].get("next_attempt_at")->as_datetime());
        }
    }
}

TEST(DeletionRetry, DelayTable) {
    // The delay starts at 10 seconds and doubles with each failed attempt up to 320; the seventh
    // would be 640 and is capped at 600.
    const std::pair<std::int32_t, std::int64_t> cases[] = {{1, 10},  {2, 20},  {3, 40}, {4, 80},
                                                           {5, 160}, {6, 320}, {7, 600}};
    for (auto [a, secs] : cases) EXPECT_EQ(deletion_retry_secs(a), secs) << a;
}

TEST_F(Deletion, ExecuteByKind) {
    FakeSidecar missing(404);
    struct Case {
        bson::Document job;
        std::optional<std::uint16_t> port;
        std::optional<std::string> failure;
    };
    // Keys that are not strings are passed over, so the list 1, 2 leaves nothing to delete and the
    // job succeeds, as an empty id list does without a sidecar. A 404 counts as a failure, not as
    // already deleted. A job with no kind is reported like an unknown one, with nothing after the
    // colon.
    const Case cases[] = {
        {bson::Document{{"kind", "r2_keys"}, {"keys", bson::Array{1, 2}}}, std::nullopt, std::nullopt},
        {bson::Document{{"kind", "qdrant_photos"}, {"photo_ids", bson::Array{}}}, std::nullopt, std::nullopt},
        {bson::Document{{"kind", "qdrant_event"}, {"event_id", kEvent}}, std::nullopt, "python sidecar not running"},
        {bson::Document{{"kind", "qdrant_event"}, {"event_id", kEvent}}, missing.port(),
         "sidecar returned 404 Not Found"},
        {bson::Document{{"kind", "foo"}}, std::nullopt, "unknown deletion job kind: foo"},
        {bson::Document{}, std::nullopt, "unknown deletion job kind: "},
    };
    for (const auto& c : cases) {
        auto done = execute_deletion_job(c.job, deps(c.port), {});
        // Success becomes nullopt, so one comparison covers both the outcome and the exact error
        // text.
        EXPECT_EQ(done ? std::nullopt : std::optional<std::string>(done.error()), c.failure);
    }
    // Only one case above was given this server's port, so the last request recorded is that
    // case's.
    EXPECT_EQ(missing.last_path, "/api/qdrant/delete-event/" + kEvent.to_hex());
    EXPECT_EQ(missing.last_secret, "Bearer sweeper-secret");

    FakeSidecar ok(200);
    // The 7 is dropped and the two strings go out in their order.
    auto photos = bson::Document{{"kind", "qdrant_photos"}, {"photo_ids", bson::Array{"a", 7, "b"}}};
    auto done = execute_deletion_job(photos, deps(ok.port()), {});
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(ok.last_body, R"({"photo_ids":["a","b"]})");
}

// Clean-up queued before its records go waits for them: no drain runs it
// while it is held. Released, it keeps what the records still name (an event
// and a photo whose removal failed); dropped, it is gone. A deletion cut short
// between queueing and removing is taken up at the next start.
TEST_F(Deletion, HeldCleanUpWaitsForItsRecordsAndSparesWhatTheyStillName) {
    FakeSidecar sidecar(200);
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", kEvent}, {"user_id", kUser}}).ok());
    // This photo has a record and gone_id below has none, which is the difference the released
    // clean-up must act on.
    auto kept = db_->collection("photos").insert_one(bson::Document{{"event_id", kEvent}});
    ASSERT_TRUE(kept.ok());
    const std::string kept_id = kept->inserted_id.as_object_id().to_hex();
    const std::string gone_id = bson::ObjectId::generate().to_hex();
    const auto hold = bson::ObjectId::generate();
    // The event gives two jobs and the photos one, all tied to the same hold: hence the three
    // counted below.
    ASSERT_TRUE(enqueue_event_cleanup(*db_, kEvent, kUser, {}, hold).ok());
    ASSERT_TRUE(enqueue_photo_cleanup(*db_, kEvent, kUser, {}, {kept_id, gone_id}, hold).ok());
    for (const auto& j : all_jobs()) EXPECT_EQ(j.get("status")->as_string(), "held");
    EXPECT_EQ(*drain_deletion_jobs(deps(sidecar.port()), {}), 0u);
    // Discarding under an id that no job carries must leave the other hold's jobs alone.
    ASSERT_TRUE(discard_cleanup(*db_, bson::ObjectId::generate()).ok());
    EXPECT_EQ(all_jobs().size(), 3u);

    ASSERT_TRUE(release_cleanup(*db_, hold).ok());
    // All three jobs finish, though only one calls the sidecar: the event's job ends without a
    // request because its record exists, and the photo job sends gone_id alone.
    EXPECT_EQ(*drain_deletion_jobs(deps(sidecar.port()), {}), 3u);
    EXPECT_TRUE(all_jobs().empty());
    EXPECT_EQ(sidecar.calls.load(), 1) << "the event is still there: its vectors stay";
    EXPECT_EQ(sidecar.last_body, R"({"photo_ids":[")" + gone_id + R"("]})");

    const auto dropped = bson::ObjectId::generate();
    // With a key this makes three jobs, and the discard has to remove them all, not just the
    // first.
    ASSERT_TRUE(enqueue_event_cleanup(*db_, kEvent, kUser, {"k/a"}, dropped).ok());
    ASSERT_TRUE(discard_cleanup(*db_, dropped).ok());
    EXPECT_TRUE(all_jobs().empty());

    // At the next start every hold is a leftover, however young; a recovery
    // tried again later in a run leaves the holds of that run alone.
    const bson::DateTime run_start = bson::DateTime::now();
    ASSERT_TRUE(enqueue_event_cleanup(*db_, kEvent, kUser, {}, bson::ObjectId::generate()).ok());
    // The cutoff lies a millisecond before the run began, so both jobs, created after it, stay
    // held.
    EXPECT_EQ(*recover_stale_deletion_jobs(*db_, bson::DateTime{run_start.millis - 1}), 0);
    EXPECT_EQ(all_jobs()[0].get("status")->as_string(), "held");
    // The extra millisecond puts the cutoff past jobs created within the current one; both the
    // r2_uploads and the qdrant_event job become pending.
    EXPECT_EQ(*recover_stale_deletion_jobs(*db_, bson::DateTime{bson::DateTime::now().millis + 1}), 2);
    EXPECT_EQ(all_jobs()[0].get("status")->as_string(), "pending");
}

TEST_F(Deletion, DrainDeletesFinishedJobsAndReschedulesFailuresForEver) {
    // The event's vectors go; the photos' clean-up is refused.
    FakeSidecar sidecar(200, 503);
    ASSERT_TRUE(enqueue_event_cleanup(*db_, kEvent, kUser, {}).ok());
    ASSERT_TRUE(enqueue_photo_cleanup(*db_, kEvent, kUser, {}, {"p1"}).ok());
    auto first = drain_deletion_jobs(deps(sidecar.port()), {});
    ASSERT_TRUE(first.ok());
    // The count is of jobs handled, including the one that failed and stays in the collection.
    EXPECT_EQ(*first, 3u);
    auto left = all_jobs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get("status")->as_string(), "pending");
    EXPECT_EQ(left[0].get("attempts")->as_int32(), 1);
    EXPECT_EQ(left[0].get("last_error")->as_string(), "sidecar returned 503 Service Unavailable");
    // One failed attempt means a 10 second delay, measured here a little after it was set; the
    // lower bound leaves a second for a slow run.
    const auto wait_ms = left[0].get("next_attempt_at")->as_datetime().millis - bson::DateTime::now().millis;
    EXPECT_GT(wait_ms, 9'000);
    EXPECT_LE(wait_ms, 10'000);
    // Not due again within the same drain.
    EXPECT_EQ(*drain_deletion_jobs(deps(), {}), 0u);

    // However many attempts failed, it waits ten minutes and tries again: what
    // it owns may still be public, or someone's face.
    ASSERT_TRUE(db_->collection("deletion_jobs")
                    .update_many(bson::Document{},
                                 bson::Document{{"$set", bson::Document{{"attempts", std::int32_t{40}},
                                                                        {"next_attempt_at", bson::DateTime{0}}}}})
                    .ok());
    // No sidecar this time, so the attempt is sure to fail and become the 41st.
    EXPECT_EQ(*drain_deletion_jobs(deps(), {}), 1u);
    left = all_jobs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].get("status")->as_string(), "pending");
    EXPECT_EQ(left[0].get("attempts")->as_int32(), 41);
    // The capped delay is 600 seconds; the bound allows ten seconds of slack.
    EXPECT_GT(left[0].get("next_attempt_at")->as_datetime().millis - bson::DateTime::now().millis, 590'000);
    EXPECT_EQ(*drain_deletion_jobs(deps(), {}), 0u);
}

TEST_F(Deletion, ExpiredClaimsAreDueAgainAndOddIdsCannotStayRunning) {
    auto jobs = db_->collection("deletion_jobs");
    const auto now = bson::DateTime::now().millis;
    // The kind is one no handler knows, so a handled job fails and stays in the collection to be
    // inspected. The id is any BSON value, to allow one that is not an ObjectId.
    auto running = [&](bson::Value id, std::int64_t claimed_ago_ms) {
        return bson::Document{{"_id", std::move(id)},
                              {"kind", "foo"},
                              {"status", "running"},
                              {"attempts", std::int32_t{1}},
                              {"next_attempt_at", bson::DateTime{0}},
                              {"created_at", bson::DateTime{now - 1'000'000}},
                              {"claimed_at", bson::DateTime{now - claimed_ago_ms}}};
    };
    // Nine and eleven minutes lie on either side of the age at which a claim expires.
    ASSERT_TRUE(jobs.insert_one(running(bson::ObjectId::generate(), 9 * 60'000)).ok());
    ASSERT_TRUE(jobs.insert_one(running(bson::ObjectId::generate(), 11 * 60'000)).ok());
    ASSERT_TRUE(jobs.insert_one(running("text-id", 11 * 60'000)).ok());
    // At start every running job is a leftover.
    EXPECT_EQ(*recover_stale_deletion_jobs(*db_), 3);
    // Back to running with the old claim times, which decide below which claims have expired.
    ASSERT_TRUE(jobs.update_many(bson::Document{{"status", "pending"}},
                                 bson::Document{{"$set", bson::Document{{"status", "running"}}}})
                    .ok());
    // Both expired claims are handled in this run, not at a start ten minutes later.
    EXPECT_EQ(*drain_deletion_jobs(deps(), {}), 2u);
    // A job whose id is not an ObjectId ends deadlettered after its failure, instead of going back
    // to pending like the other expired one.
    auto odd = jobs.find_one(bson::Document{{"_id", "text-id"}});
    ASSERT_TRUE(odd.ok() && odd->has_value());
    EXPECT_EQ((*odd)->get("status")->as_string(), "deadlettered");
    auto fresh = jobs.count_documents(bson::Document{{"status", "running"}});
    EXPECT_EQ(*fresh, 1); // the claim of nine minutes ago stays with its drain
}

TEST_F(Deletion, SweeperDrainsWhenWoken) {
    // With an hour between rounds, the timer cannot be what empties the collection while the test
    // waits.
    auto sweeper = DeletionSweeper::start(deps(), std::chrono::hours(1));
    ASSERT_TRUE(enqueue_photo_cleanup(*db_, kEvent, kUser, {}, {}).ok());
    // Written by hand because the enqueue above, given no keys or ids, adds no job. Its empty key
    // list lets it finish without an object store.
    ASSERT_TRUE(db_->collection("deletion_jobs")
                    .insert_one(bson::Document{{"kind", "r2_keys"},
                                               {"keys", bson::Array{}},
                                               {"status", "pending"},
                                               {"attempts", std::int32_t{0}},
                                               {"next_attempt_at", bson::DateTime::now()},
                                               {"created_at", bson::DateTime::now()}})
                    .ok());
    sweeper->wake();
    EXPECT_TRUE(eventually([&] { return all_jobs().empty(); }));
    sweeper->stop();
}

TEST_F(Deletion, FaceBootstrapQueuesUnprocessedPhotosOnce) {
    auto o = options();
    // With no workers running, queued face jobs stay in the store, where the test can count them
    // and read their payloads.
    o.run_workers = false;
    start({}, o);
    auto photos = db_->collection("photos");
    const auto studio = bson::ObjectId::generate(), user = bson::ObjectId::generate();
    struct Row {
        bson::Value is_processed;
        bool has_studio, has_user;
    };
    // Only a true is_processed counts as done: false, a missing field and a text value all leave
    // the photo to be queued. A null here means the field is not written at all.
    const Row rows[] = {{false, true, true},
                        {bson::null, true, false},
                        {"text", false, true},
                        {true, true, true},
                        {false, false, false}};
    std::vector<bson::ObjectId> ids;
    for (const auto& r : rows) {
        bson::Document d{{"event_id", kEvent}};
        if (!r.is_processed.is_null()) d.append("is_processed", r.is_processed);
        if (r.has_studio) d.append("studio_id", studio);
        if (r.has_user) d.append("user_id", user);
        auto ins = photos.insert_one(std::move(d));
        ASSERT_TRUE(ins.ok());
        ids.push_back(ins->inserted_id.as_object_id());
    }
    // Queues row 1 ahead of the bootstrap, so that it meets a photo that already has a job.
    ASSERT_TRUE(m_->enqueue_face({kEvent.to_hex(), studio.to_hex(), ids[1].to_hex()}, std::nullopt).ok());
    // Row 3 is already processed and appears in neither count, which is why five rows add up to
    // four.
    auto counts = run_face_bootstrap(*db_, *m_, {}, 0ms);
    EXPECT_EQ(counts.enqueued, 2u); // rows 0 and 2; row 1 was queued already
    EXPECT_EQ(counts.skipped, 2u);  // row 1 (duplicate) and row 4 (no owner)
    std::map<std::string, std::string> owner_of;
    test_parts(*m_).store.faces.jobs().for_each(
        [&](const Text&, const FaceJob& j) { owner_of[j.payload.photo_id] = j.payload.user_id; });
    // Row 0 has both a studio and a user, and the studio wins; row 2 has only a user, which is
    // then the owner.
    EXPECT_EQ(owner_of[ids[0].to_hex()], studio.to_hex());
    EXPECT_EQ(owner_of[ids[2].to_hex()], user.to_hex());
    // Uses count because operator[] would insert the missing id.
    EXPECT_FALSE(owner_of.count(ids[3].to_hex()));
}

} // namespace
} // namespace veldana::background
