#include "services/background/fixture.hpp"
#include "services/background/parts.hpp"
#include "services/background/peer_fixture.hpp"

#include "background/deletion_queue.hpp"
#include "background/face_recovery.hpp"
#include "background/folder_upload.hpp"
#include "background/upload_pipeline.hpp"
#include "db/collections.hpp"
#include "peers/s3_peer.hpp"
#include "peers/sidecar_process.hpp"
#include "peers/throttle_proxy.hpp"
#include "photos/direct_upload.hpp"
#include "photos/intake.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "storage/file_bytes.hpp"
#include "storage/image.hpp"
#include "storage/thumbnail.hpp"
#include "support/build_paths.hpp"
#include "support/exif_block.hpp"
#include "support/files.hpp"
#include "support/image_fixtures.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <numeric>
#include <set>

namespace veldana::background {
namespace {

using test::eventually;
using test::is;
using test::wait_event;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const bson::ObjectId kEvent = *bson::ObjectId::from_hex("0123456789abcdef01234567");
const bson::ObjectId kUser = *bson::ObjectId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaa");

using test::storage_for;

// A small JPEG whose content depends on the seed.
std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h, int seed) {
    auto img = fixtures::rgb_image(w, h, [seed](std::uint32_t x, std::uint32_t y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 7 + seed * 31), static_cast<std::uint8_t>(y * 5 + seed),
                             static_cast<std::uint8_t>((x ^ y) + seed * 3)};
    });
    return fixtures::jpeg(img);
}

void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using test::sha256_hex;

