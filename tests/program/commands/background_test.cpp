// The queue commands against the S3 peer, the embedded store and a running job
// manager: what they refuse, and what the workers then refuse on their own.
#include "peers/s3_peer.hpp"
#include "services/background/parts.hpp"
#include "services/background/peer_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/local_server.hpp"
#include "support/studio_fixture.hpp"
#include "support/wait.hpp"

#include "background/deletion_queue.hpp"
#include "background/manager.hpp"
#include "commands/background.hpp"
#include "commands/events.hpp"
#include "events/editing.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "storage/file_bytes.hpp"

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <mutex>

namespace veldana::commands {
namespace {

namespace fs = std::filesystem;
using background::JobKind;
using background::JobStatus;
using bson::Document;
using bson::ObjectId;
using shell::testing::call;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kSecret = "background-test-secret-0123456789";

std::vector<std::uint8_t> jpeg(int seed) {
    auto img = fixtures::rgb_image(64, 48, [seed](std::uint32_t x, std::uint32_t y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 3 + seed), static_cast<std::uint8_t>(y * 5),
                             static_cast<std::uint8_t>(seed * 7)};
    });
    return fixtures::jpeg(img);
}

void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sidecar's image endpoint: answers one face and keeps what it was sent.
class FakeSidecar {
public:
    int port() const { return server_.port(); }
    std::vector<Json> bodies() {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    std::mutex mutex_;
    std::vector<Json> bodies_; // guarded by mutex_
    test::LocalServer server_{[this](httplib::Server& s) {
        s.Post("/api/process-image", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(Json::parse(req.body));
            }
            res.set_content(R"({"success":true,"faces_detected":1,"faces":[]})", "application/json");
        });
        // Face jobs wait for a sidecar that does not answer its health check.
        s.Get("/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"status":"healthy"})", "application/json");
        });
        // A job whose photo is gone drops that photo's vectors, as with the real sidecar.
        s.Post("/api/qdrant/delete-photos", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"success":true,"deleted":0})", "application/json");
        });
    }};
};

class QueueCommands : public test::WithSuitePeer<test::StudioFixture> {
protected:
    void SetUp() override {
        StudioFixture::SetUp();
        storage_ = test::storage_for(*peer_);
        if (auto keys = storage_->list_all_keys(""); keys.ok()) storage_->delete_keys_in_chunks(*keys);
        anna_ = add_user("anna", false);
        bruno_ = add_user("bruno", false);
    }
    void TearDown() override {
        if (bg_) bg_->stop();
        app_.reset();
        bg_.reset();
        StudioFixture::TearDown();
    }
    void start(background::Sidecar sidecar = nullptr) {
        background::ManagerOptions o;
        o.snapshot_path = scratch_ / "queues" / "queue.json";
        o.attempt_threads = 4;
        o.stats_period = o.stuck_scan = o.snapshot_period = std::chrono::hours(1);
        background::ManagerDeps deps;
        deps.db = db();
        deps.storage = storage_;
        deps.sidecar = std::move(sidecar);
        bg_ = background::BackgroundManager::start(std::move(deps), o);
        app_ = app_with([](Registry& r) { return register_background(r); });
        app_->handle().manage<background::BackgroundManager>(bg_);
    }
    ObjectId add_event(const ObjectId& owner) {
        const auto id = ObjectId::generate();
        EXPECT_TRUE(db().collection("events").insert_one(Document{{"_id", id}, {"user_id", owner}}).ok());
        return id;
    }
    std::vector<std::string> stored_keys() { return storage_->list_all_keys("").value_or({}); }
    shell::Reply send(const char* command, const Json& args) { return call(*app_, command, shell::Payload(args)); }

    std::shared_ptr<storage::R2Storage> storage_;
    std::shared_ptr<background::BackgroundManager> bg_;
    std::unique_ptr<shell::App> app_;
    ObjectId anna_, bruno_;
};

