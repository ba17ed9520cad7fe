// The administrator's wipes and the vector-store statistics, against the S3
// peer, the embedded store, the sidecar executable and a running job manager.
#include "peers/s3_peer.hpp"
#include "peers/sidecar_process.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/studio_fixture.hpp"
#include "support/wait.hpp"

#include "background/manager.hpp"
#include "commands/maintenance.hpp"
#include "commands/stats.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"

namespace veldana::commands {
namespace {

namespace fs = std::filesystem;
using background::JobKind;
using bson::Document;
using python_server::PythonServer;
using shell::testing::call;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;
using test::eventually;
using test::face_fixture;
using test::read_file;

// The same value goes into the environment of each sidecar process the tests start and into each
// handle made by server_at, so the two ends agree on it.
constexpr const char* kSecret = "maintenance-test-secret-0123456789";
// The store never answers uploads of this studio: its jobs stay running until cancelled.
constexpr const char* kStalledUser = "0000000000000000000000aa";
// The authorization test runs this whole list twice, once without a session and once as an
// ordinary user. A command left out of the list is not covered by that test.
constexpr const char* kCommands[] = {"reset_all_data", "clear_mongodb_data", "clear_all_r2_data", "clear_qdrant_data",
                                     "get_qdrant_stats"};

// The supervisor context stays empty and the address comes from the caller, so a test can aim a
// handle at the shared sidecar, at one with injected faults or at a port where nobody listens.
std::shared_ptr<PythonServer> server_at(const std::string& base_url) {
    return std::make_shared<PythonServer>(python_server::supervisor::SupervisorContext{},
                                          python_server::ExternalSidecar{base_url, kSecret});
}
// A handle whose supervisor never started: no port.
std::shared_ptr<PythonServer> stopped_server() {
    return std::make_shared<PythonServer>(python_server::supervisor::SupervisorContext{}, std::nullopt);
}
std::shared_ptr<PythonServer> server_of(const test::SidecarProcess& sidecar) {
    return server_at("http://127.0.0.1:" + std::to_string(sidecar.port()));
}

// Fixture for the wipe commands and the vector statistics. One S3 peer and one sidecar process
// serve the whole suite, so SetUp empties both before each test. Applications are built by app_for
// from whatever storage_ and bg_ hold at that moment; a test that needs another store or a job
// manager sets it first and then makes a new application.
class Wipes : public test::StudioFixture {
protected:
    static void SetUpTestSuite() {
        peers::S3PeerOptions o;
        // The prefix is where the uploads of kStalledUser go, "studios/0000000000000000000000aa/".
        // It has to be in the options before the peer is constructed from them.
        o.env["S3PEER_STALL_PREFIX"] = std::string("studios/") + kStalledUser + "/";
        peer_ = new peers::S3Peer(o);
        sidecar_ = new test::SidecarProcess(Env{{"VELDANA_SIDECAR_SECRET", kSecret}});
        ASSERT_TRUE(sidecar_->wait_healthy()) << sidecar_->output();
    }
    static void TearDownTestSuite() {
        // Both pointers go back to null because a repeated run of the suite calls SetUpTestSuite
        // again and creates new processes.
        delete sidecar_;
        sidecar_ = nullptr;
        delete peer_;
        peer_ = nullptr;
    }

    // The order matters: clear_bucket needs storage_, and app_for needs both storage_ and the
    // server. The application made here becomes apps_.front(), and it has no job manager because
    // bg_ is still null.
    void SetUp() override {
        StudioFixture::SetUp();
        storage_ = storage_of(*peer_);
        clear_bucket();
        server_ = server_of(*sidecar_);
        // The sidecar outlives a single test, so vectors kept by an earlier one would otherwise be
        // counted in this one.
        ASSERT_TRUE(python_server::SidecarClient(server_->watch()).clear_all().ok());
        app_for(server_);
        add_user("admin", true);
        add_user("anna", false);
    }
    // The manager is stopped first, while the database, the store and the applications its jobs
    // may use still exist. The applications go next, then the fixture's own reference to the
    // manager, and the base fixture last.
    void TearDown() override {
        if (bg_) bg_->stop();
        apps_.clear();
        bg_.reset();
        StudioFixture::TearDown();
    }