// Root reads every file whatever its mode; without these two capabilities in
// its effective set it obeys the mode bits. Capabilities belong to a thread:
// the threads it starts meanwhile (the manager's) inherit the reduced set.
class ModeBitsObeyed {
public:
    ModeBitsObeyed() {
        if (::geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[cap / 32].effective &= ~(1u << (cap % 32));
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ModeBitsObeyed() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    ModeBitsObeyed(const ModeBitsObeyed&) = delete;
    ModeBitsObeyed& operator=(const ModeBitsObeyed&) = delete;
    bool ok() const { return ::geteuid() != 0 || dropped_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class Uploads : public test::ManagerFixture {
protected:
    static void SetUpTestSuite() { peer_ = new peers::S3Peer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        ManagerFixture::SetUp();
        ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", kEvent}, {"user_id", kUser}}).ok());
    }
    void start_with(const peers::S3Peer& peer, std::optional<ManagerOptions> o = {}) {
        ManagerDeps deps;
        deps.storage = storage_for(peer);
        auto opts = o ? *o : options();
        start(std::move(deps), opts);
        m_->set_paused(JobKind::Face, true); // no sidecar here
    }
    bool uploads_settled() {
        auto s = m_->compute_queue_stats();
        return s.upload.pending == 0 && s.upload.running == 0 && s.upload.failed == 0;
    }
    std::vector<db::models::Photo> photos() {
        auto c = db::photos_collection(*db_).find(bson::Document{});
        return c ? c->to_vector().value_or({}) : std::vector<db::models::Photo>{};
    }
    FolderRun run_for(const fs::path& root, std::optional<std::uint8_t> quality = std::nullopt) {
        FolderRun run;
        run.event_id = kEvent.to_hex();
        run.user_id = kUser.to_hex();
        run.folder_path = root.string();
        run.batch_id = new_job_id();
        run.batch_folder_name = root.filename().string();
        run.compression_quality = quality;
        return run;
    }
    // The real sidecar under its supervisor, on ports of its own.
    python_server::supervisor::SupervisorContext sidecar_context() const {
        python_server::supervisor::SupervisorContext context;
        context.launch.resource_dir = veldana::test::binary_dir();
        context.launch.data_dir = dir_ / "face-data";
        const auto first = test::free_port();
        context.ports = {first, static_cast<std::uint16_t>(std::min(65535, first + 40))};
        context.timings.health_deadline = 60s;
        return context;
    }
    ManagerDeps deps_with(const python_server::PythonServer& server) const {
        ManagerDeps deps;
        deps.storage = storage_for(*peer_);
        deps.sidecar = std::make_shared<const python_server::SidecarClient>(server.watch());
        return deps;
    }
    // Three photos with faces stored, their face jobs pending behind the paused face queue.
    void upload_face_photos(const python_server::PythonServer& server, ManagerOptions o) {
        start(deps_with(server), o);
        m_->set_paused(JobKind::Face, true);
        const fs::path root = dir_ / "faces";
        fs::create_directories(root);
        for (const char* name : {"grace_hopper_512x512.jpg", "messi5.jpg", "fruits.jpg"})
            fs::copy_file(test::face_fixture(name), root / name);
        m_->enqueue_folder_files(run_for(root));
        ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
        // An upload's face job is queued just after the upload is marked completed.
        ASSERT_TRUE(eventually([&] { return m_->compute_queue_stats().face.pending == 3; }, 60s));
    }
    // All three face jobs completed, or one dead-lettered.
    bool face_jobs_settled() {
        return eventually(
            [&] {
                auto s = m_->compute_queue_stats();
                return s.face.completed == 3 || s.face.deadlettered > 0;
            },
            120s);
    }
    // While the sidecar is away: every face job still waits, none having spent an attempt.
    void expect_face_jobs_untouched() {
        test_parts(*m_).store.faces.jobs().for_each([](const Text&, const FaceJob& j) {
            EXPECT_EQ(j.status, JobStatus::Pending);
            EXPECT_EQ(j.attempts, 0u);
        });
    }
    // Once the sidecar is back: all three face jobs completed with no FaceFailed on `rx`, every
    // photo processed; then the manager stops.
    void expect_every_face_job_completed(ProgressReceiver& rx) {
        ASSERT_TRUE(face_jobs_settled());
        EXPECT_EQ(m_->compute_queue_stats().face.completed, 3u);
        EXPECT_FALSE(wait_event(
            rx, [](const ProgressEvent& e) { return is<progress::FaceFailed>(e); }, 10ms));
        for (const auto& p : photos()) EXPECT_EQ(p.is_processed, true) << p.file_path;
        m_->stop();
    }
    static peers::S3Peer* peer_;
};
peers::S3Peer* Uploads::peer_ = nullptr;

TEST(UploadPaths, Table) {
    EXPECT_EQ(resized_path("/shoot"), fs::path("/shoot_resized"));
    EXPECT_EQ(resized_path("/shoot/"), fs::path("/shoot_resized"));
    EXPECT_FALSE(resized_path("/"));
    struct Case {
        const char* file;
        std::optional<std::string> root;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/shoot/ceremony/IMG_1.JPG", "/shoot", "/shoot_resized/ceremony/IMG_1_resized.JPG"},
        {"/shoot/ceremony/IMG_1.JPG", std::nullopt, "/shoot/ceremony_resized/IMG_1_resized.JPG"},
        {"/shoot/ceremony/IMG_1.JPG", "/other", "/shoot/ceremony_resized/IMG_1_resized.JPG"},
        {"/shoot/x/noext", "/shoot", "/shoot_resized/x/noext_resized"},
        {"/IMG.jpg", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resized_copy_path(c.file, c.root);
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.out) << c.file;
    }
    EXPECT_EQ(mime_for_path("a/photo.JPG"), "image/jpeg");
    EXPECT_EQ(mime_for_path("a/noext"), "application/octet-stream");
    EXPECT_EQ(photos::intake::photo_key(kUser, kEvent, "bbbbbbbbbbbbbbbbbbbbbbbb", "a.jpg"),
              "studios/aaaaaaaaaaaaaaaaaaaaaaaa/events/0123456789abcdef01234567/photos/bbbbbbbbbbbbbbbbbbbbbbbb/a.jpg");
    for (const char* yes : {"IMG_1.JPG", "raw.CR3", "scan.Tif", "x.jpeg"}) EXPECT_TRUE(is_accepted_image(yes)) << yes;
    for (const char* no : {"notes.txt", "photo.jpe", ".jpg", "noext", ".."}) EXPECT_FALSE(is_accepted_image(no)) << no;
}

TEST_F(Uploads, FolderOfNestedFilesStoresEachOnceWithBadInputReported) {
    const fs::path root = dir_ / "shoot";
    const auto a = photo(64, 48, 1), b = photo(64, 48, 2), c = photo(30, 20, 3);
    write(root / "a" / "IMG_1.jpg", a);
    write(root / "b" / "IMG_1.jpg", b); // same name, other folder, other content
    write(root / "c" / "d" / "small.jpg", c);
    write(root / "notes.txt", {'h', 'i'});
    write(root / "fake.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    write(root / std::string("bad\xff.jpg"), a);
    fs::create_directory_symlink(root, root / "loop");
    fs::create_symlink(root / "a" / "IMG_1.jpg", root / "link.jpg");
    start_with(*peer_);
    auto rx = m_->subscribe();

    auto counts = m_->enqueue_folder_files(run_for(root));
    EXPECT_EQ(counts.total_files, 5u);
    EXPECT_EQ(counts.enqueued, 4u);
    EXPECT_EQ(counts.duplicates, 0u);
    EXPECT_EQ(counts.errors, 1u); // the name that is not UTF-8
    auto summary = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FolderWalkComplete>(e); });
    ASSERT_TRUE(summary);
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));

    auto stored = photos();
    ASSERT_EQ(stored.size(), 3u);
    std::map<std::string, std::vector<std::uint8_t>> by_hash{
        {sha256_hex(a), a}, {sha256_hex(b), b}, {sha256_hex(c), c}};
    std::set<std::string> keys;
    auto r2 = storage_for(*peer_);
    for (const auto& p : stored) {
        ASSERT_TRUE(by_hash.count(p.hash)) << p.file_path;
        EXPECT_TRUE(keys.insert(p.r2_key).second);
        auto object = r2->download(p.r2_key);
        ASSERT_TRUE(object.ok()) << p.r2_key;
        EXPECT_EQ(*object, by_hash[p.hash]);
        ASSERT_TRUE(p.thumbnail_r2_key);
        EXPECT_TRUE(r2->download(*p.thumbnail_r2_key).ok());
        EXPECT_EQ(p.width, p.hash == sha256_hex(c) ? 30u : 64u);
        EXPECT_EQ(p.height, p.hash == sha256_hex(c) ? 20u : 48u);
        EXPECT_EQ(p.folder_name, fs::path(p.file_path).parent_path().filename().string());
        EXPECT_EQ(p.mime_type, "image/jpeg");
    }
    bool fake_seen = false;
    test_parts(*m_).store.uploads.jobs().for_each([&](const Text&, const UploadJob& j) {
        if (j.payload.file_path != (root / "fake.jpg").string()) return;
        fake_seen = true;
        EXPECT_EQ(j.status, JobStatus::Deadlettered);
        EXPECT_EQ(j.attempts, 1u);
        EXPECT_EQ(j.last_error, "not an image of a supported format: " + j.payload.file_path);
    });
    EXPECT_TRUE(fake_seen);

    // The same folder again: the content is known, nothing is stored twice.
    auto again = m_->enqueue_folder_files(run_for(root));
    EXPECT_EQ(again.enqueued, 4u);
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    EXPECT_EQ(photos().size(), 3u);
    EXPECT_EQ(m_->compute_queue_stats().face.pending, 3u); // one face job per photo, duplicates included
}

// A clean-up job runs late (the sweeper retries for about 20 minutes): keys
// that a record names again by then stay, the rest go.
TEST_F(Uploads, ADelayedCleanUpKeepsKeysThatRecordsNameAgain) {
    ::setenv("R2_PUBLIC_URL", "https://cdn.test", 1);
    auto r2 = storage_for(*peer_);
    const auto event = bson::ObjectId::generate(); // the peer keeps other tests' objects
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    const std::string base = "studios/" + kUser.to_hex() + "/events/" + event.to_hex();
    const std::string cover = base + "/covers/portrait.jpg", original = base + "/photos/0123/a.jpg",
                      thumb = base + "/thumbs/0123/a.jpg.jpg", stale = base + "/photos/4567/old.jpg";
    for (const auto& k : {cover, original, thumb, stale})
        ASSERT_TRUE(r2->upload_bytes({1, 2, 3}, k, "image/jpeg").ok());
    // Queued as the cover was removed and the photo deleted; the store was down since.
    ASSERT_TRUE(enqueue_photo_cleanup(*db_, event, kUser, {cover, original, thumb, stale}, {}).ok());
    // Then the cover was saved again and the same photo uploaded again, under the same keys.
    ASSERT_TRUE(db_->collection("events")
                    .update_one(bson::Document{{"_id", event}},
                                bson::Document{{"$set", bson::Document{{"portrait_cover_url", public_url(cover)}}}})
                    .ok());
    ASSERT_TRUE(db_->collection("photos")
                    .insert_one(bson::Document{{"event_id", event},
                                               {"r2_key", original},
                                               {"thumbnail_r2_key", thumb},
                                               {"uploaded_at", bson::DateTime::now()}})
                    .ok());
    EXPECT_EQ(*drain_deletion_jobs(SweeperDeps{*db_, r2, nullptr}, {}), 1u);
    ::unsetenv("R2_PUBLIC_URL");
    auto left = r2->list_all_keys(base);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(std::set<std::string>(left->begin(), left->end()), (std::set<std::string>{cover, original, thumb}));
}

// The event is checked before anything is stored for it and again before its
// record is written; a photo stored by an earlier attempt and never listed in
// its event is listed by the next.
TEST_F(Uploads, NothingLandsInADeletedEventAndEveryPhotoIsListed) {
    start_with(*peer_);
    write(dir_ / "in" / "a.jpg", photo(40, 30, 61));
    auto listed = [&] {
        auto e = db_->collection("events").find_one(bson::Document{{"_id", kEvent}});
        const bson::Value* p = e.ok() && *e ? (*e)->get("photos") : nullptr;
        return p && p->is_array() ? p->as_array().size() : 0u;
    };
    auto upload = [&](const bson::ObjectId& event) {
        auto id = m_->enqueue_upload({event.to_hex(), kUser.to_hex(), (dir_ / "in" / "a.jpg").string(), {}, {}, {}, {}},
                                     std::nullopt);
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
        return *test_parts(*m_).store.uploads.jobs().get(*id);
    };
    const auto deleted = bson::ObjectId::generate();
    auto refused = upload(deleted);
    EXPECT_EQ(refused.status, JobStatus::Deadlettered);
    EXPECT_EQ(refused.last_error, "event not found: " + deleted.to_hex());
    EXPECT_TRUE(
        storage_for(*peer_)->list_all_keys("studios/" + kUser.to_hex() + "/events/" + deleted.to_hex())->empty());
    EXPECT_TRUE(photos().empty());

    ASSERT_EQ(upload(kEvent).status, JobStatus::Completed);
    ASSERT_EQ(listed(), 1u);
    // As if the list write of that attempt had failed.
    ASSERT_TRUE(db_->collection("events")
                    .update_one(bson::Document{{"_id", kEvent}},
                                bson::Document{{"$set", bson::Document{{"photos", bson::Array{}}}}})
                    .ok());
    EXPECT_EQ(upload(kEvent).status, JobStatus::Completed); // a duplicate now
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(photos().size(), 1u);
}

// Photos removed and their folder uploaded again at once: the clean-up of the
// removed ones runs while the new attempts have stored their photos and not
// yet written their records (held by the peer at their thumbnails). Each write
// has keys of its own, so the clean-up takes exactly what it was queued for.
TEST_F(Uploads, RemovedAndUploadedAgainEveryRecordNamesItsObjects) {
    start_with(*peer_);
    auto r2 = storage_for(*peer_);
    const auto event = bson::ObjectId::generate(); // the peer keeps other tests' objects
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    const std::string base = "studios/" + kUser.to_hex() + "/events/" + event.to_hex() + "/";
    const fs::path root = dir_ / "again";
    for (int i = 0; i < 4; ++i) write(root / ("IMG_" + std::to_string(i) + ".jpg"), photo(40, 30, 80 + i));
    FolderRun run = run_for(root);
    run.event_id = event.to_hex();
    ASSERT_EQ(m_->enqueue_folder_files(run).enqueued, 4u);
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));

    // Removed as the event commands remove photos: clean-up queued, then the records go.
    std::vector<std::string> keys;
    for (const auto& p : photos()) {
        keys.push_back(p.r2_key);
        keys.push_back(*p.thumbnail_r2_key);
    }
    ASSERT_EQ(keys.size(), 8u);
    ASSERT_TRUE(enqueue_photo_cleanup(*db_, event, kUser, keys, {}).ok());
    ASSERT_TRUE(db_->collection("photos").delete_many(bson::Document{{"event_id", event}}).ok());

    peer_->hold(base + "thumbs/");
    run.batch_id = new_job_id();
    ASSERT_EQ(m_->enqueue_folder_files(run).enqueued, 4u);
    ASSERT_TRUE(eventually([&] { return peer_->held() == 4; }, 60s));
    EXPECT_EQ(*drain_deletion_jobs(SweeperDeps{*db_, r2, nullptr}, {}), 1u);
    peer_->release();
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));

    auto stored = photos();
    ASSERT_EQ(stored.size(), 4u);
    std::set<std::string> named;
    for (const auto& p : stored) {
        EXPECT_TRUE(r2->download(p.r2_key).ok()) << p.r2_key << " is gone";
        EXPECT_TRUE(r2->download(*p.thumbnail_r2_key).ok()) << *p.thumbnail_r2_key << " is gone";
        named.insert(p.r2_key);
        named.insert(*p.thumbnail_r2_key);
    }
    auto left = r2->list_all_keys(base);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(std::set<std::string>(left->begin(), left->end()), named) << "objects no record names";
}

