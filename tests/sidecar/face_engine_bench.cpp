// Detection and embedding time of the face sidecar's models, per photo and per
// face, on the fixture photos and on a 12-megapixel camera-sized frame.
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "face_engine.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using veldana::sidecar::FaceEngine;
using veldana::sidecar::Timings;

fs::path models_dir() {
    if (const char* env = std::getenv("VELDANA_FACE_MODELS")) return env;
    return veldana::test::source_dir() / ".cache/face-models";
}

FaceEngine* engine() {
    static std::unique_ptr<FaceEngine> e = []() -> std::unique_ptr<FaceEngine> {
        auto loaded = FaceEngine::load(models_dir());
        if (loaded) return std::move(loaded).value();
        std::fprintf(stderr, "cannot load the face models: %s\n", loaded.error().text().c_str());
        return nullptr;
    }();
    return e.get();
}

cv::Mat photo(const std::string& name) {
    return cv::imread((veldana::test::source_dir() / "tests/fixtures/faces" / name).string(), cv::IMREAD_COLOR);
}

cv::Mat group_photo() {
    const cv::Mat a = photo("grace_hopper_512x512.jpg");
    const cv::Mat b = photo("messi5.jpg");
    cv::Mat canvas(std::max(a.rows, b.rows), a.cols * 2 + b.cols, CV_8UC3, cv::Scalar(255, 255, 255));
    a.copyTo(canvas(cv::Rect(0, 0, a.cols, a.rows)));
    cv::Mat mirrored;
    cv::flip(a, mirrored, 1);
    mirrored.copyTo(canvas(cv::Rect(a.cols, 0, a.cols, a.rows)));
    b.copyTo(canvas(cv::Rect(a.cols * 2, 0, b.cols, b.rows)));
    return canvas;
}

cv::Mat camera_frame() {
    cv::Mat big;
    cv::resize(group_photo(), big, cv::Size(4000, 3000), 0, 0, cv::INTER_LINEAR);
    return big;
}

void run(benchmark::State& state, const cv::Mat& image) {
    FaceEngine* e = engine();
    if (!e || image.empty()) {
        state.SkipWithError("models or fixture missing");
        return;
    }
    double detect = 0, embed = 0;
    std::size_t faces = 0, runs = 0;
    for (auto _ : state) {
        Timings t;
        auto found = e->analyse(image, &t);
        if (!found) {
            state.SkipWithError(found.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(found);
        detect += t.detect_ms;
        embed += t.embed_ms;
        faces = found->size();
        ++runs;
    }
    state.counters["faces"] = double(faces);
    state.counters["detect_ms"] = detect / double(runs);
    state.counters["embed_ms"] = embed / double(runs);
    state.counters["embed_ms_per_face"] = faces ? embed / double(runs) / double(faces) : 0;
    state.counters["ms_per_face"] = faces ? (detect + embed) / double(runs) / double(faces) : 0;
}

void decode_and_run(benchmark::State& state, const cv::Mat& image) {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    for (auto _ : state) {
        cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        auto found = engine()->analyse(decoded);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK_CAPTURE(run, portrait_1_face, photo("grace_hopper_512x512.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, player_1_face, photo("messi5.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, no_face, photo("fruits.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, group_3_faces, group_photo())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, camera_12mp, camera_frame())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_and_run, camera_12mp_jpeg, camera_frame())->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
