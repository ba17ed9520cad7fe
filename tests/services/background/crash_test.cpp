// Crash safety with real processes: the program on the browser bridge with an
// embedded store on disk and the S3 peer, a folder of small JPEGs uploaded
// through the folder command, the program killed with SIGKILL while the
// upload runs (or right after the folder was accepted) and started again. At
// the end every file is stored once, with one photo record and its thumbnail.
#include "services/background/bridge_program.hpp"
#include "services/background/fixture.hpp"
#include "services/background/peer_fixture.hpp"

#include "db/collections.hpp"
#include "peers/s3_peer.hpp"
#include "peers/sidecar_process.hpp"
#include "support/build_paths.hpp"
#include "support/consistency.hpp"
#include "support/files.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <random>
#include <set>

namespace veldana::background {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kFiles = 1000;

// Once the queue is idle with every file stored: one object, one thumbnail and
// one record per file, each content once.
void expect_every_file_stored_once(App& app, const fs::path& dir, const fs::path& bucket_dir,
                                   const std::set<std::string>& hashes, const std::vector<std::size_t>& at_kill) {
    const std::size_t files = hashes.size();
    const auto photos_stored = [&] { return objects_under(bucket_dir, "/photos/"); };
    // Every file must end up stored: waiting for that alone would also wait out a replay
    // that has not read the files yet.
    ASSERT_TRUE(test::eventually(
        [&] {
            if (photos_stored() < files) return false;
            const Json s = app.call("queue_status");
            return s["upload"]["pending"] == 0 && s["upload"]["running"] == 0 && s["upload"]["failed"] == 0;
        },
        180s))
        << "stored " << photos_stored() << " of " << files;
    const Json status = app.call("queue_status");
    EXPECT_EQ(status["upload"]["deadlettered"], 0) << status.dump();
    EXPECT_EQ(app.stop(), 0);

    const std::size_t photo_objects = photos_stored(), thumb_objects = objects_under(bucket_dir, "/thumbs/");
    auto conn = db::DatabaseConnection::connect("embedded:" + (dir / "db").string(), "crash", dir);
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    auto cursor = db::photos_collection(conn->database()).find(bson::Document{});
    ASSERT_TRUE(cursor.ok());
    auto records = cursor->to_vector();
    ASSERT_TRUE(records.ok());
    std::set<std::string> recorded, keys;
    std::size_t missing_objects = 0, missing_thumbs = 0;
    for (const auto& p : *records) {
        recorded.insert(p.hash);
        keys.insert(p.r2_key);
        if (!fs::exists(bucket_dir / (p.r2_key + "._S3rver_object"))) ++missing_objects;
        if (!p.thumbnail_r2_key || !fs::exists(bucket_dir / (*p.thumbnail_r2_key + "._S3rver_object")))
            ++missing_thumbs;
    }
    std::string kills;
    for (auto k : at_kill) kills += (kills.empty() ? "" : ", ") + std::to_string(k);
    std::printf("crash safety: killed at %s stored photos; at the end %zu files, %zu photo objects, "
                "%zu thumbnails, %zu records (%zu distinct contents, %zu distinct keys)\n",
                kills.c_str(), files, photo_objects, thumb_objects, records->size(), recorded.size(), keys.size());
    EXPECT_EQ(records->size(), files);
    EXPECT_EQ(recorded, hashes);
    EXPECT_EQ(keys.size(), files);
    EXPECT_EQ(photo_objects, files);
    EXPECT_EQ(thumb_objects, files);
    EXPECT_EQ(missing_objects, 0u);
    EXPECT_EQ(missing_thumbs, 0u);
}

TEST(CrashSafety, ThreeKillsDuringAFolderUploadLoseAndDuplicateNothing) {
    const fs::path dir = test::test_scratch_dir("veldana-crash");
    const peers::S3PeerOptions po = peer_in(dir);
    peers::S3Peer peer(po);
    const fs::path bucket_dir = fs::path(po.dir) / po.bucket;
    const fs::path root = dir / "shoot";
    const auto hashes = write_shoot(root, kFiles);
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kFiles)) << "the generator must give distinct files";
    const auto photos_stored = [&] { return objects_under(bucket_dir, "/photos/"); };

    int run = 0;
    auto app = std::make_unique<App>(dir, peer, run++);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    const std::string event_id = app->call("create_event", {{"name", "Crash Party"}, {"date", "2026-12-16"}})["id"];
    app->call("enqueue_folder_upload", {{"eventId", event_id}, {"folderPath", root.string()}});

    // Each kill lands while the upload runs: once the peer holds k photos and
    // before it holds them all. What the folder command accepted is on the disk
    // from its answer on, so no kill waits for a snapshot.
    std::vector<std::size_t> at_kill;
    for (std::size_t k : {100u, 400u, 700u}) {
        // Some photos of the new run at least, whatever the last one reached.
        if (!at_kill.empty()) k = std::max(k, at_kill.back() + 50);
        ASSERT_TRUE(test::eventually([&] { return photos_stored() >= k; }, 120s)) << "stored " << photos_stored();
        app->kill();
        at_kill.push_back(photos_stored());
        ASSERT_LT(at_kill.back(), static_cast<std::size_t>(kFiles)) << "the kill came after the upload";
        app = std::make_unique<App>(dir, peer, run++);
        app->call("login", {{"username", kUser}, {"password", kPassword}});
        app->call("pause_queue", {{"kind", "face"}});
    }
    expect_every_file_stored_once(*app, dir, bucket_dir, hashes, at_kill);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(CrashSafety, KilledRightAfterAFolderIsAcceptedStoresEveryFileOnce) {
    const fs::path dir = test::test_scratch_dir("veldana-crash");
    const peers::S3PeerOptions po = peer_in(dir);
    peers::S3Peer peer(po);
    const fs::path root = dir / "shoot";
    const auto hashes = write_shoot(root, 300);
    ASSERT_EQ(hashes.size(), 300u);

    auto app = std::make_unique<App>(dir, peer, 0);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    const std::string event_id = app->call("create_event", {{"name", "Crash Party"}, {"date", "2026-12-16"}})["id"];
    app->call("enqueue_folder_upload", {{"eventId", event_id}, {"folderPath", root.string()}});
    // Before the fix the jobs lived in memory until the next 2-second snapshot,
    // and the walk itself nowhere.
    app->kill();
    app = std::make_unique<App>(dir, peer, 1);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    app->call("pause_queue", {{"kind", "face"}});
    expect_every_file_stored_once(*app, dir, fs::path(po.dir) / po.bucket, hashes, {0});
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Mixed work killed at 20 moments drawn from a seeded generator: folder uploads,
// uploads of the same files again (queued and direct), removals of photos,
// event deletions and covers, with the sidecar (which outlives the kills) storing the faces. Once
// the last run is idle, records, objects and vectors agree exactly.
// A photo of 10 MiB and more (a small JPEG with padding past its end marker:
// it decodes as the small one), so that it goes up in parts.
std::vector<std::uint8_t> photo_in_parts(int seed) {
    auto bytes = fixtures::jpeg(fixtures::rgb_image(48, 32, [seed](std::uint32_t x, std::uint32_t y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 3 + seed), static_cast<std::uint8_t>(y * 11), 99};
    }));
    bytes.resize(bytes.size() + 11 * 1024 * 1024, static_cast<std::uint8_t>(seed));
    return bytes;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An upload cut short by a cancel, a kill or its event's deletion leaves no
