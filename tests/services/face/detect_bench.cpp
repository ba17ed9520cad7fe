// detect_faces_in_event over 50 photos of 1920 × 1280 with 1 to 12 faces each:
// photos per second, and the command's time over the sidecar's own processing
// time for the same photos (the program's overhead: loading, scaling, JPEG,
// the request, the record update and the pause between photos).
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "face/event_detection.hpp"
#include "http/client.hpp"
#include "peers/sidecar_process.hpp"
#include "python_server/server.hpp"
#include "support/face_photos.hpp"
#include "support/scratch.hpp"

#include <chrono>
#include <cstdio>

using namespace veldana;
namespace photos = face_photos;

namespace {

// The sidecar's total processing milliseconds and image count so far.
std::pair<double, double> sidecar_totals(int port) {
    http::Client client;
    auto answer = client.get("http://127.0.0.1:" + std::to_string(port) + "/performance-status");
    if (!answer || !answer->is_success()) return {0, 0};
    auto body = answer->json().value();
    const auto& m = body["performance_metrics"];
    const double images = m["images_processed"].get<double>();
    // The endpoint gives an average, and two averages can't be subtracted, so it is multiplied
    // back into a sum: 50 images at 40 ms on average make 2000 ms.
    return {images * m["average_processing_ms"].get<double>(), images};
}

} // namespace

int main() {
    constexpr int kPhotos = 50;
    const auto dir = test::scratch_path("veldana-detect-bench-");
    std::filesystem::create_directories(dir);
    test::SidecarProcess sidecar;
    if (!sidecar.wait_healthy(120)) {
        std::fprintf(stderr, "sidecar did not start:\n%s\n", sidecar.output().c_str());
        return 1;
    }
    auto conn = db::DatabaseConnection::connect("embedded::memory:", "bench", dir);
    if (!conn) return 1;
    const auto& db = conn->database();
    // No event record is inserted; the run finds its photos by the id they carry.
    const auto event = bson::ObjectId::generate();

    const auto grace = photos::load("grace_hopper_512x512.jpg");
    const std::vector<photos::Image> tiles = {grace, photos::mirrored(grace), photos::load("messi5.jpg")};
    for (int i = 0; i < kPhotos; ++i) {
        // The second argument runs from 1 to 12 and starts over: i = 0 asks for 1, i = 11 for 12,
        // i = 12 for 1 again. Fifty photos make four full rounds plus one photo each of 1 and 2.
        const auto image = photos::tiled(tiles, 1 + i % 12, 1920, 1280);
        const std::string name = "photo" + std::to_string(i) + ".jpg";
        photos::write_jpeg(image, dir / name);
        db::models::Photo p;
        p.event_id = event;
        p.filename = name;
        p.file_path = (dir / name).string();
        p.width = image.width;
        p.height = image.height;
        // The run below doesn't force reprocessing, so a photo has to start as unprocessed to be
        // picked up.
        p.is_processed = false;
        if (!db::photos_collection(db).insert_one(p)) return 1;
    }

    python_server::PythonServer server(
        {}, python_server::ExternalSidecar{"http://127.0.0.1:" + std::to_string(sidecar.port()), ""});
    auto detector = face::detection::FaceDetector::create("").value();
    // Read before the clock starts, so that this request doesn't count as command time; the second
    // reading likewise comes after ms is fixed.
    const auto before = sidecar_totals(sidecar.port());
    const auto started = std::chrono::steady_clock::now();
    auto result = face::event_detection::detect_faces_in_event(db, event, detector, server.watch(), {}, {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const auto after = sidecar_totals(sidecar.port());
    if (!result) {
        std::fprintf(stderr, "detection failed: %s\n", result.error().debug().c_str());
        return 1;
    }
    // The totals cover the sidecar's whole life, so only the difference belongs to this run.
    const double sidecar_ms = after.first - before.first;
    std::printf("detect_faces_in_event: %d photos of 1920x1280 (1-12 faces), %s\n", kPhotos, result->message.c_str());
    // Throughput is photos times 1000 over milliseconds: 50 photos in 10000 ms print as 5.00
    // photos/s.
    std::printf("  command %.0f ms, %.2f photos/s; sidecar processing %.0f ms for %.0f images\n", ms,
                kPhotos * 1000.0 / ms, sidecar_ms, after.second - before.second);
    // A ratio of 1.25 means a quarter more time than the sidecar spent processing. With no sidecar
    // time measured it prints 0.00 and doesn't divide by zero.
    std::printf("  command time / sidecar processing time: %.2f\n", sidecar_ms > 0 ? ms / sidecar_ms : 0.0);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec and doesn't throw, so cleanup
    // can't change the exit code.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