// What is not a photo never leaves the machine: the command refuses it before
// a job exists, and a job that names it anyway (queued by a folder walk, or
// changed on disk since) is dead-lettered before anything is sent.
TEST_F(QueueCommands, OnlyPhotosAreQueuedOrSent) {
    start();
    bg_->set_paused(JobKind::Face, true);
    const auto event = add_event(anna_);
    const fs::path dir = scratch_ / "files";
    fs::create_directories(dir);
    std::ofstream(dir / "notes.txt") << "R2_SECRET_ACCESS_KEY=not-for-the-bucket\n";
    std::ofstream(dir / "renamed.jpg") << "plain text under a photo's name\n";
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
    write(dir / "real.jpg", jpeg(1));
    // A link in a drop folder, to a photo kept elsewhere: its target never goes.
    write(scratch_ / "private" / "kept.jpg", jpeg(2));
    fs::create_symlink(scratch_ / "private" / "kept.jpg", dir / "link.jpg");
    const std::pair<std::string, std::string> refused[] = {
        {(dir / "link.jpg").string(), std::string(storage::file_bytes::kLinkRefused) + ": "},
        {(dir / "notes.txt").string(), "not an image of a supported format: "},
        {(dir / "renamed.jpg").string(), "not an image of a supported format: "},
        {"/etc/passwd", "not an image of a supported format: "},
        {"/dev/zero", "not a regular file: "},
        {(dir / "pipe.jpg").string(), "not a regular file: "},
    };
    login("anna");
    for (const auto& [path, why] : refused) {
        auto r = send("enqueue_upload", Json{{"eventId", event.to_hex()}, {"filePath", path}});
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.value["kind"], "validation") << path;
        EXPECT_EQ(r.value["message"], "Validation error: " + why + path) << path;
    }
    EXPECT_EQ(bg_->compute_queue_stats().upload, background::QueueCounts{});
    auto ok = send("enqueue_upload", Json{{"eventId", event.to_hex()}, {"filePath", (dir / "real.jpg").string()}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();

    // Straight into the manager, as a walk queues them: the worker refuses.
    std::map<std::string, std::string> jobs;
    for (const auto& [path, why] : refused) {
        auto id = bg_->enqueue_upload({event.to_hex(), anna_.to_hex(), path, {}, {}, {}, {}}, std::nullopt);
        ASSERT_TRUE(id.ok()) << path;
        jobs[*id] = why + path;
    }
    ASSERT_TRUE(eventually([&] {
        const auto s = bg_->compute_queue_stats();
        return s.upload.completed == 1 && s.upload.deadlettered == jobs.size();
    }));
    for (const auto& [id, error] : jobs) {
        auto job = test_parts(*bg_).store.uploads.jobs().get(id);
        EXPECT_EQ(job->last_error, error);
        EXPECT_EQ(job->attempts, 1u) << error; // refused for good, at once
    }
    const auto keys = stored_keys();
    ASSERT_EQ(keys.size(), 2u); // the real photo and its thumbnail
    for (const auto& k : keys) EXPECT_NE(k.find("/real.jpg"), std::string::npos) << k;
}

// A concurrency beyond what a queue runs is the most it runs, 0 the least.
TEST_F(QueueCommands, ConcurrencyIsClampedToWhatTheQueueRuns) {
    start();
    login("anna");
    const std::pair<std::int64_t, std::size_t> cases[] = {
        {std::numeric_limits<std::int64_t>::max(), background::kMaxConcurrency}, {0, 1}, {65, 64}, {7, 7}};
    for (const auto& [n, stored] : cases) {
        auto r = send("set_concurrency", Json{{"kind", "upload"}, {"n", n}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        EXPECT_EQ(bg_->compute_queue_stats().upload_concurrency, stored) << n;
    }
}

// A studio may queue face work only for the photos of its own events; a job
// that names another studio's photo (queued before the check, replayed) is
// refused by the worker without a request. The photo's local file is sent only
// while it still holds the stored bytes.
TEST_F(QueueCommands, AFaceJobNeverTouchesAnotherStudiosPhoto) {
    FakeSidecar sidecar;
    auto server = std::make_shared<python_server::PythonServer>(
        python_server::supervisor::SupervisorContext{},
        python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar.port()), kSecret});
    start(std::make_shared<const python_server::SidecarClient>(server->watch()));
    const auto annas_event = add_event(anna_);
    const auto brunos_event = add_event(bruno_);
    const auto stored = jpeg(2);
    ASSERT_TRUE(storage_->upload_bytes(stored, "studios/a/events/e/photos/p.jpg", "image/jpeg").ok());
    const fs::path local = scratch_ / "p.jpg";
    write(local, jpeg(3)); // no longer the uploaded bytes
    auto inserted = db().collection("photos").insert_one(Document{{"event_id", annas_event},
                                                                  {"studio_id", anna_},
                                                                  {"filename", "p.jpg"},
                                                                  {"file_path", local.string()},
                                                                  {"r2_key", "studios/a/events/e/photos/p.jpg"},
                                                                  {"hash", test::sha256_hex(stored)},
                                                                  {"uploaded_at", bson::DateTime::now()},
                                                                  {"is_processed", false}});
    ASSERT_TRUE(inserted.ok());
    const std::string photo = inserted->inserted_id.as_object_id().to_hex();

    login("bruno");
    for (const auto& id : {photo, std::string("not-an-id"), ObjectId::generate().to_hex()}) {
        auto r = send("enqueue_face_processing", Json{{"eventId", brunos_event.to_hex()}, {"photoId", id}});
        EXPECT_FALSE(r.ok) << id;
        EXPECT_EQ(r.value.dump(), Json({{"kind", "not_found"}, {"message", "Not found: photo " + id}}).dump());
    }
    EXPECT_EQ(bg_->compute_queue_stats().face, background::QueueCounts{});
    auto foreign = bg_->enqueue_face({brunos_event.to_hex(), bruno_.to_hex(), photo}, std::nullopt);
    ASSERT_TRUE(foreign.ok());
    // No photo of that event has the id: nothing to do, and nothing failed.
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().face.cancelled == 1; }));
    EXPECT_EQ(bg_->compute_queue_stats().face.deadlettered, 0u);
    EXPECT_EQ(test_parts(*bg_).store.faces.jobs().get(*foreign)->last_error, "photo not found");
    EXPECT_TRUE(sidecar.bodies().empty());

    login("anna");
    auto own = send("enqueue_face_processing", Json{{"eventId", annas_event.to_hex()}, {"photoId", photo}});
    ASSERT_TRUE(own.ok) << own.value.dump();
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().face.completed == 1; }));
    const auto bodies = sidecar.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["event_id"], annas_event.to_hex());
    const std::string sent = bodies[0]["image_data"].get<std::string>();
    EXPECT_EQ(sent, python_server::base64_encode(std::string(stored.begin(), stored.end())))
        << "the stored object, not the changed local file";
    auto record = db().collection("photos").find_one(Document{{"_id", inserted->inserted_id}});
    EXPECT_TRUE((*record)->get("is_processed")->as_bool());

    // Read back, as after a reload, the face job is named by its photo's file name.
    auto listed = send("get_queue_jobs", Json::object());
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["job_id"], own.value);
    EXPECT_EQ(listed.value[0]["file_name"], "p.jpg");
}

