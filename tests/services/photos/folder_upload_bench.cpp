// upload_photos_from_folder over 50 camera-like 24-megapixel JPEGs, against 10
// parallel `curl -T` PUTs of the same files to the same S3 peer in the same run.
// Prints MB/s of both, their ratio and the peak resident memory of the upload.
// Built by default, never run by CI: bench_folder_upload [files=50].
#include "auth/password.hpp"
#include "auth/service.hpp"
#include "background/deletion_queue.hpp"
#include "db/connection.hpp"
#include "peers/s3_peer.hpp"
#include "peers/upload_bench.hpp"
#include "photos/direct_upload.hpp"
#include "storage/image.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

using namespace veldana;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 50;
    // The process id keeps two runs at once apart. The photos go into their own subdirectory
    // because dir itself is also handed to the database connection, and the folder upload should
    // find nothing but photos.
    const fs::path dir = fs::temp_directory_path() / ("veldana-folder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "shoot");

    const auto paths = peers::write_camera_jpegs(dir / "shoot", files);
    if (paths.empty()) return 1;
    const std::uint64_t total_bytes = peers::total_size(paths);
    // Decimal megabytes, a million bytes each, used for both rates, so the two can be compared
    // directly.
    const double mb = static_cast<double>(total_bytes) / 1e6;

    peers::S3Peer peer;
    storage::r2_simple::R2Settings s;
    s.endpoint = peer.endpoint();
    s.path_style = true;
    s.access_key_id = peer.options().access_key;
    s.secret_access_key = peer.options().secret_key;
    s.bucket = peer.options().bucket;
    s.public_url = "https://cdn.bench.test";
    const storage::R2Storage r2(s);

    // Baseline: 10 curl processes at a time, each PUTting whole files, signed with SigV4.
    std::size_t curl_failed = 0;
    const double curl_secs = peers::curl_put_all(peer, paths, 10, "curl/", &curl_failed);
    // A failed PUT does not stop the run, yet mb still counts the bytes of every file, so the curl
    // rate printed below is meaningful only when this line stays silent.
    if (curl_failed) std::fprintf(stderr, "curl failed for %zu files\n", curl_failed);

    auto conn = db::DatabaseConnection::connect("embedded::memory:", "bench", dir);
    if (!conn) return 1;
    const auto& db = conn->database();
    auto hashed = auth::password::hash("pw", 4).value();
    (void)db.collection("users").insert_one(bson::Document{{"username", "bench"}, {"password_hash", hashed}});
    auth::AuthService auth(db);
    auto user = auth.login("bench", "pw");
    // The user doubles as its own studio, so the event belongs to the account that uploads to it.
    auto event = db.collection("events").insert_one(
        bson::Document{{"user_id", user->user_id}, {"studio_id", user->user_id}, {"name", "Bench"}});
    const std::string event_id = event->inserted_id.as_object_id().to_hex();

    // The clock starts after hashing, login and the event insert, so the time covers the upload
    // alone. The curl pass has already ended, so the two never share the peer's bandwidth.
    const auto start = std::chrono::steady_clock::now();
    photos::same_content::UploadLocks locks;
    auto result = photos::upload_photos_from_folder(db, r2, locks, background::object_ledger(db), user->user_id,
                                                    event_id, (dir / "shoot").string(),
                                                    [](const photos::UploadProgressPayload&) { return ok_status(); });
    const double secs = seconds_since(start);

    if (!result) {
        std::fprintf(stderr, "folder upload failed: %s\n", result.error().display().c_str());
        return 1;
    }
    std::printf("%d files, %.1f MB; uploaded %zu, failed %zu, duplicates %zu\n", files, mb, result->photo_ids.size(),
                result->failed_files.size(), result->duplicate_files.size());
    std::printf("curl -T x10:               %.1f s, %.1f MB/s\n", curl_secs, mb / curl_secs);
    std::printf("upload_photos_from_folder: %.1f s, %.1f MB/s (with thumbnails and records)\n", secs, mb / secs);
    // The megabytes cancel out, leaving curl_secs / secs: 10 s for curl against 12.5 s for the
    // folder prints 0.80, and a value above 1 means the folder upload was the faster one.
    std::printf("ratio folder/curl: %.2f; peak resident memory %.0f MB\n", (mb / secs) / (mb / curl_secs),
                peers::peak_rss_mb());
    fs::remove_all(dir);
    return 0;
}