    // Address, keys and bucket are taken from the peer's own options, so the same helper serves
    // the shared peer and the refusing one.
    static std::shared_ptr<storage::R2Storage> storage_of(const peers::S3Peer& peer) {
        const auto& o = peer.options();
        return std::make_shared<storage::R2Storage>(storage::r2_simple::R2Settings{
            peer.endpoint(), true, o.access_key, o.secret_key, o.bucket, "us-east-1", "https://cdn.test"});
    }
    // A store of its own that refuses to delete the keys under "locked/"; the
    // applications made from now on use it.
    std::unique_ptr<peers::S3Peer> use_refusing_store() {
        peers::S3PeerOptions o;
        o.env["S3PEER_DENY_DELETE_PREFIX"] = "locked/";
        auto peer = std::make_unique<peers::S3Peer>(o);
        storage_ = storage_of(*peer);
        // The caller has to keep the returned peer for as long as storage_ is used, because this
        // pointer is the only owner of the server behind that endpoint.
        return peer;
    }

    // An application with the wipes and the statistics, the store and this sidecar handle.
    shell::App& app_for(std::shared_ptr<PythonServer> server) {
        auto app = app_with([](Registry& r) -> Status {
            VELDANA_TRY(register_maintenance(r));
            return register_stats(r);
        });
        app->handle().manage<storage::R2Storage>(storage_);
        app->handle().manage<PythonServer>(std::move(server));
        // The manager is optional: an application made before bg_ is set runs its wipes without
        // any queues to hold, which is what most tests here use.
        if (bg_) app->handle().manage<background::BackgroundManager>(bg_);
        apps_.push_back(std::move(app));
        // The vector holds pointers, so this reference stays valid when a later app_for makes the
        // vector grow. Several tests rely on that and use two or more applications side by side.
        return *apps_.back();
    }