// unfinished upload in the store: nothing stays billed for its parts. The
// peer serves each upload's first part and holds the rest, so that every cut
// meets an upload with part bytes stored and parts still to go.
TEST(CrashSafety, AnUploadCutShortLeavesNoUnfinishedUploadInTheStore) {
    const fs::path dir = test::test_scratch_dir("veldana-crash-multipart");
    const peers::S3PeerOptions po = peer_in(dir);
    peers::S3Peer peer(po);
    int run = 0;
    auto app = std::make_unique<App>(dir, peer, run++);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    const std::string event = app->call("create_event", {{"name", "Parts"}, {"date", "2026-12-18"}})["id"];
    const auto cut_mid_upload = [&](const fs::path& folder, int seed) {
        write_file(folder / ("IMG_" + std::to_string(seed) + ".jpg"), photo_in_parts(seed));
        peer.hold_parts("studios/", 1);
        app->call("enqueue_folder_upload", {{"eventId", event}, {"folderPath", folder.string()}});
        ASSERT_TRUE(test::eventually([&] { return peer.held() >= 1 && peer.open_upload_bytes() > 0; }, 60s));
        EXPECT_EQ(peer.open_uploads().size(), 1u);
    };
    const auto nothing_left_open = [&] {
        return test::eventually([&] { return peer.open_uploads().empty() && peer.open_upload_bytes() == 0; }, 60s);
    };

    // Cancelled: the attempt hands its upload to the clean-up, which aborts it.
    cut_mid_upload(dir / "cancel", 1);
    for (const auto& job : app->call("get_queue_jobs"))
        if (job["kind"] == "upload" && job["status"] == "running") app->call("cancel_job", {{"jobId", job["job_id"]}});
    EXPECT_TRUE(nothing_left_open()) << peer.open_uploads().size() << " open, " << peer.open_upload_bytes() << " bytes";
    peer.release();

    // Killed: the next start aborts what the killed run had open, and the photo
    // goes up again whole. A logo uploaded and not yet saved (the page's two
    // calls cut between) is no one's after that start either.
    cut_mid_upload(dir / "kill", 2);
    const auto logo = fixtures::encode_as(
        ".png", fixtures::rgb_image(8, 6, [](auto x, auto y) {
            return fixtures::Rgb{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 40), 90};
        }));
    ASSERT_TRUE(app->call("upload_studio_logo", {{"imageBytes", logo}, {"filename", "logo.png"}}).is_string());
    const fs::path bucket_dir = fs::path(po.dir) / po.bucket;
    EXPECT_EQ(objects_under(bucket_dir / "branding", ""), 1u);
    app->kill();
    peer.release();
    app = std::make_unique<App>(dir, peer, run++);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    ASSERT_TRUE(test::eventually(
        [&] {
            const Json s = app->call("queue_status");
            return s["upload"]["pending"] == 0 && s["upload"]["running"] == 0 && s["upload"]["completed"] == 1;
        },
        120s))
        << app->call("queue_status").dump();
    EXPECT_TRUE(nothing_left_open()) << peer.open_uploads().size() << " open, " << peer.open_upload_bytes() << " bytes";
    EXPECT_TRUE(test::eventually([&] { return objects_under(bucket_dir / "branding", "") == 0; }, 60s))
        << "the unsaved logo outlived the start";

    // Deleted mid-upload: the deletion aborts its event's open uploads.
    cut_mid_upload(dir / "delete", 3);
    app->call("delete_event", {{"eventId", event}});
    EXPECT_TRUE(nothing_left_open()) << peer.open_uploads().size() << " open, " << peer.open_upload_bytes() << " bytes";
    peer.release();
    EXPECT_EQ(app->stop(), 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(CrashSafety, TwentyKillsDuringMixedWorkLeaveRecordsObjectsAndVectorsAgreeing) {
    const fs::path dir = test::test_scratch_dir("veldana-crash-mixed");
    const peers::S3PeerOptions po = peer_in(dir);
    peers::S3Peer peer(po);
    const fs::path bucket_dir = fs::path(po.dir) / po.bucket;
    test::SidecarProcess sidecar({}, dir / "sidecar");
    ASSERT_TRUE(sidecar.wait_healthy()) << sidecar.output();
    const std::string sidecar_url = "http://127.0.0.1:" + std::to_string(sidecar.port());

    // Two small folders; one photo with a face, so that vectors are stored.
    std::vector<fs::path> folders{dir / "a", dir / "b"};
    for (int i = 0; i < 10; ++i) {
        auto img = fixtures::rgb_image(48, 32, [i](std::uint32_t x, std::uint32_t y) {
            return fixtures::Rgb{static_cast<std::uint8_t>(x * 5 + i * 19), static_cast<std::uint8_t>(y * 7 + i),
                                 static_cast<std::uint8_t>((x ^ y) + i * 3)};
        });
        const fs::path p = folders[i % 2] / ("IMG_" + std::to_string(i) + ".jpg");
        fs::create_directories(p.parent_path());
        const auto bytes = fixtures::jpeg(img);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::copy_file(test::face_fixture("grace_hopper_512x512.jpg"), folders[0] / "grace.jpg");
    // One that goes up in parts, so that kills also cut multipart uploads short.
    write_file(folders[1] / "IMG_big.jpg", photo_in_parts(5));
    const auto logo = fixtures::encode_as(
        ".png", fixtures::rgb_image(8, 6, [](auto x, auto y) {
            return fixtures::Rgb{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 40), 90};
        }));
    const auto cover = fixtures::jpeg(fixtures::rgb_image(24, 16, [](auto x, auto y) {
        return fixtures::Rgb{static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 9), 40};
    }));
    const std::string cover_url = test::data_url("data:image/jpeg;base64", cover);

    std::mt19937 rng(20261217);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int run = 0;
    auto app = std::make_unique<App>(dir, peer, run++, sidecar_url);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    // An event the mix never touches, its one faceless photo stored before the first kill: whatever the kills
    // leave, the check below weighs at least one record against its objects.
    const fs::path kept_folder = dir / "kept";
    fs::create_directories(kept_folder);
    write_file(kept_folder / "IMG_kept.jpg", fixtures::jpeg(fixtures::rgb_image(40, 30, [](auto x, auto y) {
                   return fixtures::Rgb{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8), 120};
               })));
    const std::string kept = app->call("create_event", {{"name", "Kept"}, {"date", "2026-12-17"}})["id"];
    app->call("enqueue_folder_upload", {{"eventId", kept}, {"folderPath", kept_folder.string()}});
    ASSERT_TRUE(test::eventually([&] { return app->call("get_photos", {{"eventId", kept}}).size() == 1; }, 60s));
    std::vector<std::string> events;
    auto new_event = [&] {
        events.push_back(
            app->call("create_event", {{"name", "Party " + std::to_string(run)}, {"date", "2026-12-17"}})["id"]);
    };
    new_event();
    // A command refused while work stops (a deletion asked to try again) is part of the mix.
    auto attempt = [&](const std::string& cmd, const Json& args) {
        try {
            return app->call(cmd, args);
        } catch (const std::exception& e) {
            std::printf("  %s refused: %.200s\n", cmd.c_str(), e.what());
            return Json();
        }
    };
    std::string done;
    std::vector<std::future<void>> inflight;
    for (int kill = 0; kill < 20; ++kill) {
        for (int op = 0; op < 3; ++op) {
            const std::string event = events[pick(events.size())];
            switch (pick(7)) {
            case 0:
            case 1:
                attempt("enqueue_folder_upload",
                        {{"eventId", event}, {"folderPath", folders[pick(folders.size())].string()}});
                done += "u";
                break;
            case 2: {
                const Json photos = attempt("get_photos", {{"eventId", event}});
                std::vector<std::string> ids;
                if (photos.is_array())
                    for (const auto& p : photos)
                        if (pick(2) == 0) ids.push_back(p["id"]);
                if (!ids.empty()) attempt("remove_photos_from_event", {{"eventId", event}, {"photoIds", ids}});
                done += "r";
                break;
            }
            case 3:
                if (events.size() > 1 || pick(2) == 0) {
                    attempt("delete_event", {{"eventId", event}});
                    std::erase(events, event);
                    if (events.empty()) new_event();
                    done += "d";
                }
                break;
            case 4: {
                // The direct path, which writes without the queue.
                Json files = Json::array();
                for (const auto& f : fs::directory_iterator(folders[pick(folders.size())]))
                    if (pick(2) == 0) files.push_back(f.path().string());
                // It answers once every file is stored: it runs beside the rest, into the kill.
                inflight.push_back(std::async(std::launch::async, [&attempt, event, files] {
                    attempt("upload_photos", {{"eventId", event}, {"filePaths", files}});
                }));
                done += "p";
                break;
            }
            case 5: {
                // The page's two calls, back to back: a kill may fall between them.
                const Json url = attempt("upload_studio_logo", {{"imageBytes", logo}, {"filename", "logo.png"}});
                if (url.is_string())
                    attempt("save_studio_settings",
                            {{"studioName", "Studio " + std::to_string(run)}, {"studioLogoUrl", url}});
                done += "l";
                break;
            }
            default:
                attempt("upload_cover_image", {{"eventId", event},
                                               {"imageData", cover_url},
                                               {"orientation", pick(2) ? "portrait" : "landscape"}});
                done += "c";
                break;
            }
        }
        // The moment of the kill: anywhere from at once to well into the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(700)));
        done += "|";
        app->kill();
        inflight.clear(); // each call ends with the program
        app = std::make_unique<App>(dir, peer, run++, sidecar_url);
        app->call("login", {{"username", kUser}, {"password", kPassword}});
        // A deletion cut short leaves its event recorded: it stays in the mix.
        const Json listed = app->call("get_events");
        events.clear();
        for (const auto& e : listed)
            if (e["id"] != kept) events.push_back(e["id"]);
        if (events.empty()) new_event();
    }
    std::printf("mixed work, killed after each '|': %s\n", done.c_str());

    auto conn = db::DatabaseConnection::connect("embedded:" + (dir / "db").string(), "crash", dir);
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    auto idle = [&] {
        const Json s = app->call("queue_status");
        for (const char* q : {"upload", "face"})
            if (s[q]["pending"] != 0 || s[q]["running"] != 0 || s[q]["failed"] != 0) return false;
        return conn->database().collection("deletion_jobs").count_documents(bson::Document{}).value_or(-1) == 0;
    };
    ASSERT_TRUE(test::eventually(idle, 180s)) << app->call("queue_status").dump();
    // Face jobs of removed photos end cancelled: none is counted as a failure.
    std::size_t gone_photo_failures = 0;
    for (const auto& job : app->call("get_queue_jobs"))
        if (job["kind"] == "face" && job["status"] != "cancelled" && job.contains("error") &&
            job["error"].get<std::string>().starts_with("photo not found"))
            ++gone_photo_failures;
    std::printf("face jobs failed on a removed photo: %zu\n", gone_photo_failures);
    EXPECT_EQ(gone_photo_failures, 0u);
    EXPECT_EQ(app->stop(), 0);
    httplib::Client side("127.0.0.1", sidecar.port());
    auto status = side.Get("/api/qdrant/status");
    ASSERT_TRUE(status && status->status == 200);
    const auto vectors = Json::parse(status->body)["points_count"].get<std::int64_t>();
    // Without R2_PUBLIC_URL the records name the objects where the program writes them.
    const auto report =
        test::consistency::check(conn->database(), bucket_dir, peer.endpoint() + "/" + po.bucket, vectors);
    std::printf("%s\n", report.describe().c_str());
    std::size_t unowned_logos = 0;
    for (const auto& key : report.unnamed_objects) unowned_logos += key.starts_with("branding/");
    std::printf("open multipart uploads %zu, unowned logos %zu\n", report.open_uploads.size(), unowned_logos);
    EXPECT_TRUE(report.ok()) << report.describe();
    EXPECT_GT(report.records, 0u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace veldana::background
