// The folder upload against its floors: camera-like 24-megapixel JPEGs queued
// by the folder walk and uploaded to the null S3 endpoint with hashing,
// thumbnails and photo records, beside the standard tools doing the same work
// on the same files at the same concurrency in the same run:
// - stored as they are: 10 parallel `curl -T` PUTs (the raw ceiling), and
//   `sha256sum` with `djpeg -scale 1/8` (the hash and the thumbnail's decode);
// - recompressed at quality 25: `djpeg | cjpeg -quality 25`.
// Prints seconds, photos per second, the ratios and the peak resident memory of
// each run, and the processor time per photo of each (the ratio that holds
// however busy the machine is: two processes a photo get twice the share of
// a loaded machine that one thread does). CI runs the recompressed case, in a
// process of its own (background_bench_recompressed), on 20 photos; with
// VELDANA_UPLOAD_BENCH_FULL=1 it takes all 50; VELDANA_UPLOAD_BENCH_PORTRAIT=N
// turns every N-th photo of it a quarter (EXIF orientation 6), which
// `djpeg | cjpeg` does not do.
#include "services/background/fixture.hpp"
#include "services/background/peer_fixture.hpp"

#include "background/folder_upload.hpp"
#include "db/collections.hpp"
#include "peers/upload_bench.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace veldana::background {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kFiles = 50;
constexpr int kCiRecompressed = 20;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Figures {
    double secs = 0, cpu = 0;
    double rss_before = 0, rss_peak = 0;
    std::size_t concurrency = 0, photos = 0, thumbnails = 0;
};