    // Works on the store that storage_ names at the time. The peer keeps its objects between
    // tests, and the tests compare exact object counts.
    void clear_bucket() {
        auto keys = storage_->list_all_keys("");
        ASSERT_TRUE(keys.ok());
        storage_->delete_keys_in_chunks(*keys);
    }
    // The index is the end of the key: prefix "locked/" with n = 2 writes locked/0 and locked/1. A
    // second call with the same prefix writes the same keys again and does not raise the object
    // count.
    void put_objects(const std::string& prefix, int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(storage_->upload_bytes({1, 2, 3}, prefix + std::to_string(i), "image/jpeg").ok());
    }
    void add_docs(std::string_view collection, int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(db().collection(collection).insert_one(Document{{"i", i}}).ok());
    }
    std::int64_t count(std::string_view collection) { return *db().collection(collection).count_documents({}); }
    std::size_t objects() { return storage_->list_all_keys("")->size(); }
    // Reads points_count from the sidecar's status answer. If the status cannot be had, the result
    // is 0 but the test is marked failed as well, so a later comparison with 0 cannot pass
    // unnoticed.
    std::uint64_t vectors() {
        python_server::SidecarClient client(server_->watch());
        auto status = client.qdrant_status();
        EXPECT_TRUE(status.ok());
        return status ? python_server::SidecarClient::read_status(*status).value().points_count : 0;
    }
    // The sidecar finds the faces of a fixture photo and keeps their vectors.
    void add_vectors(const char* fixture) {
        // The three ids are generated anew for each call. How many vectors a photo yields depends
        // on the faces found in it, so tests compare with an earlier vectors() value and not with
        // a fixed number.
        const std::string bytes = read_file(face_fixture(fixture));
        const auto id = [] { return bson::ObjectId::generate().to_hex(); };
        auto answer = python_server::SidecarClient(server_->watch()).process_image({bytes, id(), id(), id()});
        ASSERT_TRUE(answer.ok());
        ASSERT_TRUE(answer->is_success()) << answer->body;
    }
    // A string reply comes back without JSON quotes, so sentences can be compared as they are; any
    // other reply comes back as its JSON text, which the caller parses again.
    std::string answer(shell::App& app, const char* command) {
        auto reply = call(app, command, "{}");
        EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
    // Uses the application SetUp made. It stays on the shared peer and without a job manager even
    // after a test has changed storage_ or bg_.
    std::string answer(const char* command) { return answer(*apps_.front(), command); }
    // The counterpart of answer: it expects a refusal and returns the whole error object as text,
    // so kind and message can be checked in one comparison.
    std::string error(shell::App& app, const char* command) {
        auto reply = call(app, command, "{}");
        EXPECT_FALSE(reply.ok) << command;
        return reply.value.dump();
    }

    static peers::S3Peer* peer_;
    static test::SidecarProcess* sidecar_;
    std::shared_ptr<storage::R2Storage> storage_;
    std::shared_ptr<PythonServer> server_;
    std::shared_ptr<background::BackgroundManager> bg_;
    std::vector<std::unique_ptr<shell::App>> apps_;
};
peers::S3Peer* Wipes::peer_ = nullptr;
test::SidecarProcess* Wipes::sidecar_ = nullptr;

// One event, one object and some vectors are laid out first, so that a wipe that ran despite the
// refusal would show in the counts afterwards.
TEST_F(Wipes, OnlyAnAdministratorWipesOrReadsTheVectorStore) {
    add_docs("events", 1);
    put_objects("a/", 1);
    add_vectors("grace_hopper_512x512.jpg");
    const auto points = vectors();
    // With no vectors at all the later comparison would be 0 with 0 and prove nothing.
    ASSERT_GT(points, 0u);
    auto& app = *apps_.front();
    for (const char* command : kCommands)
        EXPECT_EQ(error(app, command), R"({"kind":"unauthorized","message":"Unauthorized"})") << command;
    login("anna");
    for (const char* command : kCommands)
        EXPECT_EQ(error(app, command), R"({"kind":"forbidden","message":"Forbidden"})") << command;
    EXPECT_EQ(count("events"), 1);
    EXPECT_EQ(objects(), 1u);
    EXPECT_EQ(vectors(), points);
    // The wipes start their log lines with this tag, so its absence shows that each refusal came
    // before the command announced its work.
    EXPECT_FALSE(test::log_lines().mention("[admin]"));
}

// The three calls cover none, one and several. In the last one, 1 event and 2 photos, each noun
// takes its plural on its own: "1 event and 2 photo docs".
TEST_F(Wipes, TheDatabaseWipeCountsWhatItDeleted) {
    login("admin");
    EXPECT_EQ(answer("clear_mongodb_data"), "Deleted 0 events and 0 photo docs");
    add_docs("events", 1);
    add_docs("photos", 1);
    add_docs("faces", 2);
    EXPECT_EQ(answer("clear_mongodb_data"), "Deleted 1 event and 1 photo doc");
    add_docs("events", 1);
    add_docs("photos", 2);
    EXPECT_EQ(answer("clear_mongodb_data"), "Deleted 1 event and 2 photo docs");
    // This wipe touches events and photos only: the two faces added before the second call survive
    // the third as well, and so do the accounts admin and anna.
    EXPECT_EQ(count("faces"), 2);
    EXPECT_EQ(count("users"), 2);
    const auto lines = test::log_lines().with_message("[admin] clearing MongoDB collections (events + photos)");
    // One line for each call, including the first, which found nothing to delete.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
}

TEST_F(Wipes, TheBucketWipeSaysWhatTheStoreRefused) {
    // This has to come before app_for, which hands the current storage_ to the new application.
    const auto refusing = use_refusing_store();
    auto& app = app_for(server_);
    login("admin");
    EXPECT_EQ(answer(app, "clear_all_r2_data"), "R2 bucket is already empty");
    // An empty bucket is answered before the line with the number of found objects is logged.
    EXPECT_FALSE(test::log_lines().mention("objects to delete"));
    put_objects("studios/x/", 3);
    put_objects("locked/", 2);
    // Five objects are found, three under studios/x/ are deleted and the two under locked/ are
    // refused. The command still succeeds and reports the refusals in its answer, and exactly
    // those two objects remain.
    EXPECT_EQ(answer(app, "clear_all_r2_data"), "Deleted 3 objects from R2 (2 failed \u2014 see logs)");
    const auto warning = test::log_lines().with_message("R2 wipe finished with failures");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].fields.at("deleted"), "3");
    EXPECT_EQ(warning[0].fields.at("failed"), "2");
    EXPECT_EQ(test::log_lines().with_message("found 5 objects to delete").size(), 1u);
    EXPECT_EQ(objects(), 2u);

