// upload_photos_from_folder over 50 camera-like 24-megapixel JPEGs, against 10
// parallel `curl -T` PUTs of the same files to the same S3 peer in the same run.
// Prints MB/s of both, their ratio and the peak resident memory of the upload.
// Built by default, never run by CI: bench_folder_upload [files=50].
#include "auth/password.hpp"
#include "auth/service.hpp"
#include "db/connection.hpp"
#include "peers/s3_peer.hpp"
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

// Sensor-like content: smooth gradients with fine noise, about 8-12 MB at quality 92.
void write_camera_jpeg(const fs::path &path, std::uint32_t seed) {
    storage::image::Image img;
    img.width = 6000;
    img.height = 4000;
    img.channels = 3;
    // 6000 × 4000 × 3 is 72,000,000 bytes, and three workers hold one such buffer each, which is
    // why this runs in a child process.
    img.data.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    // The seed is the file's number, so every run makes the same pixels. Seeds 0 and 1 start this
    // generator in the same state, but the seed added to the first channel still makes those two
    // images differ.
    std::minstd_rand rng(seed);
    std::uint8_t *p = img.data.data();
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            const int noise = static_cast<int>(rng() % 24);
            *p++ = static_cast<std::uint8_t>((x / 24 + noise + seed) & 0xFF);
            *p++ = static_cast<std::uint8_t>((y / 16 + noise) & 0xFF);
            *p++ = static_cast<std::uint8_t>(((x + y) / 40 + noise * 2) & 0xFF);
        }
    }
    auto bytes = storage::image::encode_jpeg(img, 92, 16 << 20);
    // Ends the child alone, since this is called only there.
    if (!bytes)
        std::abort();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main(int argc, char **argv) {
    // An argument that is not a number reads as 0, and then no photo is made.
    const int files = argc > 1 ? std::atoi(argv[1]) : 50;
    // The process id keeps runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("veldana-folder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "shoot");

    // Generated in a child, so that its buffers stay out of this process's peak memory.
    if (pid_t child = ::fork(); child == 0) {
        std::vector<std::jthread> workers;
        for (int w = 0; w < 3; ++w)
            workers.emplace_back([&, w] {
                for (int i = w; i < files; i += 3)
                    write_camera_jpeg(dir / "shoot" / ("DSC_" + std::to_string(1000 + i) + ".JPG"), i);
            });
        // Destroying the jthreads joins them. _Exit runs no destructors, so without this line the
        // child would end while photos were still being written.
        workers.clear();
        // Leaves without the exit handlers and static destructors copied from the parent, which
        // are the parent's to run.
        std::_Exit(0);
    } else {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    // The sizes are taken from the disk, because the child passes nothing back about what it
    // wrote.
    std::uint64_t total_bytes = 0;
    for (const auto &e : fs::directory_iterator(dir / "shoot"))
        total_bytes += e.file_size();
    // Decimal megabytes, unlike the memory figure at the end, which divides by 1024.
    const double mb = static_cast<double>(total_bytes) / 1e6;

    peers::S3Peer peer;
    storage::r2_simple::R2Settings s;
    s.endpoint = peer.endpoint();
    // Puts the bucket in the path, as the curl URL below does, so both uploads address the peer in
    // the same way.
    s.path_style = true;
    s.access_key_id = peer.options().access_key;
    s.secret_access_key = peer.options().secret_key;
    s.bucket = peer.options().bucket;
    s.public_url = "https://cdn.bench.test";
    const storage::R2Storage r2(s);

    // Baseline: 10 curl processes at a time, each PUTting whole files, signed with SigV4.
    const auto curl_start = std::chrono::steady_clock::now();
    {
        std::vector<fs::path> paths;
        for (const auto &e : fs::directory_iterator(dir / "shoot"))
            paths.push_back(e.path());
        // Shared by the ten workers: each fetch hands out one index, so no file is sent twice and
        // a fast worker takes more files.
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> workers;
        for (int w = 0; w < 10; ++w)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < paths.size();) {
                    const std::string cmd =
                        "curl -sf -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 'aws:amz:us-east-1:s3' --user '" +
                        peer.options().access_key + ":" + peer.options().secret_key + "' -T '" +
                        paths[i].string() + "' '" + peer.endpoint() + "/" + s.bucket + "/curl/" +
                        paths[i].filename().string() + "'";
                    // A failed PUT is reported and the run goes on. The rate divides the size of
                    // the whole folder by the time, so the curl figure holds only when nothing is
                    // printed here.
                    if (std::system(cmd.c_str()) != 0)
                        std::fprintf(stderr, "curl failed: %s\n", paths[i].c_str());
                }
            });
    }
    // Read after the block above has joined its workers, so the time runs to the end of the last
    // PUT.
    const double curl_secs = seconds_since(curl_start);

    auto conn = db::DatabaseConnection::connect("embedded::memory:", "bench", dir);
    if (!conn)
        return 1;
    const auto &db = conn->database();
    auto hashed = std::get<std::string>(auth::password::hash("pw", 4));
    (void)db.collection("users").insert_one(bson::Document{{"username", "bench"}, {"password_hash", hashed}});
    auth::AuthService auth(db);
    // The login supplies the user id that the event below carries as both its user and its studio.
    auto user = auth.login("bench", "pw");
    auto event = db.collection("events").insert_one(
        bson::Document{{"user_id", user->user_id}, {"studio_id", user->user_id}, {"name", "Bench"}});
    const std::string event_id = event->inserted_id.as_object_id().to_hex();

    // The clock starts once the database, user and event exist, so their cost stays out of the
    // upload's time.
    const auto start = std::chrono::steady_clock::now();
    auto result =
        photos::upload_photos_from_folder(db, r2, event_id, (dir / "shoot").string(),
                                          [](const photos::UploadProgressPayload &) { return ok_status(); });
    const double secs = seconds_since(start);
    // Covers this process since its start and leaves out children, so the buffers of the photo
    // generator and of the curl processes do not count.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);

    // An error of the whole call ends with exit code 1; single files that failed only show in the
    // counts below.
    if (!result) {
        std::fprintf(stderr, "folder upload failed: %s\n", result.error().display().c_str());
        return 1;
    }
    std::printf("%d files, %.1f MB; uploaded %zu, failed %zu, duplicates %zu\n", files, mb,
                result->photo_ids.size(), result->failed_files.size(), result->duplicate_files.size());
    std::printf("curl -T x10:               %.1f s, %.1f MB/s\n", curl_secs, mb / curl_secs);
    std::printf("upload_photos_from_folder: %.1f s, %.1f MB/s (with thumbnails and records)\n", secs,
                mb / secs);
    // The size cancels out, leaving curl's time over the folder's: 500 MB in 10 s by curl and 12.5
    // s by folder is 50 and 40 MB/s, a ratio of 0.80. Above 1 the folder upload was faster.
    std::printf("ratio folder/curl: %.2f; peak resident memory %.0f MB\n", (mb / secs) / (mb / curl_secs),
                static_cast<double>(ru.ru_maxrss) / 1024.0);
    fs::remove_all(dir);
    return 0;
}
