// Crash safety with real processes: the program on the browser bridge with an
// embedded store on disk and the S3 peer, a folder of 1,000 small JPEGs
// uploaded through the folder command, the program killed with SIGKILL three
// times while the upload runs and started again each time. At the end every
// file is stored once, with one photo record and its thumbnail.
#include "services/background/fixture.hpp"
#include "services/background/peer_fixture.hpp"

#include "db/collections.hpp"
#include "peers/s3_peer.hpp"
#include "support/desktop_fixture.hpp"
#include "support/image_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>

namespace veldana::background {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kFiles = 1000;
const char* kUser = "crash";
const char* kPassword = "crash-test-password";

using test::sha256_hex;

// The program on the bridge, and commands called as the page calls them.
class App {
public:
    App(const fs::path& dir, const peers::S3Peer& peer, int run) {
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"MONGODB_URI", "embedded:" + (dir / "db").string()},
            {"MONGODB_DB_NAME", "crash"},
            {"VELDANA_UI", "browser"},
            {"VELDANA_BRIDGE_PORT", "0"},
            {"R2_ENDPOINT", peer.endpoint()},
            {"R2_ACCESS_KEY_ID", peer.options().access_key},
            {"R2_SECRET_ACCESS_KEY", peer.options().secret_key},
            {"R2_BUCKET_NAME", peer.options().bucket},
            {"DEFAULT_USER_USERNAME", kUser},
            {"DEFAULT_USER_DISPLAY_NAME", "Crash"},
            {"DEFAULT_USER_PASSWORD", kPassword},
            // The face jobs the uploads queue are refused at once: no face work here.
            {"VELDANA_SIDECAR_FAULT_STATUS", "503"},
            {"VELDANA_SIDECAR_FAULT_PATHS", "/api/process-image"},
        };
        for (const char* d : {"home", "xdg-data", "xdg-cache", "xdg-config"}) fs::create_directories(dir / d);
        process_ =
            std::make_unique<testing::Process>(fs::path(VELDANA_BINARY_DIR) / "veldana", std::vector<std::string>{},
                                               env, dir, "veldana-" + std::to_string(run));
        if (!process_->wait_for_output("Veldana UI: http://127.0.0.1:", 60s))
            throw std::runtime_error("no bridge: " + process_->err().substr(0, 4000));
        std::smatch m;
        const std::string out = process_->out();
        if (!std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/#token=([0-9A-Za-z_-]+))")))
            throw std::runtime_error("no bridge URL in: " + out);
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        auto res = c.Post("/ipc/" + cmd, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!res) throw std::runtime_error(cmd + ": no answer");
        if (res->status != 200) throw std::runtime_error(cmd + ": " + std::to_string(res->status) + " " + res->body);
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    void kill() {
        process_->signal(SIGKILL);
        EXPECT_EQ(process_->wait(20s), 128 + SIGKILL);
    }
    int stop() {
        process_->signal(SIGTERM);
        return process_->wait(30s).value_or(-1);
    }

private:
    std::unique_ptr<testing::Process> process_;
    int port_ = 0;
    std::string token_;
};

// Objects the peer holds below a prefix of the bucket.
std::size_t objects_under(const fs::path& bucket_dir, const std::string& part) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bucket_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.ends_with("._S3rver_object") && p.find(part) != std::string::npos) ++n;
    }
    return n;
}

// Waiting upload jobs in the snapshot file (finished ones are not saved).
std::size_t snapshot_uploads(const fs::path& file) {
    std::ifstream in(file);
    auto doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("upload_queue")) return 0;
    return doc["upload_queue"].size();
}

