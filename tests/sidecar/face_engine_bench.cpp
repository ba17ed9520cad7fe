// Detection and embedding time of the face sidecar's models, per photo and per
// face, on the fixture photos, on a 12-megapixel camera-sized frame and on a
// 24-megapixel group photo; the group photo's times also as a multiple of
// decoding its JPEG, measured in the same run (`per_decode`).
#include <algorithm>
#include <chrono>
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
    // The environment variable wins whenever it is set; the cache directory in the source tree is
    // only the fallback.
    if (const char* env = std::getenv("VELDANA_FACE_MODELS")) return env;
    return veldana::test::source_dir() / ".cache/face-models";
}

FaceEngine* engine() {
    // Loaded once, on first use, and shared by the benchmarks. A failed load is remembered too:
    // the message is printed once and later calls get null. The static keeps ownership, so callers
    // must not delete the pointer.
    static std::unique_ptr<FaceEngine> e = []() -> std::unique_ptr<FaceEngine> {
        auto loaded = FaceEngine::load(models_dir());
        if (loaded) return std::move(loaded).value();
        std::fprintf(stderr, "cannot load the face models: %s\n", loaded.error().text().c_str());
        return nullptr;
    }();
    return e.get();
}

cv::Mat photo(const std::string& name) {
    // imread reports a missing or unreadable file as an empty Mat, not as an exception; run()
    // checks for that.
    return cv::imread((veldana::test::source_dir() / "tests/fixtures/faces" / name).string(), cv::IMREAD_COLOR);
}

cv::Mat group_photo() {
    const cv::Mat a = photo("grace_hopper_512x512.jpg");
    const cv::Mat b = photo("messi5.jpg");
    // Three pictures side by side, as high as the taller one; white fills what is left below the
    // shorter.
    cv::Mat canvas(std::max(a.rows, b.rows), a.cols * 2 + b.cols, CV_8UC3, cv::Scalar(255, 255, 255));
    // The rectangle is a view into the canvas, so the copy lands there. It must match the
    // picture's size and type exactly, or copyTo would allocate new memory and leave the canvas
    // untouched.
    a.copyTo(canvas(cv::Rect(0, 0, a.cols, a.rows)));
    cv::Mat mirrored;
    cv::flip(a, mirrored, 1);
    mirrored.copyTo(canvas(cv::Rect(a.cols, 0, a.cols, a.rows)));
    b.copyTo(canvas(cv::Rect(a.cols * 2, 0, b.cols, b.rows)));
    return canvas;
}

cv::Mat camera_frame() {
    cv::Mat big;
    // Stretches to exactly 4000 × 3000, whatever the aspect ratio of the group photo.
    cv::resize(group_photo(), big, cv::Size(4000, 3000), 0, 0, cv::INTER_LINEAR);
    return big;
}

// 6000 x 4000 pixels with 26 faces: the twelve cut from real photos, and
// their mirror images, about 150 pixels wide (32 after the 1280 cap, the back
// rows of a group), and two large ones.
cv::Mat group_24mp() {
    cv::Mat canvas(4000, 6000, CV_8UC3, cv::Scalar(90, 110, 120));
    int x = 100;
    int y = 1800;
    for (int i = 0; i < 24; ++i) {
        // Crops 00 to 11 are used twice, and the second pass from i = 12 is mirrored.
        cv::Mat face = photo("facerec_crop_" + std::string(i % 12 < 10 ? "0" : "") + std::to_string(i % 12) + ".jpg");
        if (i >= 12) cv::flip(face, face, 1);
        // With an empty size the factors decide: a crop 64 pixels wide becomes 150 wide.
        cv::resize(face, face, cv::Size(), 150.0 / 64, 150.0 / 64, cv::INTER_CUBIC);
        face.copyTo(canvas(cv::Rect(x, y, face.cols, face.rows)));
        x += 480;
        // Columns start at 100, 580 and so on up to 5380, twelve to a row. The originals thus fill
        // the row at y = 1800 and their mirror images the one at y = 2500.
        if (x + 480 > canvas.cols) {
            x = 100;
            y += 700;
        }
    }
    const cv::Mat grace = photo("grace_hopper_512x512.jpg");
    grace.copyTo(canvas(cv::Rect(1000, 200, grace.cols, grace.rows)));
    const cv::Mat messi = photo("messi5.jpg");
    messi.copyTo(canvas(cv::Rect(3500, 200, messi.cols, messi.rows)));
    return canvas;
}

std::vector<uchar> group_24mp_jpeg() {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", group_24mp(), jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    return jpeg;
}

// The floor: decoding the group photo's JPEG, as the sidecar does first.
double decode_ms(const std::vector<uchar>& jpeg) {
    // Measured on the first call only; a later call gets that figure back whatever JPEG it passes.
    static const double ms = [&] {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cv::imdecode(jpeg, cv::IMREAD_COLOR));
            runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(runs.begin(), runs.end());
        // The median of five sorted runs, so one slow outlier does not shift the floor.
        return runs[2];
    }();
    return ms;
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
        // Fresh for each iteration; the sums are kept outside and divided by the number of runs at
        // the end.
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
    // A photo without faces reports 0 instead of dividing by zero.
    state.counters["embed_ms_per_face"] = faces ? embed / double(runs) / double(faces) : 0;
    state.counters["ms_per_face"] = faces ? (detect + embed) / double(runs) / double(faces) : 0;
}

void decode_and_run(benchmark::State& state, const cv::Mat& image) {
    std::vector<uchar> jpeg;
    // Encoded once before the loop, so only decoding and analysis are timed.
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90});
    for (auto _ : state) {
        cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        auto found = engine()->analyse(decoded);
        benchmark::DoNotOptimize(found);
    }
}

// The group photo as the sidecar handles it: decoded, then analysed.
void group(benchmark::State& state) {
    const std::vector<uchar> jpeg = group_24mp_jpeg();
    // Taken before the loop in the same process, so both parts of the ratio come from the same
    // machine under similar load.
    const double floor = decode_ms(jpeg);
    std::size_t faces = 0;
    double total = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        auto found = engine()->analyse(decoded);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (found) faces = found->size();
    }
    state.counters["faces"] = double(faces);
    state.counters["decode_ms"] = floor;
    // Mean time of decoding plus analysis over the decode time alone: 350 ms against a floor of
    // 100 ms gives 3.5, of which 1 is the decoding itself.
    state.counters["per_decode"] = runs ? total / double(runs) / floor : 0;
}

// A fixed count of three, because one pass over a 24-megapixel photo is slow.
BENCHMARK(group)->Name("group_24mp_jpeg")->Unit(benchmark::kMillisecond)->Iterations(3);
// The captured arguments are evaluated inside the benchmark function, ahead of its timed loop, so
// loading and composing the photos does not enter the figures.
BENCHMARK_CAPTURE(run, portrait_1_face, photo("grace_hopper_512x512.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, player_1_face, photo("messi5.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, no_face, photo("fruits.jpg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, group_3_faces, group_photo())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, camera_12mp, camera_frame())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_and_run, camera_12mp_jpeg, camera_frame())->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
