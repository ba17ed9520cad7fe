// Thumbnail and recompression of a 24-megapixel JPEG beside the floor of a plain
// libjpeg-turbo decode (and decode + encode). Each benchmark also reports the
// peak resident memory one run adds above the process's resident set before it.
#include "storage/compression.hpp"
#include "storage/image.hpp"
#include "storage/thumbnail.hpp"
#include "support/proc_status.hpp"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace veldana::storage;
using veldana::test::status_kib;

constexpr std::uint32_t kW = 6000, kH = 4000;

// The source is encoded once, on the first call, and shared by every benchmark. A fixed seed gives
// the same noise, and so the same pixels, in each run.
const std::vector<std::uint8_t>& photo() {
    static const std::vector<std::uint8_t> bytes = [] {
        image::Image img;
        img.width = kW;
        img.height = kH;
        img.channels = 3;
        img.data.resize(static_cast<std::size_t>(kW) * kH * 3);
        std::uint32_t seed = 12345;
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                seed = seed * 1664525u + 1013904223u;
                // The top four bits give 0 to 15, so the noise runs from -8 to 7. Without the
                // clamp below, a red of 0 - 8 would wrap to 248 in a byte.
                const int noise = static_cast<int>(seed >> 28) - 8;
                auto* p = img.data.data() + (static_cast<std::size_t>(y) * kW + x) * 3;
                p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kW) + noise, 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kH) + noise, 0, 255));
                p[2] = static_cast<std::uint8_t>(std::clamp(128 + static_cast<int>((x ^ y) & 63) + noise, 0, 255));
            }
        }
        return std::move(image::encode_jpeg(img, 90, 0)).value();
    }();
    return bytes;
}

// compress_jpeg takes a path, so the source is also written to disk once. The process id in the
// name keeps two benchmarks running at once from sharing, or removing, each other's file.
const std::string& photo_path() {
    static const std::string path = [] {
        const auto p =
            std::filesystem::temp_directory_path() / ("veldana-bench-" + std::to_string(::getpid()) + ".jpg");
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(photo().data()), static_cast<std::streamsize>(photo().size()));
        return p.string();
    }();
    return path;
}

// Peak RSS added by one run of `fn`, in MiB; -1 where the kernel cannot reset the peak.
double peak_mib(const std::function<void()>& fn) {
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (!clear) return -1;
    std::fputs("5", clear);
    // Closing flushes the buffered write, so the peak drops to the current resident set before the
    // baseline is read; otherwise VmHWM would still hold the peak from building the photo.
    std::fclose(clear);
    const long before = status_kib("VmRSS:");
    fn();
    const long peak = status_kib("VmHWM:");
    return (peak - before) / 1024.0;
}

std::vector<std::uint8_t> plain_decode(const std::vector<std::uint8_t>& jpeg) {
    tjhandle h = tjInitDecompress();
    int w = 0, ht = 0, ss = 0, cs = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    tjDecompressHeader3(h, data, jpeg.size(), &w, &ht, &ss, &cs);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * ht * 3);
    // A pitch of 0 means rows packed without padding, w * 3 bytes each, which is how rgb was
    // sized.
    tjDecompress2(h, data, jpeg.size(), rgb.data(), w, 0, ht, TJPF_RGB, 0);
    tjDestroy(h);
    return rgb;
}

// The input must be kW × kH, since the encode takes its size from those constants and not from the
// header. With a null output pointer the library allocates the buffer, hence tjFree.
std::size_t plain_decode_encode(const std::vector<std::uint8_t>& jpeg) {
    auto rgb = plain_decode(jpeg);
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h, rgb.data(), static_cast<int>(kW), 0, static_cast<int>(kH), TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    tjFree(out);
    tjDestroy(h);
    return size;
}

// The peak comes from one extra run before the timed loop, so the reads of /proc stay out of the
// timings.
void run(benchmark::State& state, const std::function<void()>& fn) {
    state.counters["peak_MiB"] = peak_mib(fn);
    for (auto _ : state) fn();
}

void BM_FullDecodeFloor(benchmark::State& state) {
    run(state, [] { benchmark::DoNotOptimize(plain_decode(photo())); });
}

void BM_Thumbnail(benchmark::State& state) {
    run(state, [] {
        auto t = thumbnail::render_thumbnail(photo());
        // A failed render would be timed as a very fast one, so it ends the program instead.
        if (!t) std::abort();
        benchmark::DoNotOptimize(t);
    });
}

void BM_DecodeEncodeFloor(benchmark::State& state) {
    run(state, [] { benchmark::DoNotOptimize(plain_decode_encode(photo())); });
}

void BM_Recompress80(benchmark::State& state) {
    const std::uint64_t size = photo().size();
    run(state, [size] {
        auto out = compression::compress_jpeg(photo_path(), size, 80);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out);
    });
}

BENCHMARK(BM_FullDecodeFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeEncodeFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Recompress80)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    // Both sources are made before any benchmark runs; otherwise the first one would count the 72
    // MB of raw pixels and their encoding in its own peak.
    photo();
    photo_path();
    std::printf("source: %ux%u JPEG, %zu bytes\n", kW, kH, photo().size());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(photo_path());
    return 0;
}