// Once photos have crossed the line slowly, the queue runs fewer uploads at
// once than its concurrency allows: the others wait their turn, pending.
TEST_F(Uploads, ALineFoundSlowRunsFewerUploadsAtOnce) {
    start_with(*peer_);
    {
        // Three photos of 2 MiB that took 100 s each, three uploads running: two at once from now on.
        std::vector<UploadPacing::Ticket> running;
        for (int i = 0; i < 3; ++i) running.push_back(*test_parts(*m_).queues.of(JobKind::Upload).pacing()->admit({}));
        test_parts(*m_).queues.of(JobKind::Upload).pacing()->record(2 * 1024 * 1024, 100s);
    }
    ASSERT_EQ(test_parts(*m_).queues.of(JobKind::Upload).pacing()->limit(), 2u);
    const auto event = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    const fs::path root = dir_ / "paced";
    for (int i = 0; i < 5; ++i) write(root / ("IMG_" + std::to_string(i) + ".jpg"), photo(40, 30, 60 + i));
    peer_->hold("studios/" + kUser.to_hex() + "/events/" + event.to_hex() + "/");
    FolderRun run = run_for(root);
    run.event_id = event.to_hex();
    ASSERT_EQ(m_->enqueue_folder_files(run).enqueued, 5u);
    ASSERT_TRUE(eventually([&] { return peer_->held() == 2; }, 60s));
    // Nothing ends while the store holds them: two run, and the rest have not started.
    const auto counts = m_->compute_queue_stats().upload;
    EXPECT_EQ(counts.running, 2u);
    EXPECT_EQ(counts.pending, 3u);
    EXPECT_EQ(m_->compute_queue_stats().upload_concurrency, 10u);
    peer_->release();
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    EXPECT_EQ(m_->compute_queue_stats().upload.completed, 5u);
}

// An attempt is on the disk from its start: killed during it, the program
// finds the attempt counted at the next start.
TEST_F(Uploads, AnAttemptIsRecordedBeforeItRuns) {
    start_with(*peer_);
    const auto event = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    write(dir_ / "rec" / "a.jpg", photo(40, 30, 95));
    peer_->hold("studios/" + kUser.to_hex() + "/events/" + event.to_hex() + "/");
    auto id = m_->enqueue_upload({event.to_hex(), kUser.to_hex(), (dir_ / "rec" / "a.jpg").string(), {}, {}, {}, {}},
                                 std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(eventually([&] { return peer_->held() == 1; }, 60s));
    const QueueState on_disk = load_queue_state(options().snapshot_path);
    std::optional<UploadJob> seen;
    for (const auto& j : on_disk.snapshot.upload_queue)
        if (j.id == *id) seen = j;
    peer_->release();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, JobStatus::Running);
    EXPECT_EQ(seen->attempts, 1u);
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
}

// Only what decodes is sent: a text behind a JPEG's magic bytes and a JPEG cut
// short as it is copied are refused at once, with the file named, and nothing
// is stored for them.
TEST_F(Uploads, WhatDoesNotDecodeIsRefusedWithNothingStored) {
    start_with(*peer_);
    const auto event = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    std::string text = "\xFF\xD8\xFF but a text file all the same\n";
    for (int i = 0; i < 5; ++i) text += text;
    const auto whole = photo(300, 200, 91);
    write(dir_ / "bad" / "notes.jpg", std::vector<std::uint8_t>(text.begin(), text.end()));
    write(dir_ / "bad" / "copying.jpg",
          std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
    std::map<std::string, std::string> jobs;
    for (const char* name : {"notes.jpg", "copying.jpg"}) {
        const std::string path = (dir_ / "bad" / name).string();
        auto id = m_->enqueue_upload({event.to_hex(), kUser.to_hex(), path, {}, {}, {}, {}}, std::nullopt);
        ASSERT_TRUE(id.ok());
        jobs[path] = *id;
    }
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    for (const auto& [path, id] : jobs) {
        auto job = *test_parts(*m_).store.uploads.jobs().get(id);
        EXPECT_EQ(job.status, JobStatus::Deadlettered) << path;
        EXPECT_EQ(job.attempts, 1u) << path;
        EXPECT_EQ(job.last_error.value_or("").view().rfind("cannot decode " + path + ": ", 0), 0u) << *job.last_error;
    }
    EXPECT_TRUE(photos().empty());
    EXPECT_TRUE(storage_for(*peer_)->list_all_keys("studios/" + kUser.to_hex() + "/events/" + event.to_hex())->empty());
}

// A queued file put back as a link (to a private photo elsewhere) before the
// job reads it: refused at once with the reason, the private photo never read.
TEST_F(Uploads, AQueuedFileSwappedForALinkIsRefusedAndItsTargetNotSent) {
    start_with(*peer_);
    const auto event = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", event}, {"user_id", kUser}}).ok());
    write(dir_ / "private" / "secret.jpg", photo(64, 48, 77));
    fs::create_directories(dir_ / "drop");
    const fs::path swapped = dir_ / "drop" / "IMG_2.jpg";
    fs::create_symlink(dir_ / "private" / "secret.jpg", swapped);
    // A subfolder the walk went through, swapped for a link to the private folder.
    fs::create_directory_symlink(dir_ / "private", dir_ / "drop" / "sub");
    const std::string root = (dir_ / "drop").string();
    std::vector<std::string> ids;
    for (const fs::path& path : {swapped, dir_ / "drop" / "sub" / "secret.jpg"}) {
        auto id = m_->enqueue_upload({event.to_hex(), kUser.to_hex(), path.string(), {}, {}, {}, root}, std::nullopt);
        ASSERT_TRUE(id.ok());
        ids.push_back(*id);
    }
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    for (const auto& id : ids) {
        auto job = *test_parts(*m_).store.uploads.jobs().get(id);
        EXPECT_EQ(job.status, JobStatus::Deadlettered);
        EXPECT_EQ(job.attempts, 1u);
        EXPECT_NE(job.last_error.value_or("").view().find(storage::file_bytes::kLinkRefused), std::string_view::npos)
            << job.last_error.value_or("").view();
    }
    EXPECT_TRUE(photos().empty());
    EXPECT_TRUE(storage_for(*peer_)->list_all_keys("studios/" + kUser.to_hex() + "/events/" + event.to_hex())->empty());
}

// A thumbnail the store refuses fails the attempt: the retry stores it, and
// no record is written without it. The photo object of the failed attempt is
// cleaned up: only the recorded photo's two objects stay.
TEST_F(Uploads, APhotoIsRecordedWithItsThumbnail) {
    peers::S3PeerOptions po;
    po.env["S3PEER_REFUSE_PUTS_CONTAINING"] = "/thumbs/";
    po.env["S3PEER_REFUSE_PUTS"] = "1";
    peers::S3Peer refusing(po);
    auto o = options();
    o.settings.upload_retry = {10, 10, 3};
    start_with(refusing, o);
    write(dir_ / "in" / "t.jpg", photo(40, 30, 71));
    auto id = m_->enqueue_upload({kEvent.to_hex(), kUser.to_hex(), (dir_ / "in" / "t.jpg").string(), {}, {}, {}, {}},
                                 std::nullopt);
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    auto job = *test_parts(*m_).store.uploads.jobs().get(*id);
    EXPECT_EQ(job.status, JobStatus::Completed);
    EXPECT_EQ(job.attempts, 2u);
    auto stored = photos();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].thumbnail_r2_key);
    EXPECT_TRUE(storage_for(refusing)->download(*stored[0].thumbnail_r2_key).ok());
    EXPECT_EQ(*drain_deletion_jobs(SweeperDeps{*db_, storage_for(refusing), nullptr}, {}), 1u);
    auto left = storage_for(refusing)->list_all_keys("studios/");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(std::set<std::string>(left->begin(), left->end()),
              (std::set<std::string>{stored[0].r2_key, *stored[0].thumbnail_r2_key}));
}