TEST(CrashSafety, ThreeKillsDuringAFolderUploadLoseAndDuplicateNothing) {
    const fs::path dir = test::test_scratch_dir("veldana-crash");
    peers::S3PeerOptions po;
    po.dir = (dir / "s3").string();
    fs::create_directories(po.dir);
    peers::S3Peer peer(po);
    const fs::path bucket_dir = fs::path(po.dir) / po.bucket;

    // 4 days × 5 sets × 50 files: every name appears in 20 folders, every content once.
    const fs::path root = dir / "shoot";
    std::set<std::string> hashes;
    for (int i = 0; i < kFiles; ++i) {
        const int day = i / 250, set = (i / 50) % 5, n = i % 50;
        auto img = fixtures::rgb_image(48, 32, [i](std::uint32_t x, std::uint32_t y) {
            return fixtures::Rgb{static_cast<std::uint8_t>(x * 5 + i), static_cast<std::uint8_t>(y * 7 + i / 256),
                                 static_cast<std::uint8_t>((x ^ y) + i * 3)};
        });
        const auto bytes = fixtures::jpeg(img);
        hashes.insert(sha256_hex(bytes));
        const fs::path p = root / ("day" + std::to_string(day)) / ("set" + std::to_string(set)) /
                           ("IMG_" + std::to_string(n) + ".jpg");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(hashes.size(), static_cast<std::size_t>(kFiles)) << "the generator must give distinct files";
    const fs::path snapshot = dir / "home" / ".Veldana" / "queues" / "queue.json";
    const auto photos_stored = [&] { return objects_under(bucket_dir, "/photos/"); };

    int run = 0;
    auto app = std::make_unique<App>(dir, peer, run++);
    app->call("login", {{"username", kUser}, {"password", kPassword}});
    const std::string event_id = app->call("create_event", {{"name", "Crash Party"}, {"date", "2026-12-16"}})["id"];
    app->call("enqueue_folder_upload", {{"eventId", event_id}, {"folderPath", root.string()}});

    // Each kill lands while the upload runs: once the peer holds k photos and
    // before it holds them all. The first waits until the snapshot names every
    // file not stored yet; jobs queued since the last snapshot are what a crash
    // may lose.
    std::vector<std::size_t> at_kill;
    for (std::size_t k : {100u, 400u, 700u}) {
        // Some photos of the new run at least, whatever the last one reached.
        if (!at_kill.empty()) k = std::max(k, at_kill.back() + 50);
        ASSERT_TRUE(test::eventually(
            [&] {
                const std::size_t stored = photos_stored();
                return stored >= k && (!at_kill.empty() || stored + snapshot_uploads(snapshot) >= kFiles);
            },
            120s))
            << "stored " << photos_stored() << ", snapshot " << snapshot_uploads(snapshot);
        app->kill();
        at_kill.push_back(photos_stored());
        ASSERT_LT(at_kill.back(), static_cast<std::size_t>(kFiles)) << "the kill came after the upload";
        app = std::make_unique<App>(dir, peer, run++);
        app->call("login", {{"username", kUser}, {"password", kPassword}});
        app->call("pause_queue", {{"kind", "face"}});
    }
    // An empty queue alone may be one whose replay has not read the snapshot yet; the snapshot naming no
    // upload is written only after the replay, once the last job is done.
    ASSERT_TRUE(test::eventually(
        [&] {
            const Json s = app->call("queue_status");
            return s["upload"]["pending"] == 0 && s["upload"]["running"] == 0 && s["upload"]["failed"] == 0 &&
                   snapshot_uploads(snapshot) == 0;
        },
        180s));
    const Json status = app->call("queue_status");
    EXPECT_EQ(status["upload"]["deadlettered"], 0) << status.dump();
    EXPECT_EQ(app->stop(), 0);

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
    std::printf("crash safety: killed at %zu, %zu, %zu stored photos; at the end %zu files, %zu photo objects, "
                "%zu thumbnails, %zu records (%zu distinct contents, %zu distinct keys)\n",
                at_kill[0], at_kill[1], at_kill[2], hashes.size(), photo_objects, thumb_objects, records->size(),
                recorded.size(), keys.size());
    EXPECT_EQ(records->size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(recorded, hashes);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(photo_objects, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(thumb_objects, static_cast<std::size_t>(kFiles));
    EXPECT_EQ(missing_objects, 0u);
    EXPECT_EQ(missing_thumbs, 0u);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace veldana::background
