// Faults of the document store with the real program: an embedded store that
// cannot write (its writes answer SQLITE_FULL while a switch file exists, as
// a full disk does) and a store found empty at the start.
#include "services/background/bridge_program.hpp"
#include "services/background/fixture.hpp"

#include "db/collections.hpp"
#include "db/connection.hpp"
#include "support/consistency.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

namespace veldana::background {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kWaits = "database cannot write; waiting for it";

void touch(const fs::path& p) { std::ofstream(p).put('x'); }

bool queue_idle(const App& app) {
    const Json s = app.call("queue_status");
    return s["upload"]["pending"] == 0 && s["upload"]["running"] == 0 && s["upload"]["failed"] == 0;
}

// The program's folder, the object store it talks to and a shoot of photos to upload. The folder
// is kept when a test stops at a fatal failure, to be looked at.
class StoreFaults : public ::testing::Test {
protected:
    void prepare(const std::string& name, int files) {
        dir_ = test::test_scratch_dir(name);
        po_ = peer_in(dir_);
        peer_ = std::make_unique<peers::S3Peer>(po_);
        bucket_dir_ = fs::path(po_.dir) / po_.bucket;
        root_ = dir_ / "shoot";
        ASSERT_EQ(write_shoot(root_, files).size(), static_cast<std::size_t>(files));
    }
    void TearDown() override {
        peer_.reset();
        std::error_code ec;
        if (!dir_.empty() && !HasFatalFailure()) fs::remove_all(dir_, ec);
    }
    // Every record names objects the store holds and every object is named: `files` records.
    void expect_consistent(const db::Database& db, int files) const {
        const auto report = test::consistency::check(db, bucket_dir_, peer_->endpoint() + "/" + po_.bucket);
        EXPECT_TRUE(report.ok()) << report.describe();
        EXPECT_EQ(report.records, static_cast<std::size_t>(files));
    }
    fs::path dir_;
    peers::S3PeerOptions po_;
    std::unique_ptr<peers::S3Peer> peer_;
    fs::path bucket_dir_;
    fs::path root_;
};

// Uploads whose objects are stored when the store stops taking writes: each
// attempt waits for it, through a restart too, and once it writes again every
// photo is stored with one attempt, nothing dead-lettered, and every object
// the waits left behind cleaned up.
TEST_F(StoreFaults, AStoreThatCannotWriteMakesUploadsWaitWithoutSpendingAttemptsOrLeavingObjects) {
    constexpr int kFiles = 6; // fewer than the upload concurrency: all run at once
    prepare("veldana-store-full", kFiles);
    if (HasFatalFailure()) return;
    const fs::path full = dir_ / "store-full";
    const std::map<std::string, std::string> env{{"VELDANA_TEST_STORE_FULL", full.string()}};

    auto app = std::make_unique<App>(dir_, *peer_, 0, std::string(), env);
    const std::string user = app->call("login", {{"username", kUser}, {"password", kPassword}})["user_id"];
    const std::string event = app->call("create_event", {{"name", "Full Disk"}, {"date", "2026-12-17"}})["id"];
    app->call("pause_queue", {{"kind", "face"}});
    // Each attempt holds at its thumbnail: its claim is written and its photo
    // stored when the store fills, so that the record is what it cannot write.
    peer_->hold("studios/" + user + "/events/" + event + "/thumbs/");
    app->call("enqueue_folder_upload", {{"eventId", event}, {"folderPath", root_.string()}});
    ASSERT_TRUE(test::eventually([&] { return peer_->held() == kFiles; }, 60s)) << "held " << peer_->held();
    touch(full);
    peer_->release();
    ASSERT_TRUE(test::eventually([&] { return logged(dir_, kWaits) >= kFiles; }, 60s)) << logged(dir_, kWaits);
    // Each with its objects stored and its record refused, the claim on them not yet handed on.
    EXPECT_EQ(logged(dir_, "objects of a failed upload not yet handed to the clean-up"), kFiles);
    Json status = app->call("queue_status");
    EXPECT_EQ(status["upload"]["running"], kFiles) << status.dump();
    EXPECT_EQ(status["upload"]["failed"], 0) << status.dump();
    EXPECT_EQ(status["upload"]["deadlettered"], 0) << status.dump();
    EXPECT_EQ(app->stop(), 0);

    // Started again with the store still full: the jobs come back and wait.
    app = std::make_unique<App>(dir_, *peer_, 1, std::string(), env);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    app->call("pause_queue", {{"kind", "face"}});
    ASSERT_TRUE(test::eventually([&] { return logged(dir_, kWaits) >= 2 * kFiles; }, 60s)) << logged(dir_, kWaits);
    fs::remove(full);

    auto conn = db::DatabaseConnection::connect("embedded:" + (dir_ / "db").string(), "crash", dir_);
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    const auto& db = conn->database();
    ASSERT_TRUE(test::eventually(
        [&] {
            return queue_idle(*app) &&
                   db.collection("deletion_jobs").count_documents(bson::Document{}).value_or(-1) == 0 &&
                   db.collection(db::kPhotosCollection).count_documents(bson::Document{}).value_or(-1) == kFiles;
        },
        120s))
        << app->call("queue_status").dump();
    status = app->call("queue_status");
    EXPECT_EQ(status["upload"]["completed"], kFiles) << status.dump();
    EXPECT_EQ(status["upload"]["deadlettered"], 0) << status.dump();
    for (const auto& job : app->call("get_queue_jobs"))
        if (job["kind"] == "upload") {
            EXPECT_EQ(job["attempts"], 1) << job.dump();
        }
    EXPECT_EQ(app->stop(), 0);
    expect_consistent(db, kFiles);
}

// The store's file cut to nothing after a clean exit with uploads queued: the
// program starts on the empty store, says so where the page reads the queue,
// and keeps the queued jobs aside rather than dropping them; once the store is
// restored from its copy and the program started again they are stored.
TEST_F(StoreFaults, AStoreFoundEmptyHoldsTheQueuedJobsUntilItIsRestored) {
    constexpr int kFiles = 20;
    prepare("veldana-store-empty", kFiles);
    if (HasFatalFailure()) return;

    auto app = std::make_unique<App>(dir_, *peer_, 0);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    const std::string event = app->call("create_event", {{"name", "Lost Store"}, {"date", "2026-12-17"}})["id"];
    app->call("pause_queue", {{"kind", "upload"}});
    app->call("enqueue_folder_upload", {{"eventId", event}, {"folderPath", root_.string()}});
    ASSERT_TRUE(test::eventually([&] { return app->call("queue_status")["upload"]["pending"] == kFiles; }, 60s));
    EXPECT_EQ(app->stop(), 0);
    const fs::path backup = dir_ / "db-backup";
    fs::copy(dir_ / "db", backup, fs::copy_options::recursive);
    fs::resize_file(dir_ / "db" / "store.sqlite3", 0);

    app = std::make_unique<App>(dir_, *peer_, 1);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    // Once the saved queue is read back.
    ASSERT_TRUE(test::eventually([&] { return app->call("queue_status")["notices"]["held_upload"] == kFiles; }, 60s))
        << app->call("queue_status").dump();
    Json status = app->call("queue_status");
    EXPECT_EQ(status["upload"]["pending"], 0) << status.dump();
    ASSERT_TRUE(status["notices"]["store"].is_string()) << status.dump();
    EXPECT_NE(status["notices"]["store"].get<std::string>().find("is empty"), std::string::npos) << status.dump();
    EXPECT_TRUE(app->call("get_events").empty());
    EXPECT_EQ(app->stop(), 0);

    fs::remove_all(dir_ / "db");
    fs::copy(backup, dir_ / "db", fs::copy_options::recursive);
    app = std::make_unique<App>(dir_, *peer_, 2);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    app->call("pause_queue", {{"kind", "face"}});
    status = app->call("queue_status");
    EXPECT_EQ(status["notices"]["held_upload"], 0) << status.dump();
    EXPECT_TRUE(status["notices"]["store"].is_null()) << status.dump();
    ASSERT_TRUE(
        test::eventually([&] { return objects_under(bucket_dir_, "/photos/") == kFiles && queue_idle(*app); }, 120s))
        << app->call("queue_status").dump();
    EXPECT_EQ(app->call("queue_status")["upload"]["completed"], kFiles);
    EXPECT_EQ(app->stop(), 0);
    auto conn = db::DatabaseConnection::connect("embedded:" + (dir_ / "db").string(), "crash", dir_);
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    expect_consistent(conn->database(), kFiles);
}

} // namespace
} // namespace veldana::background