// One rule for both paths: a file the direct upload stored is a duplicate for
// the queue and the other way round, whichever digest the record holds. The
// queue's records carry the object's URL on the store's base.
TEST_F(Uploads, OneDuplicateRuleForTheDirectAndTheQueuedPath) {
    start_with(*peer_);
    auto r2 = storage_for(*peer_);
    auto settled_after = [&](const fs::path& file) {
        auto id = m_->enqueue_upload(
            {kEvent.to_hex(), kUser.to_hex(), file.string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
            std::nullopt);
        ASSERT_TRUE(id.ok()) << id.error().debug();
        ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    };
    const auto a = photo(40, 30, 11), b = photo(40, 30, 12);
    write(dir_ / "direct" / "a.jpg", a);
    write(dir_ / "queued" / "a-copy.jpg", a);
    write(dir_ / "queued" / "b.jpg", b);
    write(dir_ / "direct" / "b-copy.jpg", b);

    auto direct = photos::upload_single_photo(*db_, *r2, m_->direct_upload_locks(), object_ledger(*db_), kUser,
                                              kEvent.to_hex(), (dir_ / "direct" / "a.jpg").string());
    ASSERT_TRUE(direct.ok()) << direct.error().error.debug();
    settled_after(dir_ / "queued" / "a-copy.jpg");
    ASSERT_EQ(photos().size(), 1u) << "the queue stored a twin of a direct upload";

    settled_after(dir_ / "queued" / "b.jpg");
    ASSERT_EQ(photos().size(), 2u);
    auto twin = photos::upload_single_photo(*db_, *r2, m_->direct_upload_locks(), object_ledger(*db_), kUser,
                                            kEvent.to_hex(), (dir_ / "direct" / "b-copy.jpg").string());
    ASSERT_FALSE(twin.ok());
    EXPECT_TRUE(twin.error().duplicate);
    EXPECT_EQ(twin.error().error.display(), "Unknown error: Duplicate found: Photo already exists as 'b.jpg'");

    for (const auto& p : photos()) {
        if (p.filename != "b.jpg") continue;
        EXPECT_EQ(p.hash, sha256_hex(b));
        EXPECT_EQ(p.s3_url, r2->object_url(p.r2_key));
        ASSERT_TRUE(p.thumbnail_r2_key);
        EXPECT_EQ(p.thumbnail_s3_url, r2->object_url(*p.thumbnail_r2_key));
    }
}

// Both ways in store a photo alike: only into an event of the caller's user
// (another user's, or one naming its owner only as a studio, is refused as a
// missing one, with nothing stored or claimed), under the owner's key, and
// listed in the event once.
TEST_F(Uploads, BothWaysInCheckKeyAndJoinAlike) {
    start_with(*peer_);
    auto r2 = storage_for(*peer_);
    const auto theirs = bson::ObjectId::generate(), studio_only = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events")
                    .insert_one(bson::Document{{"_id", theirs}, {"user_id", bson::ObjectId::generate()}})
                    .ok());
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", studio_only}, {"studio_id", kUser}}).ok());
    auto record_of = [&](const bson::ObjectId& event, const std::string& name) -> std::optional<std::string> {
        auto doc = db_->collection("photos").find_one(bson::Document{{"event_id", event}, {"filename", name}});
        if (!doc.ok() || !*doc) return std::nullopt;
        return (**doc).get("_id")->as_object_id().to_hex();
    };
    using Way = std::function<std::optional<std::string>(const bson::ObjectId&, const fs::path&)>;
    const std::pair<const char*, Way> ways[] = {
        {"direct",
         [&](const bson::ObjectId& event, const fs::path& file) -> std::optional<std::string> {
             auto r = photos::upload_single_photo(*db_, *r2, m_->direct_upload_locks(), object_ledger(*db_), kUser,
                                                  event.to_hex(), file.string());
             if (r) return *r;
             EXPECT_EQ(r.error().error.kind(), "not_found") << r.error().error.debug();
             return std::nullopt;
         }},
        {"queued",
         [&](const bson::ObjectId& event, const fs::path& file) {
             auto id =
                 m_->enqueue_upload({event.to_hex(), kUser.to_hex(), file.string(), {}, {}, {}, {}}, std::nullopt);
             EXPECT_TRUE(id.ok());
             EXPECT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
             return record_of(event, file.filename().string());
         }},
    };
    int seed = 70;
    std::vector<std::string> stored;
    for (const auto& [way, upload] : ways) {
        for (const auto& event : {kEvent, theirs, studio_only}) {
            const std::string name = std::string(way) + "-" + event.to_hex() + ".jpg";
            write(dir_ / way / name, photo(40, 30, ++seed));
            const auto id = upload(event, dir_ / way / name);
            if (event != kEvent) {
                EXPECT_FALSE(id) << way << " stored into " << event.to_hex();
                EXPECT_FALSE(record_of(event, name)) << way;
                const auto keys = r2->list_all_keys("");
                ASSERT_TRUE(keys.ok());
                for (const auto& key : *keys)
                    EXPECT_EQ(key.find(event.to_hex()), std::string::npos) << way << ": " << key;
                continue;
            }
            ASSERT_TRUE(id) << way;
            stored.push_back(*id);
            const auto record =
                db_->collection("photos").find_one(bson::Document{{"_id", *bson::ObjectId::from_hex(*id)}});
            ASSERT_TRUE(record.ok() && *record) << way;
            const std::string key = photos::intake::photo_key(kUser, kEvent, *id, name);
            EXPECT_EQ((**record).get("r2_key")->as_string(), key) << way;
            EXPECT_EQ((**record).get("thumbnail_r2_key")->as_string(), storage::thumbnail::thumbnail_key(key)) << way;
            EXPECT_EQ((**record).get("studio_id")->as_object_id(), kUser) << way;
            EXPECT_TRUE(r2->download(key).ok()) << way;
        }
    }
    EXPECT_TRUE(db_->collection("deletion_jobs").find(bson::Document{})->to_vector()->empty()) << "every claim settled";
    auto event = db_->collection("events").find_one(bson::Document{{"_id", kEvent}});
    ASSERT_TRUE(event.ok() && *event);
    std::vector<std::string> listed;
    for (const auto& v : (**event).get("photos")->as_array()) listed.push_back(v.as_object_id().to_hex());
    EXPECT_EQ(listed, stored);
}