    // An unfinished upload holds parts no object listing shows: the wipe aborts it too.
    const auto& client = storage_->client();
    auto id = client.create_multipart_upload(storage_->bucket(), "studios/x/open.jpg", "image/jpeg", {});
    // The result wraps an optional, so both layers are checked before the id is read with two
    // dereferences below.
    ASSERT_TRUE(id.ok() && *id);
    ASSERT_TRUE(client.upload_part(storage_->bucket(), "studios/x/open.jpg", **id, 1, std::string(1000, 'x'), {}).ok());
    ASSERT_EQ(storage_->list_open_uploads("")->size(), 1u);
    (void)answer(app, "clear_all_r2_data");
    // The objects under locked/ are refused again in this second wipe, so its answer is ignored
    // and only the open uploads are looked at.
    EXPECT_TRUE(storage_->list_open_uploads("")->empty());
}

TEST_F(Wipes, AResetClearsWhatTheWipedRecordsLeaveBehind) {
    login("admin");
    add_docs("events", 3);
    add_docs("photos", 4);
    add_docs("faces", 5);
    add_docs("deletion_jobs", 2);
    add_docs("invoices", 1);
    put_objects("studios/y/", 4);
    add_vectors("grace_hopper_512x512.jpg");
    ASSERT_GT(vectors(), 0u);
    // The answer counts events, photos and objects only. Faces, deletion jobs and vectors are
    // cleared too, and the checks below have to look for them directly.
    EXPECT_EQ(answer("reset_all_data"), "Reset complete: 3 events, 4 photos, 4 R2 objects deleted");
    for (const char* c : {"events", "photos", "faces", "deletion_jobs"}) EXPECT_EQ(count(c), 0) << c;
    // Invoices and accounts are not part of a reset.
    EXPECT_EQ(count("invoices"), 1);
    EXPECT_EQ(count("users"), 2);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(vectors(), 0u);
    EXPECT_EQ(test::log_lines().with_message("[admin] RESETTING ALL DATA \u2014 MongoDB + R2").size(), 1u);

    const auto refusing = use_refusing_store();
    auto& app = app_for(server_);
    put_objects("locked/", 1);
    // The first reset emptied the collections, so both record counts are 0 here. The single object
    // is refused, which adds the part in brackets but does not turn the reset into an error.
    EXPECT_EQ(answer(app, "reset_all_data"),
              "Reset complete: 0 events, 0 photos, 0 R2 objects deleted (1 R2 deletions failed \u2014 see logs)");
    const auto warning = test::log_lines().with_message("reset finished with R2 failures");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].fields.at("r2_deleted"), "0");
    EXPECT_EQ(warning[0].fields.at("r2_failed"), "1");

    // A bucket that cannot be listed stops the reset before anything is deleted.
    add_docs("events", 1);
    // Same endpoint, key and bucket as the refusing store, but with a secret that does not match,
    // so the listing itself is denied.
    auto denied = std::make_shared<storage::R2Storage>(
        storage::r2_simple::R2Settings{refusing->endpoint(), true, refusing->options().access_key, "wrong-secret",
                                       refusing->options().bucket, "us-east-1", "https://cdn.test"});
    // app_for reads storage_, so the denied store is swapped in for that one call and out again.
    // The objects() check further down needs the credentials that work.
    std::swap(storage_, denied);
    auto& unlisted = app_for(server_);
    std::swap(storage_, denied);
    const Json failed = Json::parse(error(unlisted, "reset_all_data"));
    EXPECT_EQ(failed["kind"], "s3");
    const std::string message = failed["message"];
    // A search from the end that may only match at position 0 is a test for a prefix; the same
    // form is used for the other messages whose tail varies.
    EXPECT_EQ(message.rfind("AWS S3 error: Failed to list objects: ", 0), 0u) << message;
    // Nothing had been deleted when the listing failed, so the message must not speak of a partial
    // reset.
    EXPECT_EQ(message.find("already deleted"), std::string::npos) << message;
    EXPECT_EQ(count("events"), 1);
    EXPECT_EQ(objects(), 1u);

    // Without a sidecar the records still go, and the answer says what stayed.
    auto& stopped = app_for(stopped_server());
    // The event is the one the denied reset left in place, and the refused object is still
    // locked/0. Unlike the database wipe, this sentence keeps the plural for one: "1 events".
    EXPECT_EQ(answer(stopped, "reset_all_data"),
              "Reset complete: 1 events, 0 photos, 0 R2 objects deleted (1 R2 deletions failed \u2014 see logs)"
              " (not cleared: vectors \u2014 see logs)");
    EXPECT_EQ(count("events"), 0);
}

