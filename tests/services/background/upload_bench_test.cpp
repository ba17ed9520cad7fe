// The folder upload against its raw ceiling: 50 camera-like 24-megapixel JPEGs
// queued by the folder walk and uploaded to the null S3 endpoint with hashing,
// thumbnails and photo records, against the same files sent by 10 parallel
// `curl -T` PUTs to the same endpoint in the same run. Prints MB/s of both,
// their ratio, thumbnails per second and the peak resident memory.
#include "services/background/fixture.hpp"
#include "services/background/peer_fixture.hpp"

#include "background/folder_upload.hpp"
#include "db/collections.hpp"
#include "peers/upload_bench.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace veldana::background {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 50;

class UploadBenchmark : public test::ManagerFixture {};

TEST_F(UploadBenchmark, FiftyCameraJpegsAgainstTenParallelCurls) {
    const auto files = peers::write_camera_jpegs(dir_ / "shoot", kFiles);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
    const double mb = static_cast<double>(peers::total_size(files)) / 1e6;

    peers::S3PeerOptions po;
    po.discard = true;
    po.workers = 4;
    peers::S3Peer peer(po);
    std::size_t curl_failed = 0;
    const double curl_secs = peers::curl_put_all(peer, files, 10, "curl/", &curl_failed);
    ASSERT_EQ(curl_failed, 0u);

    const auto event = bson::ObjectId::from_hex("0123456789abcdef01234567");
    const auto user = bson::ObjectId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaa");
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", *event}, {"user_id", *user}}).ok());
    ManagerDeps deps;
    deps.storage = test::storage_for(peer);
    start(std::move(deps));
    m_->set_paused(JobKind::Face, true); // the face jobs the uploads queue wait
    const double rss_before = peers::peak_rss_mb();

    FolderRun run;
    run.event_id = event->to_hex();
    run.user_id = user->to_hex();
    run.folder_path = (dir_ / "shoot").string();
    run.batch_id = new_job_id();
    const auto start_at = std::chrono::steady_clock::now();
    auto counts = m_->enqueue_folder_files(run);
    ASSERT_EQ(counts.enqueued, static_cast<std::uint32_t>(kFiles));
    ASSERT_TRUE(test::eventually(
        [&] {
            auto s = m_->compute_queue_stats().upload;
            return s.completed + s.deadlettered == kFiles;
        },
        120s));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
    const double rss_peak = peers::peak_rss_mb();

    auto cursor = db::photos_collection(*db_).find(bson::Document{});
    ASSERT_TRUE(cursor.ok());
    auto photos = cursor->to_vector();
    ASSERT_TRUE(photos.ok());
    std::size_t thumbnails = 0;
    for (const auto& p : *photos) thumbnails += p.thumbnail_r2_key.has_value();
    const auto stats = m_->compute_queue_stats();

    std::printf("%d files, %.1f MB, upload concurrency %zu\n", kFiles, mb, stats.upload_concurrency);
    std::printf("curl -T x10:          %.2f s, %.1f MB/s (raw ceiling)\n", curl_secs, mb / curl_secs);
    std::printf("enqueue_folder_files: %.2f s, %.1f MB/s with hashing, thumbnails and records\n", secs, mb / secs);
    std::printf("ratio upload/curl: %.2f; thumbnails %.1f/s; peak resident memory %.0f MB (%.0f MB before)\n",
                curl_secs / secs, static_cast<double>(thumbnails) / secs, rss_peak, rss_before);
    EXPECT_EQ(stats.upload.completed, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(photos->size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(thumbnails, static_cast<std::size_t>(kFiles));
    // Memory follows the uploads running at once, not the folder: each holds
    // about two copies of its file at most.
    std::uint64_t largest = 0;
    for (const auto& f : files) largest = std::max<std::uint64_t>(largest, fs::file_size(f));
    EXPECT_LT(rss_peak - rss_before, 2.0 * static_cast<double>(stats.upload_concurrency * largest) / 1'048'576.0);
    EXPECT_LT(rss_peak - rss_before, mb / 2);
}

} // namespace
} // namespace veldana::background