TEST_F(Uploads, MissingRootIsAWalkErrorAndAMissingFileDeadLetters) {
    start_with(*peer_);
    auto counts = m_->enqueue_folder_files(run_for(dir_ / "nowhere"));
    EXPECT_EQ(counts.total_files, 0u);
    EXPECT_EQ(counts.errors, 1u) << "a folder that is not there is an error, not an empty folder";
    auto rx = m_->subscribe();
    auto id = m_->enqueue_upload({kEvent.to_hex(), kUser.to_hex(), (dir_ / "gone.jpg").string(), std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt},
                                 std::nullopt);
    ASSERT_TRUE(id.ok());
    auto failed = wait_event(rx, [](const ProgressEvent& e) { return is<progress::UploadFailed>(e); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<progress::UploadFailed>(*failed).error, "file not found: " + (dir_ / "gone.jpg").string());
    EXPECT_FALSE(std::get<progress::UploadFailed>(*failed).will_retry);
}

TEST_F(Uploads, UnreadableFilesAndFoldersAreReportedAndTheRestGoesOn) {
    const fs::path root = dir_ / "locked";
    const auto good = photo(40, 30, 41);
    write(root / "ok.jpg", good);
    write(root / "secret.jpg", photo(40, 30, 42));
    write(root / "closed" / "inner.jpg", photo(40, 30, 43));
    fs::permissions(root / "secret.jpg", fs::perms::none);
    fs::permissions(root / "closed", fs::perms::none);
    {
        ModeBitsObeyed obeyed;
        ASSERT_TRUE(obeyed.ok());
        auto o = options();
        o.settings.upload_retry = {10, 10, 3};
        start_with(*peer_, o);
        auto rx = m_->subscribe();
        auto counts = m_->enqueue_folder_files(run_for(root));
        EXPECT_EQ(counts.total_files, 2u);
        EXPECT_EQ(counts.enqueued, 2u);
        EXPECT_EQ(counts.errors, 1u); // the folder that cannot be listed
        auto summary = wait_event(rx, [](const ProgressEvent& e) { return is<progress::FolderWalkComplete>(e); });
        ASSERT_TRUE(summary);
        EXPECT_EQ(std::get<progress::FolderWalkComplete>(*summary).errors, 1u);
        ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
        m_->stop();
    }
    fs::permissions(root / "secret.jpg", fs::perms::owner_all);
    fs::permissions(root / "closed", fs::perms::owner_all);

    auto stored = photos();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].hash, sha256_hex(good));
    bool seen = false;
    test_parts(*m_).store.uploads.jobs().for_each([&](const Text&, const UploadJob& j) {
        if (j.payload.file_path != (root / "secret.jpg").string()) return;
        seen = true;
        // Retried like any read failure, then dead-lettered with the reason, not as "not an image".
        EXPECT_EQ(j.status, JobStatus::Deadlettered);
        EXPECT_EQ(j.attempts, 3u);
        EXPECT_EQ(j.last_error, "hash failed: Permission denied");
    });
    EXPECT_TRUE(seen);
}

TEST_F(Uploads, RecompressionStoresSmallerBytesAndKeepsALocalCopy) {
    const fs::path root = dir_ / "big";
    const auto original = photo(400, 300, 9);
    write(root / "sub" / "p.jpg", original);
    start_with(*peer_);
    m_->enqueue_folder_files(run_for(root, 20));
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    auto stored = photos();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_LT(stored[0].file_size, original.size());
    EXPECT_EQ(stored[0].hash, sha256_hex(original));
    EXPECT_TRUE(fs::exists(dir_ / "big_resized" / "sub" / "p_resized.jpg"));
}

// A sub-folder uploaded alone writes its copies inside the tree ("ceremony_resized"); a later
// upload of the whole tree takes each photo once and none of those copies, while a studio's own
// folder whose name merely ends the same way is uploaded like any other.
TEST_F(Uploads, TheProgramsOwnCopiesAreNeverUploadedAgain) {
    const fs::path shoot = dir_ / "shoot";
    write(shoot / "ceremony" / "a.jpg", photo(400, 300, 1));
    write(shoot / "ceremony" / "nested" / "b.jpg", photo(400, 300, 2));
    write(shoot / "c.jpg", photo(400, 300, 3));
    write(shoot / "props_resized" / "d.jpg", photo(64, 48, 4));
    start_with(*peer_);
    m_->enqueue_folder_files(run_for(shoot / "ceremony", 20));
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    ASSERT_TRUE(fs::exists(shoot / "ceremony_resized" / "a_resized.jpg"));
    ASSERT_TRUE(fs::exists(shoot / "ceremony_resized" / "nested" / "b_resized.jpg"));

    FolderRun whole = run_for(shoot, 20);
    whole.recursive = true;
    const auto counts = m_->enqueue_folder_files(whole);
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 60s));
    EXPECT_EQ(counts.total_files, 4u); // a, b, c and d; no copy
    std::multiset<std::string> names;
    for (const auto& p : photos()) names.insert(p.filename);
    EXPECT_EQ(names, (std::multiset<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
}

// A store whose link takes 160 KB/s: a 1.2 MB photo needs seconds, several
// stuck thresholds. Its moving bytes keep it alive and it is sent once; a
// second file of the same bytes waits its turn without being taken for stuck
// and ends a duplicate; a file of other bytes goes on beside them.
TEST_F(Uploads, SlowStoreStoresEachFileOnceWhileItsBytesMove) {
    peers::ThrottleProxy link(peer_->port(), 160'000);
    storage::r2_simple::R2Settings s;
    s.endpoint = link.endpoint();
    s.path_style = true;
    s.access_key_id = peer_->options().access_key;
    s.secret_access_key = peer_->options().secret_key;
    s.bucket = peer_->options().bucket;
    auto o = options();
    o.settings.stuck_threshold = 2s;
    o.stuck_scan = 100ms;
    ManagerDeps deps;
    deps.storage = std::make_shared<storage::R2Storage>(s);
    start(std::move(deps), o);
    m_->set_paused(JobKind::Face, true);

    std::uint32_t noise = 12345;
    auto big = fixtures::jpeg(fixtures::rgb_image(1100, 900, [&](std::uint32_t, std::uint32_t) {
        noise = noise * 1664525u + 1013904223u;
        return fixtures::Rgb{static_cast<std::uint8_t>(noise >> 24), static_cast<std::uint8_t>(noise >> 16),
                             static_cast<std::uint8_t>(noise >> 8)};
    }));
    ASSERT_GT(big.size(), 1'000'000u);
    // The other content shares the big one's slot in a table of 256 slots hashed
    // on (event, digest): turns are per content, not per slot.
    const std::string event = kEvent.to_hex();
    auto slot = [&](const std::string& digest) {
        return (std::hash<std::string_view>{}(event)*31 + std::hash<std::string_view>{}(digest)) % 256;
    };
    const auto small_photo = photo(40, 30, 7);
    std::vector<std::uint8_t> other;
    // Bytes after the image's end marker change the digest and nothing else.
    for (std::uint32_t seed = 0; other.empty() || slot(sha256_hex(other)) != slot(sha256_hex(big)); ++seed) {
        other = small_photo;
        for (int i = 0; i < 4; ++i) other.push_back(static_cast<std::uint8_t>(seed >> (8 * i)));
    }
    write(dir_ / "slow" / "big.jpg", big);
    write(dir_ / "slow" / "copy" / "big-again.jpg", big);
    write(dir_ / "slow" / "other.jpg", other);

    auto rx = m_->subscribe();
    const auto first = m_->enqueue_upload({event, kUser.to_hex(), (dir_ / "slow" / "big.jpg").string(), std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt},
                                          std::nullopt);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(wait_event(
        rx, [](const ProgressEvent& e) { return is<progress::UploadProgress>(e); }, 30s));
    const auto again = m_->enqueue_upload({event, kUser.to_hex(), (dir_ / "slow" / "copy" / "big-again.jpg").string(),
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                          std::nullopt);
    const auto small = m_->enqueue_upload({event, kUser.to_hex(), (dir_ / "slow" / "other.jpg").string(), std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt},
                                          std::nullopt);
    ASSERT_TRUE(again.ok() && small.ok());
    bool small_done_while_big_ran = false;
    std::size_t stuck = 0;
    for (std::set<std::string> ended; ended.size() < 3;) {
        auto e = wait_event(
            rx,
            [](const ProgressEvent& e) {
                return is<progress::UploadCompleted>(e) || is<progress::UploadDuplicate>(e) ||
                       is<progress::UploadFailed>(e) || is<progress::JobStuck>(e);
            },
            120s);
        ASSERT_TRUE(e) << "ended: " << ended.size();
        if (is<progress::JobStuck>(*e)) {
            ++stuck;
            continue;
        }
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.job_id; }) ended.insert(v.job_id);
            },
            *e);
        if (is<progress::UploadCompleted>(*e) && std::get<progress::UploadCompleted>(*e).job_id == *small)
            small_done_while_big_ran = test_parts(*m_).store.uploads.jobs().get(*first)->status == JobStatus::Running;
    }
    EXPECT_EQ(stuck, 0u);
    EXPECT_TRUE(small_done_while_big_ran);
    for (const auto& id : {*first, *again, *small}) {
        auto job = *test_parts(*m_).store.uploads.jobs().get(id);
        EXPECT_EQ(job.status, JobStatus::Completed) << job.payload.file_path << " " << job.last_error.value_or("");
        EXPECT_EQ(job.attempts, 1u) << job.payload.file_path;
    }
    auto stored = photos();
    ASSERT_EQ(stored.size(), 2u);
    // The big file crossed the link once (its thumbnail and the small one are small).
    EXPECT_LT(link.bytes_up(), big.size() + 400'000);
    EXPECT_EQ(test_parts(*m_).store.upload_locks.entries(), 0u);
}

