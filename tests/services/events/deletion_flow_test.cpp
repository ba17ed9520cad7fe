#include "auth/password.hpp"
#include "auth/service.hpp"
#include "background/deletion_queue.hpp"
#include "background/folder_upload.hpp"
#include "background/manager.hpp"
#include "commands/events.hpp"
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "peers/s3_peer.hpp"
#include "peers/sidecar_process.hpp"
#include "python_server/client.hpp"
#include "services/background/parts.hpp"
#include "support/face_photos.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

// Deleting an event while its upload runs, with every peer real: the upload
// and face workers, the S3 peer, the sidecar executable and the sweeper.
namespace veldana::test {
namespace {

namespace fs = std::filesystem;
using bson::Document;
using bson::ObjectId;
using namespace std::chrono_literals;

constexpr const char* kSecret = "deletion-flow-secret";

class DeletionFlow : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_path("veldana-deletion-flow");
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "deletion_flow", dir_);
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        db_.emplace(conn->database());
        auto hashed = auth::password::hash("pw");
        auto user =
            db_->collection("users").insert_one(Document{{"username", "owner"}, {"password_hash", hashed.value()}});
        ASSERT_TRUE(user.ok());
        user_ = user->inserted_id.as_object_id();
        for (const ObjectId& id : {kept_, deleted_}) {
            db::models::Event e;
            e.id = id;
            e.user_id = user_;
            e.name = "Event " + id.to_hex();
            ASSERT_TRUE(db::events_collection(*db_).insert_one(e).ok());
        }
        auth_ = std::make_unique<auth::AuthService>(*db_);
        ASSERT_TRUE(auth_->login("owner", "pw").ok());

        for (const char* d : {"kept", "deleted/day2", "late"}) fs::create_directories(dir_ / d);
        const auto grace = face_photos::load("grace_hopper_512x512.jpg");
        const auto messi = face_photos::load("messi5.jpg");
        face_photos::write_jpeg(grace, dir_ / "kept" / "grace.jpg");
        face_photos::write_jpeg(grace, dir_ / "deleted" / "grace.jpg");
        face_photos::write_jpeg(messi, dir_ / "deleted" / "day2" / "messi.jpg");
        face_photos::write_jpeg(face_photos::mirrored(messi), dir_ / "late" / "late.jpg");

        peers::S3PeerOptions o;
        peer_ = std::make_unique<peers::S3Peer>(o);
        storage::r2_simple::R2Settings s;
        s.endpoint = peer_->endpoint();
        s.path_style = true;
        s.access_key_id = o.access_key;
        s.secret_access_key = o.secret_key;
        s.bucket = o.bucket;
        storage_ = std::make_shared<storage::R2Storage>(s);