class UploadBenchmark : public test::ManagerFixture {
protected:
    static void SetUpTestSuite() { folder_ = new fs::path(test::scratch_path("veldana-upload-bench")); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*folder_, ec);
        delete files_;
        delete folder_;
        files_ = nullptr;
        folder_ = nullptr;
    }

    // The suite's first `count` camera files, written when a case first needs them.
    static const std::vector<fs::path>& camera_files(int count) {
        if (!files_ || files_->size() < static_cast<std::size_t>(count)) {
            delete files_;
            files_ = new std::vector<fs::path>(peers::write_camera_jpegs(*folder_ / "shoot", count));
        }
        return *files_;
    }

    // The files of `count` through enqueue_folder_files at the default
    // concurrency, until every one is stored or dead-lettered.
    // Every `portrait_every`-th photo (none for 0) carries EXIF orientation 6, as a
    // camera held upright writes it.
    Figures upload(const peers::S3Peer& peer, int count, std::optional<std::uint8_t> quality, int portrait_every = 0) {
        const fs::path shoot = dir_ / "run";
        fs::create_directories(shoot);
        for (int i = 0; i < count; ++i) {
            const fs::path to = shoot / (*files_)[i].filename();
            if (portrait_every > 0 && i % portrait_every == 0) {
                write_portrait((*files_)[i], to);
                continue;
            }
            // Hard links: the suite's files, without copying them.
            std::error_code ec;
            fs::create_hard_link((*files_)[i], to, ec);
            if (ec) fs::copy_file((*files_)[i], to);
        }
        const auto event = bson::ObjectId::from_hex("0123456789abcdef01234567");
        const auto user = bson::ObjectId::from_hex("aaaaaaaaaaaaaaaaaaaaaaaa");
        EXPECT_TRUE(db_->collection("events").insert_one(bson::Document{{"_id", *event}, {"user_id", *user}}).ok());
        ManagerDeps deps;
        deps.storage = test::storage_for(peer);
        auto opts = options();
        opts.attempt_threads = kMaxConcurrency; // the queue's own limit, not the fixture's
        start(std::move(deps), opts);
        m_->set_paused(JobKind::Face, true); // the face jobs the uploads queue wait
        Figures r;
        EXPECT_TRUE(peers::reset_peak_rss());
        r.rss_before = peers::peak_rss_mb();

        FolderRun run;
        run.event_id = event->to_hex();
        run.user_id = user->to_hex();
        run.folder_path = shoot.string();
        run.batch_id = new_job_id();
        run.compression_quality = quality;
        const double cpu_at = peers::cpu_seconds();
        const auto start_at = std::chrono::steady_clock::now();
        auto counts = m_->enqueue_folder_files(run);
        EXPECT_EQ(counts.enqueued, static_cast<std::uint32_t>(count));
        EXPECT_TRUE(test::eventually(
            [&] {
                auto s = m_->compute_queue_stats().upload;
                return s.completed + s.deadlettered == static_cast<std::size_t>(count);
            },
            300s));
        r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_at).count();
        r.cpu = peers::cpu_seconds() - cpu_at;
        r.rss_peak = peers::peak_rss_mb();
        r.concurrency = m_->compute_queue_stats().upload_concurrency;

        auto cursor = db::photos_collection(*db_).find(bson::Document{});
        EXPECT_TRUE(cursor.ok());
        auto photos = cursor->to_vector();
        EXPECT_TRUE(photos.ok());
        r.photos = photos->size();
        for (const auto& p : *photos) r.thumbnails += p.thumbnail_r2_key.has_value();
        return r;
    }

    // The file with an APP1 Exif block after its start marker whose IFD0 holds
    // orientation 6 alone.
    static void write_portrait(const fs::path& from, const fs::path& to) {
        std::ifstream in(from, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static constexpr unsigned char kExif[] = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0,    0, 'I', 'I',
                                                  '*',  0,    8, 0,  0,   0,   1,   0,   0x12, 1, 3,   0,
                                                  1,    0,    0, 0,  6,   0,   0,   0,   0,    0, 0,   0};
        bytes.insert(bytes.begin() + 2, std::begin(kExif), std::end(kExif));
        std::ofstream out(to, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // Memory follows the uploads running at once, not the folder: each holds
    // its file and what is made of it (a recompressed copy, a thumbnail), never
    // the decoded image.
    static void expect_bounded(const Figures& r, int count) {
        std::uint64_t largest = 0;
        for (int i = 0; i < count; ++i) largest = std::max<std::uint64_t>(largest, fs::file_size((*files_)[i]));
        EXPECT_LT(r.rss_peak - r.rss_before, 2.0 * static_cast<double>(r.concurrency * largest) / 1'048'576.0);
    }

    static fs::path* folder_;
    static std::vector<fs::path>* files_;
};

fs::path* UploadBenchmark::folder_ = nullptr;
std::vector<fs::path>* UploadBenchmark::files_ = nullptr;

TEST_F(UploadBenchmark, FiftyCameraJpegsAgainstTenParallelCurls) {
    const auto& files = camera_files(kFiles);
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
    const double mb = static_cast<double>(peers::total_size(files)) / 1e6;

    peers::S3PeerOptions po;
    po.discard = true;
    po.workers = 4;
    peers::S3Peer peer(po);
    std::size_t curl_failed = 0, tools_failed = 0;
    const double curl_secs = peers::curl_put_all(peer, files, 10, "curl/", &curl_failed);
    ASSERT_EQ(curl_failed, 0u);
    const double tools_cpu_at = peers::children_cpu_seconds();
    const double tools_secs = peers::shell_all(
        files, 10,
        [](const fs::path& f) {
            return "sha256sum " + quoted(f) + " >/dev/null && djpeg -scale 1/8 " + quoted(f) + " >/dev/null";
        },
        &tools_failed);
    ASSERT_EQ(tools_failed, 0u);
    const double tools_cpu = peers::children_cpu_seconds() - tools_cpu_at;

    const Figures r = upload(peer, kFiles, std::nullopt);
    std::printf("%d files, %.1f MB, upload concurrency %zu, stored as they are\n", kFiles, mb, r.concurrency);
    std::printf("curl -T x10:                   %.2f s, %.1f MB/s (raw ceiling)\n", curl_secs, mb / curl_secs);
    std::printf("sha256sum; djpeg -scale 1/8 x10: %.2f s, %.1f photos/s (hash and thumbnail decode)\n", tools_secs,
                kFiles / tools_secs);
    std::printf(
        "enqueue_folder_files:          %.2f s, %.1f MB/s, %.1f photos/s with hashing, thumbnails and records\n",
        r.secs, mb / r.secs, kFiles / r.secs);
    std::printf("processor time per photo: tools %.3f s, upload %.3f s (with the sends)\n", tools_cpu / kFiles,
                r.cpu / kFiles);
    std::printf("ratio upload/curl: %.2f; upload/tools: %.2f; thumbnails %.1f/s; peak resident memory %.0f MB "
                "(%.0f MB before)\n",
                curl_secs / r.secs, tools_secs / r.secs, static_cast<double>(r.thumbnails) / r.secs, r.rss_peak,
                r.rss_before);
    EXPECT_EQ(m_->compute_queue_stats().upload.completed, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(r.photos, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(r.thumbnails, static_cast<std::size_t>(kFiles));
    expect_bounded(r, kFiles);
    EXPECT_LT(r.rss_peak - r.rss_before, mb / 2);
}

// At the default quality every photo is decoded and encoded again; the floor is
// the same decode and encode by the standard tools, which stream rows.
TEST_F(UploadBenchmark, RecompressedAtQuality25AgainstDjpegCjpeg) {
    const char* full = std::getenv("VELDANA_UPLOAD_BENCH_FULL");
    const int count = full && std::string_view(full) == "1" ? kFiles : kCiRecompressed;
    ASSERT_GE(camera_files(count).size(), static_cast<std::size_t>(count));
    const std::vector<fs::path> files(files_->begin(), files_->begin() + count);
    const double mb = static_cast<double>(peers::total_size(files)) / 1e6;

    peers::S3PeerOptions po;
    po.discard = true;
    po.workers = 4;
    peers::S3Peer peer(po);
    std::size_t tools_failed = 0;
    const std::size_t concurrency = QueueSettings{}.upload_concurrency;
    const double tools_cpu_at = peers::children_cpu_seconds();
    const double tools_secs = peers::shell_all(
        files, static_cast<int>(concurrency),
        [](const fs::path& f) { return "djpeg " + quoted(f) + " | cjpeg -quality 25 >/dev/null"; }, &tools_failed);
    ASSERT_EQ(tools_failed, 0u);
    const double tools_cpu = peers::children_cpu_seconds() - tools_cpu_at;

    const char* portrait = std::getenv("VELDANA_UPLOAD_BENCH_PORTRAIT");
    const int portrait_every = portrait ? std::atoi(portrait) : 0;
    const Figures r = upload(peer, count, 25, portrait_every);
    ASSERT_EQ(r.concurrency, concurrency);
    std::printf("%d files, %.1f MB, upload concurrency %zu, recompressed at quality 25\n", count, mb, r.concurrency);
    if (portrait_every > 0) std::printf("every %d. photo turned a quarter (EXIF orientation 6)\n", portrait_every);
    std::printf("djpeg | cjpeg -quality 25 x%zu: %.2f s, %.1f photos/s (floor)\n", concurrency, tools_secs,
                count / tools_secs);
    std::printf("enqueue_folder_files:          %.2f s, %.1f photos/s with hashing, thumbnails and records\n", r.secs,
                count / r.secs);
    std::printf("processor time per photo: tools %.3f s, upload %.3f s\n", tools_cpu / count, r.cpu / count);
    std::printf("ratio upload/floor: %.2f in time (goal >= 0.9), %.2f in processor time; peak resident memory %.0f MB "
                "(%.0f MB before; goal <= 300)\n",
                tools_secs / r.secs, tools_cpu / r.cpu, r.rss_peak, r.rss_before);
    EXPECT_EQ(r.photos, static_cast<std::size_t>(count));
    EXPECT_EQ(r.thumbnails, static_cast<std::size_t>(count));
    // A quarter turn holds the upright image while it is encoded.
    if (portrait_every == 0) expect_bounded(r, count);
}

} // namespace
} // namespace veldana::background