TEST_F(Wipes, TheVectorWipeAndStatisticsGoToTheRunningSidecar) {
    login("admin");
    add_vectors("grace_hopper_512x512.jpg");
    add_vectors("messi5.jpg");
    const auto points = vectors();
    // Two photos with at least one face found in each give at least two vectors.
    ASSERT_GE(points, 2u);
    const Json stats = Json::parse(answer("get_qdrant_stats"));
    // Comparing the dumped texts checks the order of the fields and that there are no others,
    // since this JSON type keeps insertion order. The index and segment counts are the store's own
    // affair, so they are copied from the answer itself.
    EXPECT_EQ(stats.dump(), Json({{"points_count", points},
                                  {"indexed_vectors_count", stats["indexed_vectors_count"]},
                                  {"segments_count", stats["segments_count"]},
                                  {"vector_dimensions", 512},
                                  {"status", "green"}})
                                .dump());
    // The sidecar's own answer, passed on as text.
    const Json cleared = Json::parse(answer("clear_qdrant_data"));
    EXPECT_EQ(cleared["success"], true);
    // The number reported as deleted must match what the status showed just before the wipe.
    EXPECT_EQ(cleared["deleted"], points);
    EXPECT_EQ(vectors(), 0u);
    EXPECT_EQ(Json::parse(answer("get_qdrant_stats"))["points_count"], 0);
    EXPECT_EQ(test::log_lines().with_message("[admin] clearing Qdrant collection via python server").size(), 1u);

    // No port: nothing is sent.
    auto& stopped = app_for(stopped_server());
    // The same condition has two kinds: the wipe reports a stopped sidecar as unknown, the
    // statistics report it as unavailable.
    EXPECT_EQ(error(stopped, "clear_qdrant_data"),
              R"({"kind":"unknown","message":"Unknown error: Python server is not running; cannot reach Qdrant"})");
    EXPECT_EQ(error(stopped, "get_qdrant_stats"),
              R"({"kind":"unavailable","message":"Service unavailable: python server not running"})");
    // A port nobody listens on.
    auto& refused = app_for(server_at("http://127.0.0.1:" + std::to_string(test::free_port())));
    // Only the start of the message is compared, because the rest is the detail of the failed
    // connection.
    EXPECT_EQ(Json::parse(error(refused, "clear_qdrant_data"))["message"].get<std::string>().rfind(
                  "Unknown error: python server request failed: ", 0),
              0u);
    EXPECT_EQ(Json::parse(error(refused, "get_qdrant_stats"))["message"].get<std::string>().rfind(
                  "Service unavailable: qdrant proxy: ", 0),
              0u);
}

// Two further sidecars are started with injected faults, one answering 404 for the paths under
// /api/qdrant/, the other sending a malformed status body. The shared sidecar stays as it is for
// the other tests.
TEST_F(Wipes, SidecarFailuresAreReportedWithTheirStatus) {
    login("admin");
    test::SidecarProcess missing(Env{{"VELDANA_SIDECAR_SECRET", kSecret},
                                     {"VELDANA_SIDECAR_FAULT_STATUS", "404"},
                                     {"VELDANA_SIDECAR_FAULT_PATHS", "/api/qdrant/"}});
    test::SidecarProcess garbled(Env{{"VELDANA_SIDECAR_SECRET", kSecret},
                                     {"VELDANA_SIDECAR_FAULT_MALFORMED", "1"},
                                     {"VELDANA_SIDECAR_FAULT_PATHS", "/api/qdrant/status"}});
    ASSERT_TRUE(missing.wait_healthy()) << missing.output();
    ASSERT_TRUE(garbled.wait_healthy()) << garbled.output();
    auto& app404 = app_for(server_of(missing));
    auto wiped = call(app404, "clear_qdrant_data", "{}");
    ASSERT_FALSE(wiped.ok);
    EXPECT_EQ(
        wiped.value["message"].get<std::string>().rfind("Unknown error: python server responded 404 Not Found: ", 0),
        0u)
        << wiped.value.dump();
    // The wipe carries the sidecar's response body into its message, while the statistics below
    // name only the status.
    EXPECT_NE(wiped.value["message"].get<std::string>().find("injected fault"), std::string::npos);
    EXPECT_EQ(error(app404, "get_qdrant_stats"),
              R"({"kind":"unavailable","message":"Service unavailable: qdrant proxy returned 404 Not Found"})");
    auto& bad = app_for(server_of(garbled));
    auto stats = call(bad, "get_qdrant_stats", "{}");
    ASSERT_FALSE(stats.ok);
    // A reply that arrives but cannot be decoded is of kind unknown, whereas the 404 above made
    // the statistics unavailable.
    EXPECT_EQ(stats.value["kind"], "unknown");
    EXPECT_EQ(stats.value["message"].get<std::string>().rfind("Unknown error: decode qdrant: ", 0), 0u)
        << stats.value.dump();
}