// Attempts that wait for an unreachable store, counted by the stuck detector's
// mark of a bounded wait.
std::size_t waiting_attempts(BackgroundManager& m) {
    std::size_t n = 0;
    test_parts(m).store.running_jobs.for_each(
        [&](const Text&, const std::shared_ptr<RunningJob>& r) { n += r->calls_alive.load() > 0; });
    return n;
}

// With the default policy, uploads outlast a store that is down for many times
// what their attempts would take to fail, and spend none of them.
TEST_F(Uploads, StoreDownThenBackUploadsWaitWithoutSpendingAttemptsHoweverLongItLasts) {
    peers::S3PeerOptions po;
    po.dir = (dir_ / "peer-data").string();
    fs::create_directories(po.dir);
    auto peer = std::make_unique<peers::S3Peer>(po);
    po.port = peer->port();
    auto o = options();
    o.store_outage.first_probe = 100ms;
    o.store_outage.max_probe = 500ms;
    std::atomic<std::uint32_t> failed_probes{0};
    o.store_outage.failed_probe = [&] { ++failed_probes; };
    start_with(*peer, o);
    peer->kill();
    auto rx = m_->subscribe();
    for (int i = 0; i < 3; ++i) write(dir_ / "in" / ("p" + std::to_string(i) + ".jpg"), photo(40, 30, 20 + i));
    m_->enqueue_folder_files(run_for(dir_ / "in"));
    ASSERT_TRUE(eventually([&] { return waiting_attempts(*m_) == 3; }, 60s)) << "every upload waits for the store";
    // The outage: every upload meets the store down more times than its attempts would
    // outlast as failures (and longer than their back-offs take).
    const std::uint32_t outlasted = 3 * 2 * RetryPolicy{}.max_attempts;
    ASSERT_TRUE(eventually([&] { return failed_probes.load() >= outlasted; }, 60s)) << failed_probes.load();
    EXPECT_EQ(waiting_attempts(*m_), 3u);
    // Every view hears why: the notice names the store with since when, and each row says it too.
    const auto down = m_->notices();
    ASSERT_EQ(down.waiting.size(), 1u);
    EXPECT_EQ(down.waiting[0].cause, WaitCause::Store);
    EXPECT_EQ(down.waiting[0].uploads, 3u);
    EXPECT_EQ(down.waiting[0].running.size(), 3u);
    EXPECT_GT(down.waiting[0].since, 0);
    for (const auto& row : m_->list_jobs()) {
        EXPECT_EQ(row["status"], "running");
        EXPECT_EQ(row["waiting"]["cause"], "store") << row.dump();
    }
    peer = std::make_unique<peers::S3Peer>(po); // same port, same data
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 120s));
    EXPECT_TRUE(m_->notices().waiting.empty());
    EXPECT_EQ(m_->compute_queue_stats().upload.completed, 3u);
    test_parts(*m_).store.uploads.jobs().for_each([](const Text&, const UploadJob& j) { EXPECT_EQ(j.attempts, 1u); });
    EXPECT_FALSE(wait_event(
        rx, [](const ProgressEvent& e) { return is<progress::UploadFailed>(e); }, 10ms));
    auto r2 = storage_for(*peer);
    for (const auto& p : photos()) EXPECT_TRUE(r2->download(p.r2_key).ok()) << p.r2_key;

    // However long the store stays down, no upload is given up: with a small
    // policy and fast probes, an outage of many times what every wait and
    // back-off would once have allowed still ends with the photo stored.
    m_->shutdown();
    m_->stop();
    m_.reset();
    peer->kill();
    o.settings.upload_retry = {10, 10, 2};
    o.store_outage.first_probe = 5ms;
    o.store_outage.max_probe = 5ms;
    start_with(*peer, o);
    write(dir_ / "late" / "q.jpg", photo(40, 30, 99));
    m_->enqueue_folder_files(run_for(dir_ / "late"));
    ASSERT_TRUE(eventually([&] { return waiting_attempts(*m_) == 1; }, 60s));
    const std::uint32_t before = failed_probes.load();
    ASSERT_TRUE(eventually([&] { return failed_probes.load() >= before + 200; }, 60s)) << failed_probes.load();
    EXPECT_EQ(waiting_attempts(*m_), 1u);
    EXPECT_EQ(m_->compute_queue_stats().upload.deadlettered, 0u);
    peer = std::make_unique<peers::S3Peer>(po);
    ASSERT_TRUE(eventually([&] { return m_->compute_queue_stats().upload.completed == 1; }, 120s));
    EXPECT_EQ(m_->compute_queue_stats().upload.deadlettered, 0u);
    test_parts(*m_).store.uploads.jobs().for_each([](const Text&, const UploadJob& j) { EXPECT_EQ(j.attempts, 1u); });
    EXPECT_EQ(photos().size(), 4u);
}