// Removing photos whose face jobs wait cancels those jobs: none is left to
// fail on a missing photo, and the failure counts stay at 0.
TEST_F(QueueCommands, RemovedPhotosTakeTheirFaceJobsWithThem) {
    FakeSidecar sidecar;
    auto server = std::make_shared<python_server::PythonServer>(
        python_server::supervisor::SupervisorContext{},
        python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar.port()), kSecret});
    start(std::make_shared<const python_server::SidecarClient>(server->watch()));
    auto sweeper = background::DeletionSweeper::start(background::SweeperDeps{db(), storage_, nullptr});
    app_ = app_with([](Registry& r) -> Status {
        VELDANA_TRY(register_background(r));
        return register_events(r);
    });
    app_->handle().manage<background::BackgroundManager>(bg_);
    app_->handle().manage<background::DeletionSweeper>(sweeper);
    bg_->set_paused(JobKind::Face, true);
    login("anna");
    auto created = events::create_event(db(), *auth_, "Shoot", "2026-12-18");
    ASSERT_TRUE(created.ok()) << created.error().display();
    const auto event = *ObjectId::from_hex(created->to_json()["id"].get<std::string>());
    constexpr int kPhotos = 6;
    for (int i = 0; i < kPhotos; ++i) {
        write(scratch_ / "shoot" / ("p" + std::to_string(i) + ".jpg"), jpeg(10 + i));
        ASSERT_TRUE(bg_->enqueue_upload({event.to_hex(),
                                         anna_.to_hex(),
                                         (scratch_ / "shoot" / ("p" + std::to_string(i) + ".jpg")).string(),
                                         {},
                                         {},
                                         {},
                                         {}},
                                        std::nullopt)
                        .ok());
    }
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().face.pending == kPhotos; }));
    auto cursor = db().collection("photos").find(Document{});
    ASSERT_TRUE(cursor.ok());
    auto records = cursor->to_vector();
    ASSERT_TRUE(records.ok());
    Json removed = Json::array();
    for (std::size_t i = 0; i < records->size(); i += 2)
        removed.push_back((*records)[i].get("_id")->as_object_id().to_hex());
    auto r = send("remove_photos_from_event", Json{{"eventId", event.to_hex()}, {"photoIds", removed}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, removed.size());
    EXPECT_EQ(bg_->compute_queue_stats().face.cancelled, removed.size());
    bg_->set_paused(JobKind::Face, false);
    ASSERT_TRUE(eventually([&] { return bg_->compute_queue_stats().face.completed == kPhotos - removed.size(); }));
    const auto faces = bg_->compute_queue_stats().face;
    EXPECT_EQ(faces.failed, 0u);
    EXPECT_EQ(faces.deadlettered, 0u);
    EXPECT_EQ(faces.cancelled, removed.size());
    EXPECT_EQ(sidecar.bodies().size(), kPhotos - removed.size()) << "a removed photo was sent";
    sweeper->stop();
}