// A reset while uploads run and wait: the running attempt is cancelled and
// waited for, the queued ones never run, and the queues come back idle with
// the face queue still paused as it was.
TEST_F(Wipes, AResetWhileUploadsRunLeavesNothingBehind) {
    const auto scratch = scratch_ / "shoot";
    fs::create_directories(scratch);
    const char* names[] = {"grace_hopper_512x512.jpg", "messi5.jpg", "fruits.jpg"};
    for (const char* n : names) fs::copy_file(face_fixture(n), scratch / n);

    background::ManagerOptions o;
    o.snapshot_path = scratch_ / "queues" / "queue.json";
    o.attempt_threads = 4;
    // One upload at a time, although four attempt threads exist: the stalled upload therefore
    // keeps the next one pending, which the counts before the reset depend on.
    o.settings.upload_concurrency = 1;
    // With periods of an hour, the periodic work does not come due while the test runs.
    o.stats_period = o.stuck_scan = o.snapshot_period = std::chrono::hours(1);
    background::ManagerDeps deps;
    deps.db = db();
    deps.storage = storage_;
    bg_ = background::BackgroundManager::start(std::move(deps), o);
    // Paused before the first upload, so the face jobs that finished uploads create stay pending
    // until the reset.
    bg_->set_paused(JobKind::Face, true);
    // Made after bg_ was set, so this application has the manager; the one from SetUp has not. The
    // reset below must go through this one.
    auto& app = app_for(server_);
    const auto owner = add_user("owner", false);
    const auto event = bson::ObjectId::generate();
    ASSERT_TRUE(db().collection("events").insert_one(Document{{"_id", event}, {"user_id", owner}}).ok());
    const auto stalled_event = bson::ObjectId::generate();
    ASSERT_TRUE(db().collection("events")
                    .insert_one(Document{{"_id", stalled_event}, {"user_id", *bson::ObjectId::from_hex(kStalledUser)}})
                    .ok());
    // A failed assertion in here leaves only the lambda and not the test, but the test is still
    // marked failed.
    auto upload = [&](const bson::ObjectId& ev, const std::string& user, const char* name) {
        background::UploadPayload p{ev.to_hex(), user, (scratch / name).string(), {}, {}, {}, {}};
        ASSERT_TRUE(bg_->enqueue_upload(std::move(p), std::nullopt).ok());
    };
    upload(event, owner.to_hex(), names[0]);
    upload(event, owner.to_hex(), names[1]);
    // Both uploads have to be finished before the objects are counted, because that number is
    // expected word for word in the reset's answer.
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().upload.completed == 2; }))
        << Json(background::to_json(bg_->compute_queue_stats())).dump();
    ASSERT_EQ(count("photos"), 2);
    const auto stored = objects();
    ASSERT_GE(stored, 2u);
    add_vectors("grace_hopper_512x512.jpg");
    // One upload the store holds forever, one queued behind it; the face jobs
    // of the finished uploads wait in the paused face queue.
    upload(stalled_event, kStalledUser, names[2]);
    // Waiting until the stalled upload occupies the only slot makes sure that the upload added
    // next is the one left pending.
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().upload.running == 1; }));
    upload(event, owner.to_hex(), names[2]);
    const auto before = bg_->compute_queue_stats();
    EXPECT_EQ(before.upload.pending, 1u);
    EXPECT_EQ(before.face.pending, 2u);

    login("admin");
    // The hold cancelled the running upload, the one behind it and the two face jobs.
    EXPECT_EQ(answer(app, "reset_all_data"), "Reset complete: 2 events, 2 photos, " + std::to_string(stored) +
                                                 " R2 objects deleted (job queues held: 4 jobs cancelled)");
    const auto after = bg_->compute_queue_stats();
    // Equality with empty counts covers the finished and cancelled jobs too: the two completed
    // uploads from before are no longer counted.
    EXPECT_EQ(after.upload, background::QueueCounts{});
    EXPECT_EQ(after.face, background::QueueCounts{});
    EXPECT_FALSE(after.upload_paused);
    EXPECT_TRUE(after.face_paused);
    for (const char* c : {"events", "photos", "faces"}) EXPECT_EQ(count(c), 0) << c;
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(vectors(), 0u);

    // The queues work again after the wipe.
    ASSERT_TRUE(db().collection("events").insert_one(Document{{"_id", event}, {"user_id", owner}}).ok());
    upload(event, owner.to_hex(), names[0]);
    // Counting starts from zero after the reset, so the first new upload makes this 1 and not 3.
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().upload.completed == 1; }));
    EXPECT_EQ(count("photos"), 1);
}