        // Face requests wait inside the sidecar while this file exists.
        hold_faces_ = dir_ / "hold-faces";
        sidecar_ = std::make_unique<SidecarProcess>(
            std::map<std::string, std::string>{{"VELDANA_SIDECAR_SECRET", kSecret},
                                               {"VELDANA_SIDECAR_FAULT_HOLD_WHILE", hold_faces_.string()},
                                               {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}});
        ASSERT_TRUE(sidecar_->wait_healthy()) << sidecar_->output();
        server_ = std::make_unique<python_server::PythonServer>(
            python_server::supervisor::SupervisorContext{},
            python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar_->port()), kSecret});
        client_ = std::make_shared<const python_server::SidecarClient>(server_->watch());

        background::ManagerDeps deps;
        deps.db = *db_;
        deps.storage = storage_;
        deps.sidecar = client_;
        background::ManagerOptions options;
        options.snapshot_path = dir_ / "queues" / "queue.json";
        manager_ = background::BackgroundManager::start(std::move(deps), options);
        // Woken by the deletion only: a drain must not need the idle period.
        sweeper_ = background::DeletionSweeper::start({*db_, storage_, client_}, std::chrono::hours(1));
    }
    void TearDown() override {
        if (sweeper_) sweeper_->stop();
        if (manager_) manager_->stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void upload(const ObjectId& event, const std::string& folder) {
        background::FolderRun run;
        run.event_id = event.to_hex();
        run.user_id = user_.to_hex();
        run.folder_path = (dir_ / folder).string();
        run.batch_id = background::new_job_id();
        auto counts = manager_->enqueue_folder_files(run);
        ASSERT_GT(counts.enqueued, 0u);
    }
    bool queues_settled(std::size_t faces_done) {
        auto s = manager_->compute_queue_stats();
        return s.upload.pending == 0 && s.upload.running == 0 && s.upload.failed == 0 && s.face.pending == 0 &&
               s.face.running == 0 && s.face.completed == faces_done;
    }
    std::uint64_t points() {
        auto answer = client_->qdrant_status();
        EXPECT_TRUE(answer.ok());
        if (!answer) return 0;
        auto status = python_server::SidecarClient::read_status(*answer);
        EXPECT_TRUE(status.ok());
        return status ? status->points_count : 0;
    }
    std::vector<db::models::Photo> photos_of(const ObjectId& event) {
        auto c = db::photos_collection(*db_).find(Document{{"event_id", event}});
        return c ? c->to_vector().value_or({}) : std::vector<db::models::Photo>{};
    }
    std::vector<std::string> keys_of(const ObjectId& event) {
        std::vector<std::string> keys;
        for (const auto& p : photos_of(event)) {
            keys.push_back(p.r2_key);
            if (p.thumbnail_r2_key) keys.push_back(*p.thumbnail_r2_key);
        }
        return keys;
    }
    std::int64_t count(const std::string& collection, const Document& filter = {}) {
        return db_->collection(collection).count_documents(filter).value_or(-1);
    }

    fs::path dir_, hold_faces_;
    std::optional<db::Database> db_;
    ObjectId user_, kept_ = ObjectId::generate(), deleted_ = ObjectId::generate();
    std::unique_ptr<auth::AuthService> auth_;
    std::unique_ptr<peers::S3Peer> peer_;
    std::shared_ptr<storage::R2Storage> storage_;
    std::unique_ptr<SidecarProcess> sidecar_;
    std::unique_ptr<python_server::PythonServer> server_;
    std::shared_ptr<const python_server::SidecarClient> client_;
    std::shared_ptr<background::BackgroundManager> manager_;
    std::shared_ptr<background::DeletionSweeper> sweeper_;
};