// The queue as a studio sees it: its own jobs listed, its own jobs cancelled, another studio's job
// left alone and answered as one that does not exist, which is no error (a job just ended is gone).
TEST_F(QueueCommands, AStudioListsAndCancelsOnlyItsOwnJobs) {
    start();
    bg_->set_paused(JobKind::Upload, true);
    const auto annas = add_event(anna_), brunos = add_event(bruno_);
    write(scratch_ / "a.jpg", jpeg(1));
    write(scratch_ / "b.jpg", jpeg(2));
    login("bruno");
    auto theirs =
        send("enqueue_upload",
             Json{{"eventId", brunos.to_hex()}, {"filePath", (scratch_ / "b.jpg").string()}, {"folderName", "Day 1"}});
    ASSERT_TRUE(theirs.ok) << theirs.value.dump();
    login("anna");
    auto mine = send("enqueue_upload", Json{{"eventId", annas.to_hex()}, {"filePath", (scratch_ / "a.jpg").string()}});
    ASSERT_TRUE(mine.ok) << mine.value.dump();

    auto listed = send("get_queue_jobs", Json::object());
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["job_id"], mine.value);
    EXPECT_EQ(listed.value[0]["kind"], "upload");
    EXPECT_EQ(listed.value[0]["event_id"], annas.to_hex());
    EXPECT_EQ(listed.value[0]["status"], "pending"); // paused, as the queue counts it
    EXPECT_EQ(listed.value[0]["user_id"], anna_.to_hex());

    const std::string other = theirs.value.get<std::string>();
    const struct {
        std::string job;
        std::string answer;
    } cases[] = {
        {other, "null"},
        {"no-such-job", "null"},
        {mine.value.get<std::string>(), "null"},
    };
    for (const auto& c : cases) {
        auto r = send("cancel_job", Json{{"jobId", c.job}});
        EXPECT_EQ(r.value.dump(), c.answer) << c.job;
    }
    EXPECT_EQ(test_parts(*bg_).store.uploads.jobs().get(other)->status, JobStatus::Pending);
    EXPECT_EQ(test_parts(*bg_).store.uploads.jobs().get(mine.value.get<std::string>())->status, JobStatus::Cancelled);

    login("bruno");
    listed = send("get_queue_jobs", Json::object());
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["folder_name"], "Day 1");
}

} // namespace
} // namespace veldana::commands