TEST_F(Uploads, PeerKilledWithUploadsInFlightRetriesAndNoJobCompletesWithoutItsObject) {
    peers::S3PeerOptions po;
    po.dir = (dir_ / "peer-data").string();
    fs::create_directories(po.dir);
    po.env = {{"S3PEER_STALL_PREFIX", "studios/"}}; // photo PUTs are read and never answered
    auto peer = std::make_unique<peers::S3Peer>(po);
    po.port = peer->port();
    auto o = options();
    o.settings.upload_retry = {300, 2'000, 60}; // outlasts a slow restart of the peer
    start_with(*peer, o);
    constexpr int kCount = 6;
    for (int i = 0; i < kCount; ++i) write(dir_ / "in" / ("p" + std::to_string(i) + ".jpg"), photo(40, 30, 60 + i));
    auto rx = m_->subscribe();
    m_->enqueue_folder_files(run_for(dir_ / "in"));
    // Every attempt has its PUT at the peer before the peer goes.
    ASSERT_TRUE(eventually([&] {
        auto forms = peer->request_forms();
        const auto seen = std::accumulate(forms.begin(), forms.end(), std::uint64_t{0},
                                          [](std::uint64_t n, const auto& f) { return n + f.second; });
        return seen >= kCount && m_->compute_queue_stats().upload.running == kCount;
    }));
    peer->kill();
    // The broken requests end in waits for the store, not in spent attempts.
    ASSERT_TRUE(eventually([&] { return waiting_attempts(*m_) == kCount; }, 60s));
    po.env.clear();
    peer = std::make_unique<peers::S3Peer>(po); // same port, same data, answering again
    ASSERT_TRUE(eventually([&] { return uploads_settled(); }, 120s));

    auto r2 = storage_for(*peer);
    std::size_t completed = 0;
    test_parts(*m_).store.uploads.jobs().for_each([&](const Text&, const UploadJob& j) {
        if (j.status == JobStatus::Deadlettered) {
            EXPECT_TRUE(j.last_error) << j.payload.file_path;
            return;
        }
        ASSERT_EQ(j.status, JobStatus::Completed) << j.payload.file_path;
        ++completed;
    });
    EXPECT_EQ(completed, static_cast<std::size_t>(kCount));
    auto stored = photos();
    EXPECT_EQ(stored.size(), completed);
    for (const auto& p : stored) {
        EXPECT_TRUE(r2->download(p.r2_key).ok()) << p.r2_key;
        ASSERT_TRUE(p.thumbnail_r2_key);
        EXPECT_TRUE(r2->download(*p.thumbnail_r2_key).ok()) << *p.thumbnail_r2_key;
    }
}

TEST_F(Uploads, SidecarKilledDuringFaceJobsTheyRetryOnceTheSupervisorHasItBack) {
    // The real sidecar under its supervisor, holding each processing call
    // unanswered while the hold file is there, so that the kill lands while
    // the calls are open however slow the machine.
    const fs::path hold = dir_ / "hold-face-calls";
    std::ofstream{hold}.put('\n');
    auto context = sidecar_context();
    context.launch.extra_env = {{"VELDANA_SIDECAR_FAULT_HOLD_WHILE", hold.string()},
                                {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"}};
    context.timings.backoff_start = 100ms;
    context.timings.max_failures = 0; // a killed sidecar is relaunched, not counted
    python_server::PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    ASSERT_TRUE(eventually([&] { return server.status().is_running(); }, 90s)) << server.status().state;

    auto o = options();
    o.settings.face_retry = {300, 2'000, 8};
    upload_face_photos(server, o);
    if (HasFatalFailure()) return;

    auto rx = m_->subscribe();
    m_->set_paused(JobKind::Face, false);
    // All three calls open at the sidecar, then it is killed.
    ASSERT_TRUE(eventually([&] {
        int open = 0;
        test_parts(*m_).store.running_jobs.for_each(
            [&](const Text&, const std::shared_ptr<RunningJob>& r) { open += r->calls_alive.load() > 0; });
        return open == 3;
    }));
    const auto pid = server.status().pid;
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // The relaunched sidecar answers at once.
    fs::remove(hold);

    std::set<std::string> failed_first;
    while (failed_first.size() < 3) {
        auto f = wait_event(
            rx, [](const ProgressEvent& e) { return is<progress::FaceFailed>(e); }, 60s);
        ASSERT_TRUE(f);
        const auto& ff = std::get<progress::FaceFailed>(*f);
        if (ff.attempts != 1) continue;
        EXPECT_TRUE(ff.will_retry);
        EXPECT_EQ(ff.error.rfind("python POST:", 0), 0u) << ff.error;
        failed_first.insert(ff.job_id);
    }
    ASSERT_TRUE(face_jobs_settled());
    EXPECT_EQ(m_->compute_queue_stats().face.completed, 3u);
    EXPECT_TRUE(server.status().is_running());
    for (const auto& p : photos()) EXPECT_EQ(p.is_processed, true) << p.file_path;
    m_->stop();
    EXPECT_TRUE(server.shutdown(10s));
}

// A sidecar its supervisor reports down for 10 s, with the default policy:
// the face jobs wait for it, spend no attempt, and all complete once it is back.
TEST_F(Uploads, SidecarDownFaceJobsWaitForItAndCompleteWithTheDefaultPolicy) {
    python_server::PythonServer server(sidecar_context(), std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    ASSERT_TRUE(eventually([&] { return server.status().is_running(); }, 90s)) << server.status().state;
    upload_face_photos(server, options()); // the default retry policies
    if (HasFatalFailure()) return;

    server.stop();
    ASSERT_TRUE(eventually([&] { return server.status().state == "stopped"; }, 30s)) << server.status().state;
    auto rx = m_->subscribe();
    // The outage: the parked jobs find the queue held, again and again, with no attempt.
    const std::uint64_t held_before = test_parts(*m_).queues.of(JobKind::Face).held_rounds();
    EXPECT_TRUE(m_->notices().waiting.empty()) << "a paused queue's jobs wait for the resume, not the sidecar";
    m_->set_paused(JobKind::Face, false);
    ASSERT_TRUE(
        eventually([&] { return test_parts(*m_).queues.of(JobKind::Face).held_rounds() >= held_before + 20; }, 60s));
    EXPECT_TRUE(m_->held(JobKind::Face));
    expect_face_jobs_untouched();
    const auto away = m_->notices();
    ASSERT_EQ(away.waiting.size(), 1u);
    EXPECT_EQ(away.waiting[0].cause, WaitCause::Sidecar);
    EXPECT_EQ(away.waiting[0].faces, 3u);
    EXPECT_GT(away.waiting[0].since, 0);
    ASSERT_TRUE(server.start_supervisor());
    expect_every_face_job_completed(rx);
    EXPECT_TRUE(m_->notices().waiting.empty());
    EXPECT_TRUE(server.shutdown(10s));
}

// A sidecar that exits at every start, far past the supervisor's streak, then
// starts: the face jobs wait for it without an attempt and all complete.
TEST_F(Uploads, SidecarExitingAtEveryStartThenHealthyEveryFaceJobCompletes) {
    const fs::path refuse = dir_ / "exit-at-start";
    std::ofstream{refuse}.put('\n');
    auto context = sidecar_context();
    context.launch.extra_env = {{"VELDANA_SIDECAR_FAULT_START_EXIT_WHILE", refuse.string()}};
    context.timings.backoff_start = 5ms;
    context.timings.backoff_cap = 10ms;
    context.timings.retry_cap = 20ms;
    python_server::PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    upload_face_photos(server, options()); // the default retry policies
    if (HasFatalFailure()) return;
    auto rx = m_->subscribe();
    m_->set_paused(JobKind::Face, false);
    // Well past the five exits after which the supervisor used to give up.
    auto streak = [&] {
        const auto e = server.status().last_error.value_or("");
        const auto n = e.find(" consecutive exits during start");
        return n == std::string::npos ? 0 : std::stoi(e.substr(0, n));
    };
    ASSERT_TRUE(eventually([&] { return streak() >= 12; }, 60s)) << server.status().to_json().dump();
    EXPECT_TRUE(server.supervisor_running());
    expect_face_jobs_untouched();
    fs::remove(refuse);
    expect_every_face_job_completed(rx);
    EXPECT_TRUE(server.shutdown(10s));
}

// An external sidecar that is not healthy yet: the face jobs wait for it
// without an attempt, as they do for the supervised one, and all complete.
TEST_F(Uploads, ExternalSidecarNotHealthyFaceJobsWaitForIt) {
    const fs::path hold = dir_ / "hold-external-start";
    std::ofstream{hold}.put('\n');
    test::SidecarProcess external({{"VELDANA_SIDECAR_FAULT_STARTUP_HOLD_WHILE", hold.string()}});
    ASSERT_TRUE(external.wait_output("listening"));
    auto context = sidecar_context();
    context.timings.health_poll = 20ms;
    python_server::PythonServer server(
        context, python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(external.port()), ""});
    upload_face_photos(server, options()); // the default retry policies
    if (HasFatalFailure()) return;
    auto rx = m_->subscribe();
    m_->set_paused(JobKind::Face, false);
    // The probe has seen it refuse more than once, and the jobs have not moved.
    auto refusals = [&] {
        const std::string out = external.output();
        std::size_t n = 0;
        for (auto at = out.find("\"GET /health\" 503"); at != std::string::npos;
             at = out.find("\"GET /health\" 503", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return refusals() >= 3; }, 30s)) << external.output();
    EXPECT_TRUE(server.watch().reports_down());
    expect_face_jobs_untouched();
    fs::remove(hold);
    expect_every_face_job_completed(rx);
}

// Face jobs that ran out of attempts because the sidecar went away are queued
// again once it is back. The relaunch is held until they have all given up.
TEST_F(Uploads, FaceJobsDeadLetteredWhileTheSidecarWasAwayAreQueuedAgainWhenItIsBack) {
    const fs::path hold = dir_ / "hold-face-calls";
    const fs::path hold_start = dir_ / "hold-start";
    std::ofstream{hold}.put('\n');
    auto context = sidecar_context();
    context.launch.extra_env = {{"VELDANA_SIDECAR_FAULT_HOLD_WHILE", hold.string()},
                                {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"},
                                {"VELDANA_SIDECAR_FAULT_STARTUP_HOLD_WHILE", hold_start.string()}};
    context.timings.backoff_start = 10ms;
    python_server::PythonServer server(context, std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    ASSERT_TRUE(eventually([&] { return server.status().is_running(); }, 90s)) << server.status().state;
    auto o = options();
    o.settings.face_retry = {300, 2'000, 1}; // one attempt each
    upload_face_photos(server, o);
    if (HasFatalFailure()) return;
    auto recovery = FaceRecovery::start(db_, m_, test_parts(*m_).context.deps.sidecar);

    m_->set_paused(JobKind::Face, false);
    ASSERT_TRUE(eventually([&] {
        int open = 0;
        test_parts(*m_).store.running_jobs.for_each(
            [&](const Text&, const std::shared_ptr<RunningJob>& r) { open += r->calls_alive.load() > 0; });
        return open == 3;
    }));
    std::ofstream{hold_start}.put('\n');
    const auto pid = server.status().pid;
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    fs::remove(hold);
    ASSERT_TRUE(eventually([&] { return m_->compute_queue_stats().face.deadlettered == 3; }, 60s));
    test_parts(*m_).store.faces.jobs().for_each([](const Text&, const FaceJob& j) {
        EXPECT_TRUE(j.last_error && sidecar_was_away(*j.last_error)) << j.last_error.value_or("");
    });
    fs::remove(hold_start);
    ASSERT_TRUE(eventually(
        [&] {
            auto s = m_->compute_queue_stats();
            return s.face.completed == 3 && s.face.deadlettered == 0;
        },
        120s))
        << to_json(m_->compute_queue_stats()).dump();
    for (const auto& p : photos()) EXPECT_EQ(p.is_processed, true) << p.file_path;
    recovery->stop();
    m_->stop();
    EXPECT_TRUE(server.shutdown(10s));
}

// A vector snapshot torn on the disk: the photos whose vectors it lost are
// marked unprocessed, queued and processed again once the sidecar is back.
TEST_F(Uploads, PhotosWhoseVectorsATornSnapshotLostAreProcessedAgain) {
    python_server::PythonServer server(sidecar_context(), std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    upload_face_photos(server, options());
    if (HasFatalFailure()) return;
    m_->set_paused(JobKind::Face, false);
    ASSERT_TRUE(face_jobs_settled());
    ASSERT_EQ(m_->compute_queue_stats().face.completed, 3u);
    const auto sidecar = test_parts(*m_).context.deps.sidecar;
    auto points = [&] {
        auto status = sidecar->qdrant_status();
        return status ? python_server::SidecarClient::read_status(*status).value().points_count : 0u;
    };
    ASSERT_EQ(points(), 2u); // one face in each of two photos, none in the fruit

    // A start folds the journal into a snapshot; stopped again, its last point is cut through.
    const auto snapshot = dir_ / "face-data" / "vectors" / "snapshot.bin";
    for (int folds = 0; folds < 2; ++folds) {
        server.stop();
        ASSERT_TRUE(eventually([&] { return server.status().state == "stopped"; }, 30s));
        if (folds == 1) break;
        ASSERT_TRUE(server.start_supervisor());
        ASSERT_TRUE(eventually([&] { return server.status().is_running(); }, 90s));
    }
    fs::resize_file(snapshot, fs::file_size(snapshot) - 1000);

    auto recovery = FaceRecovery::start(db_, m_, sidecar);
    ASSERT_TRUE(server.start_supervisor());
    ASSERT_TRUE(eventually(
        [&] {
            auto s = m_->compute_queue_stats().face;
            return s.completed == 4 && s.pending == 0 && s.running == 0 && points() == 2u;
        },
        120s))
        << to_json(m_->compute_queue_stats()).dump() << " points " << points();
    for (const auto& p : photos()) EXPECT_EQ(p.is_processed, true) << p.file_path;
    // Acknowledged: the next return finds nothing lost.
    auto lost = sidecar->lost_photos();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->json().value()["photos"].size(), 0u) << lost->body;
    recovery->stop();
    m_->stop();
    EXPECT_TRUE(server.shutdown(10s));
}

// A photo whose file is too large for the sidecar's body limit goes to it as
// the copy detection needs; its faces come back in the photo's own pixels. The
// limit is lowered here, so that a small file stands for a 50 MB one.
TEST_F(Uploads, APhotoPastTheSidecarsLimitIsSentScaledAndItsBoxesScaledBack) {
    python_server::PythonServer server(sidecar_context(), std::nullopt);
    ASSERT_TRUE(server.start_supervisor());
    ASSERT_TRUE(eventually([&] { return server.status().is_running(); }, 90s)) << server.status().state;
    auto o = options();
    o.settings.max_image_sent = 100'000;
    start(deps_with(server), o);
    // One face at 4 times the fixture's size: 2048 pixels a side, sent at 1280.
    std::ifstream in(test::face_fixture("grace_hopper_512x512.jpg"), std::ios::binary);
    const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto face = storage::image::decode(jpeg);
    ASSERT_TRUE(face.ok());
    constexpr std::uint32_t kSide = 2048;
    const auto big = fixtures::jpeg(fixtures::rgb_image(kSide, kSide, [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = (std::size_t(y * 512 / kSide) * 512 + x * 512 / kSide) * face->pixel_size();
        return fixtures::Rgb{face->data[at], face->data[at + 1], face->data[at + 2]};
    }));
    ASSERT_GT(big.size(), 100'000u);
    // The same photo as a camera turned it: its pixels stored a quarter turn
    // back, orientation 6 to show them upright. Its copy is sent upright too.
    const auto upright = storage::image::decode(big);
    ASSERT_TRUE(upright.ok());
    auto sideways = storage::image::encode_jpeg(storage::image::apply_orientation(*upright, 8), 92, 0);
    ASSERT_TRUE(sideways.ok());
    const std::string turned =
        test::with_orientation(std::string(reinterpret_cast<const char*>(sideways->data()), sideways->size()), 6);
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"big", big}, {"turned", std::vector<std::uint8_t>(turned.begin(), turned.end())}};
    std::uint64_t done = 0;
    for (const auto& [folder, bytes] : cases) {
        SCOPED_TRACE(folder);
        write(dir_ / folder / "portrait.jpg", bytes);
        m_->enqueue_folder_files(run_for(dir_ / folder));
        ++done;
        ASSERT_TRUE(eventually(
            [&] {
                auto s = m_->compute_queue_stats();
                return s.face.completed + s.face.deadlettered + s.face.failed >= done;
            },
            120s));
        ASSERT_EQ(m_->compute_queue_stats().face.completed, done);
    }
    for (const auto& p : photos()) {
        SCOPED_TRACE(p.file_path);
        EXPECT_EQ(p.face_count, 1);
        ASSERT_EQ(p.faces.size(), 1u);
        // The fixture's face is about its middle third: in the photo's pixels its
        // right edge is past 1100, where at the 1280 sent it would be near 850.
        const auto& box = p.faces[0].bounding_box;
        EXPECT_GT(box.x + box.width, 1100.0) << box.x << "+" << box.width;
        EXPECT_LT(box.x + box.width, float(kSide));
        EXPECT_LT(box.x, 1100.0);
        // Upright, the face is taller than wide.
        EXPECT_GT(box.height, box.width * 0.9f);
    }
    m_->stop();
    EXPECT_TRUE(server.shutdown(10s));
}

} // namespace
} // namespace veldana::background