TEST_F(DeletionFlow, ARunningUploadStopsAndEveryObjectAndVectorOfTheEventGoes) {
    upload(kept_, "kept");
    ASSERT_TRUE(eventually([&] { return queues_settled(1); }, 60s));
    const std::uint64_t kept_points = points();
    ASSERT_GT(kept_points, 0u) << "the kept event's faces are stored";

    upload(deleted_, "deleted");
    ASSERT_TRUE(eventually([&] { return queues_settled(3); }, 60s));
    ASSERT_GT(points(), kept_points);
    auto gone = keys_of(deleted_);
    ASSERT_EQ(gone.size(), 4u) << "two photos with their thumbnails";
    const auto kept = keys_of(kept_);
    // Both covers of the deleted event, as the cover commands store them.
    Document covers;
    for (const char* side : {"portrait", "landscape"}) {
        const std::string key =
            "studios/" + user_.to_hex() + "/events/" + deleted_.to_hex() + "/covers/" + side + ".jpg";
        const std::string bytes = read_file(dir_ / "deleted" / "grace.jpg");
        auto url = storage_->upload_bytes({bytes.begin(), bytes.end()}, key, "image/jpeg");
        ASSERT_TRUE(url.ok()) << url.error().debug();
        covers.append(std::string(side) + "_cover_url", *url);
        gone.push_back(key);
    }
    ASSERT_TRUE(db::events_collection(*db_)
                    .update_one(Document{{"_id", deleted_}}, Document{{"$set", std::move(covers)}})
                    .ok());

    // The late photo is stored and its thumbnail's upload held by the peer when
    // the deletion comes: the cancelled attempt leaves an object behind.
    const std::string deleted_prefix = "studios/" + user_.to_hex() + "/events/" + deleted_.to_hex() + "/";
    peer_->hold(deleted_prefix + "thumbs/");
    upload(deleted_, "late");
    ASSERT_TRUE(eventually([&] { return peer_->held() == 1; }, 60s));
    ASSERT_EQ(storage_->list_all_keys(deleted_prefix + "photos/")->size(), 3u);

    const rt::CancellationToken token;
    auto deleted =
        events::delete_event(*db_, *auth_, deleted_.to_hex(),
                             commands::deletion_services(*db_, manager_.get(), *sweeper_, storage_->public_base_url(),
                                                         token, deleted_.to_hex()));
    ASSERT_TRUE(deleted.ok()) << deleted.error().debug();
    EXPECT_TRUE(*deleted);
    const auto deleted_at = std::chrono::steady_clock::now();

    // The records go at once; the held upload was stopped.
    EXPECT_EQ(count("events", Document{{"_id", deleted_}}), 0);
    EXPECT_TRUE(photos_of(deleted_).empty());
    auto stats = manager_->compute_queue_stats();
    EXPECT_EQ(stats.upload.running + stats.upload.pending + stats.face.running + stats.face.pending, 0u);
    std::vector<background::JobStatus> late;
    test_parts(*manager_).store.uploads.jobs().for_each([&](const background::Text&, const background::UploadJob& j) {
        if (j.payload.file_path.view().ends_with("late.jpg")) late.push_back(j.status);
    });
    EXPECT_EQ(late, std::vector{background::JobStatus::Cancelled}) << "the held upload ends cancelled";

    // The sweeper, woken by the deletion, removes the objects and the vectors.
    ASSERT_TRUE(eventually([&] { return count("deletion_jobs") == 0; }, 30s))
        << count("deletion_jobs") << " deletion jobs left";
    const auto swept_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted_at).count();
    std::printf("sweeper: %zu objects and the event's vectors removed %lld ms after the deletion returned\n",
                gone.size(), static_cast<long long>(swept_ms));
    RecordProperty("sweep_ms", std::to_string(swept_ms));
    for (const auto& key : gone) EXPECT_FALSE(storage_->download(key).ok()) << key << " is still stored";
    // Nothing at all is left under the event, also of the attempt it stopped.
    EXPECT_EQ(*storage_->list_all_keys(deleted_prefix), std::vector<std::string>{});
    for (const auto& key : kept) EXPECT_TRUE(storage_->download(key).ok()) << key << " of the kept event is gone";
    EXPECT_EQ(points(), kept_points) << "only the kept event's faces stay";
    EXPECT_EQ(photos_of(kept_).size(), 1u);
    EXPECT_TRUE(photos_of(deleted_).empty()) << "no photo of the deleted event came in late";
}

// The event's face requests are inside the sidecar when the deletion comes:
// the deletion waits for them (a cancel does not cut them short, or the
// sidecar would store their vectors after the event's were removed), and no
// vector of the event survives it.
TEST_F(DeletionFlow, FaceRequestsInsideTheSidecarLeaveNoVectorsOfTheDeletedEvent) {
    auto& logs = log_capture::capture("veldana_lib::commands::events=info");
    logs.clear();
    upload(kept_, "kept");
    ASSERT_TRUE(eventually([&] { return queues_settled(1); }, 60s));
    const std::uint64_t kept_points = points();
    ASSERT_GT(kept_points, 0u);

    std::ofstream(hold_faces_).put('x');
    upload(deleted_, "deleted");
    ASSERT_TRUE(eventually([&] { return manager_->compute_queue_stats().face.running == 2; }, 60s));
    const rt::CancellationToken token;
    auto deletion = std::async(std::launch::async, [&] {
        return events::delete_event(*db_, *auth_, deleted_.to_hex(),
                                    commands::deletion_services(*db_, manager_.get(), *sweeper_,
                                                                storage_->public_base_url(), token, deleted_.to_hex()));
    });
    ASSERT_TRUE(eventually([&] { return !logs.with_message("cancelled in-flight jobs for event").empty(); }, 30s));
    // A deletion that does not wait has queued and run its clean-up by now.
    if (deletion.wait_for(0s) == std::future_status::ready) {
        ASSERT_TRUE(eventually([&] { return count("deletion_jobs") == 0; }, 30s));
    }
    fs::remove(hold_faces_);
    auto deleted = deletion.get();
    ASSERT_TRUE(deleted.ok()) << deleted.error().debug();
    ASSERT_TRUE(eventually(
        [&] {
            auto s = manager_->compute_queue_stats();
            return count("deletion_jobs") == 0 && s.face.running == 0 && s.face.pending == 0;
        },
        30s));
    EXPECT_EQ(points(), kept_points) << "vectors of the deleted event are left";
}

} // namespace
} // namespace veldana::test