// A wipe that cannot run is refused before the queues are held: every
// studio's queued work stays as it was.
TEST_F(Wipes, AWipeThatCannotRunLeavesTheQueuesAlone) {
    // No workers run, so the two jobs added below stay pending and a change in their counts can
    // only come from the wipes.
    background::ManagerOptions o;
    o.snapshot_path = scratch_ / "queues" / "queue.json";
    o.run_workers = false;
    o.stats_period = o.stuck_scan = o.snapshot_period = std::chrono::hours(1);
    background::ManagerDeps deps;
    deps.db = db();
    bg_ = background::BackgroundManager::start(std::move(deps), o);
    const auto event = bson::ObjectId::generate().to_hex(), user = bson::ObjectId::generate().to_hex();
    ASSERT_TRUE(bg_->enqueue_upload({event, user, "/shoot/a.jpg", {}, {}, {}, {}}, std::nullopt).ok());
    ASSERT_TRUE(bg_->enqueue_face({event, user, bson::ObjectId::generate().to_hex()}, std::nullopt).ok());
    login("admin");
    // Both failing applications are made after bg_ was set, so they do have queues they could have
    // held.
    auto& refused = app_for(server_at("http://127.0.0.1:" + std::to_string(test::free_port())));
    EXPECT_EQ(Json::parse(error(refused, "clear_qdrant_data"))["message"].get<std::string>().rfind(
                  "Unknown error: python server request failed: ", 0),
              0u);
    auto& stopped = app_for(stopped_server());
    EXPECT_EQ(error(stopped, "clear_qdrant_data"),
              R"({"kind":"unknown","message":"Unknown error: Python server is not running; cannot reach Qdrant"})");
    const auto s = bg_->compute_queue_stats();
    EXPECT_EQ(s.upload.pending, 1u);
    EXPECT_EQ(s.face.pending, 1u);
    // Pending counts alone would not tell whether jobs had been cancelled, so the cancelled ones
    // are checked as well.
    EXPECT_EQ(s.upload.cancelled + s.face.cancelled, 0u);
    EXPECT_FALSE(s.upload_paused);
    EXPECT_FALSE(s.face_paused);

    // One that runs says what its hold did.
    auto& app = app_for(server_);
    const std::string said = answer(app, "clear_qdrant_data");
    // One upload and one face job were pending, hence 2.
    const std::string note = " (job queues held: 2 jobs cancelled)";
    ASSERT_GT(said.size(), note.size());
    // The note follows directly after the sidecar's JSON, so the whole answer is not valid JSON
    // any more. The test checks the tail and parses only what stands before it.
    EXPECT_EQ(said.substr(said.size() - note.size()), note);
    EXPECT_EQ(Json::parse(said.substr(0, said.size() - note.size()))["success"], true);
    const auto after = bg_->compute_queue_stats();
    EXPECT_EQ(after.upload.pending + after.face.pending, 0u);
    // The queues are empty by now, so this hold cancels nothing and the answer carries no note.
    EXPECT_EQ(answer(app, "clear_mongodb_data"), "Deleted 0 events and 0 photo docs");
}

} // namespace
} // namespace veldana::commands
