// thumbnail_from_file on many threads beside the floor of the same number of
// parallel `djpeg -scale 1/8` decodes of the same files (the DCT-scaled decode
// a thumbnail needs at least), beside that decode made by the same library calls
// on as many threads of this process, and beside `djpeg` full decodes; each
// round's thumbnails run right after its floors, and the ratios are given round
// by round as well as of the best rates; on one thread
// beside one `djpeg` at a time; all figures of one run, as ratios to that run's
// baseline. The thumbnails' quality: PSNR of the row-sampled thumbnail against
// the full decode, oriented and area-averaged, over the first photos.
// Also the whole-image path (decode, orient, resample) for comparison, and the
// peak memory the thumbnails add, over the images once and twice, which must not
// grow with the number of images (each measured in a child process of its own).
//
// The photos are generated here: camera-like 6000 × 4000 JPEGs (4:2:2, quality
// 92, smooth colour fields, texture and sensor noise, about 4-5 MB each), one in five
// portrait with EXIF orientation 6. They live in a temporary folder for the run.
//
//   bench_thumbnail [--images 50] [--threads 8] [--rounds 3] [--single 12]
#include "storage/exif.hpp"
#include "storage/file_bytes.hpp"
#include "storage/image.hpp"
#include "storage/thumbnail.hpp"
#include "support/proc_status.hpp"

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace veldana::storage;
using veldana::test::status_kib;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 6000, kH = 4000;

struct Rng {
    std::uint64_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<std::uint32_t>(s >> 16);
    }
    float unit() { return static_cast<float>(next() & 0xFFFFFF) / 16777216.0f; }
};

// An APP1 Exif block with IFD0 holding the orientation, and some bulk as a
// camera's maker notes have.
std::vector<std::uint8_t> exif_block(std::uint16_t orientation) {
    std::vector<std::uint8_t> tiff = {
        'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation),
        0,   0,   0,  0, 0, 0, 0};
    tiff.resize(tiff.size() + 20000, 0x55);
    std::vector<std::uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    const std::size_t len = seg.size() - 2;
    seg[2] = static_cast<std::uint8_t>(len >> 8);
    seg[3] = static_cast<std::uint8_t>(len & 0xFF);
    return seg;
}

std::vector<std::uint8_t> camera_like_jpeg(std::uint64_t seed, tjhandle tj) {
    Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
    // Colour fields: a few slow waves per channel along each axis.
    std::vector<float> cx(static_cast<std::size_t>(kW) * 3), cy(static_cast<std::size_t>(kH) * 3);
    for (int c = 0; c < 3; ++c) {
        const float fx = 0.0005f + rng.unit() * 0.002f, fy = 0.0005f + rng.unit() * 0.002f;
        const float px = rng.unit() * 6.28f, py = rng.unit() * 6.28f;
        const float ax = 40 + rng.unit() * 50, ay = 40 + rng.unit() * 50;
        for (std::uint32_t x = 0; x < kW; ++x) cx[x * 3 + c] = ax * std::sin(fx * x + px) + 128;
        for (std::uint32_t y = 0; y < kH; ++y) cy[y * 3 + c] = ay * std::sin(fy * y + py);
    }
    // Texture: a coarse random grid (cells of 12 px) interpolated, and fine noise.
    constexpr std::uint32_t kCell = 12;
    const std::uint32_t gw = kW / kCell + 2, gh = kH / kCell + 2;
    std::vector<float> grid(static_cast<std::size_t>(gw) * gh);
    for (auto& g : grid) g = (rng.unit() - 0.5f) * 36.0f;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 3);
    for (std::uint32_t y = 0; y < kH; ++y) {
        const std::uint32_t gy = y / kCell;
        const float ty = static_cast<float>(y % kCell) / kCell;
        std::uint8_t* row = px.data() + static_cast<std::size_t>(y) * kW * 3;
        for (std::uint32_t x = 0; x < kW; ++x) {
            const std::uint32_t gx = x / kCell;
            const float tx = static_cast<float>(x % kCell) / kCell;
            const float* g0 = grid.data() + static_cast<std::size_t>(gy) * gw + gx;
            const float* g1 = g0 + gw;
            const float tex = (g0[0] * (1 - tx) + g0[1] * tx) * (1 - ty) + (g1[0] * (1 - tx) + g1[1] * tx) * ty;
            const std::uint32_t n = rng.next();
            for (int c = 0; c < 3; ++c) {
                const float noise = static_cast<float>(static_cast<int>((n >> (c * 8)) & 15) - 8) * 0.7f;
                const float v = cx[x * 3 + c] + cy[y * 3 + c] + tex + noise;
                row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, px.data(), kW, 0, kH, TJPF_RGB, &buf, &size, TJSAMP_422, 92, 0) != 0) std::abort();
    std::vector<std::uint8_t> out(buf, buf + size);
    tjFree(buf);
    if (seed % 5 == 1) {
        const auto seg = exif_block(6);
        out.insert(out.begin() + 2, seg.begin(), seg.end());
    }
    return out;
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& fn) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < n; i = next++) fn(i);
        });
    }
}

double seconds_for(const std::function<void()>& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void djpeg_with(const std::string& path, bool eighth) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* full[] = {"djpeg", "-outfile", "/dev/null", path.c_str(), nullptr};
    const char* scaled[] = {"djpeg", "-scale", "1/8", "-outfile", "/dev/null", path.c_str(), nullptr};
    const char** argv = eighth ? scaled : full;
    pid_t pid = 0;
    if (posix_spawnp(&pid, "djpeg", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "djpeg cannot be started (install libjpeg-turbo-progs)\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "djpeg failed on %s\n", path.c_str());
        std::exit(1);
    }
}

void djpeg(const std::string& path) { djpeg_with(path, false); }
void djpeg_eighth(const std::string& path) { djpeg_with(path, true); }

// The decode djpeg -scale 1/8 makes, with the same library calls, in this
// process on the same threads as the thumbnails: a new process per photo (as
// djpeg runs) is placed by the scheduler as a fresh task, which a thread of a
// busy machine is not.
void libjpeg_eighth(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::exit(1);
    jpeg_decompress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = 8;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * info.output_components);
    JSAMPROW rows[1] = {row.data()};
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(f);
}

void ours(const std::string& path) {
    if (!thumbnail::thumbnail_from_file(path)) {
        std::fprintf(stderr, "no thumbnail for %s\n", path.c_str());
        std::exit(1);
    }
}

// The way thumbnails were made before: the whole image decoded, oriented, then resampled.
void whole_image(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (!file_bytes::read_regular_file(path, bytes).empty()) std::exit(1);
    auto img = image::decode(bytes);
    if (!img) std::exit(1);
    auto oriented = image::apply_orientation(std::move(img).value(), exif::find_exif_segment(bytes).value_or(1));
    const auto size = thumbnail::target_size(oriented.width, oriented.height);
    auto small = image::to_rgb8(image::resize_area(oriented, size.width, size.height));
    if (!image::encode_jpeg(small, thumbnail::kQuality, thumbnail::kReserve)) std::exit(1);
}

// PSNR in dB of the row-sampled thumbnail pixels against the whole-image
// path's (full decode, orientation, area average).
double thumbnail_psnr(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (!file_bytes::read_regular_file(path, bytes).empty()) std::exit(1);
    const std::uint16_t orientation = exif::find_exif_segment(bytes).value_or(1);
    auto sampled = image::sample_jpeg(bytes, orientation, thumbnail::target_size);
    auto img = image::decode(bytes);
    if (!sampled || !*sampled || !img) std::exit(1);
    auto oriented = image::apply_orientation(std::move(img).value(), orientation);
    const auto size = thumbnail::target_size(oriented.width, oriented.height);
    const auto want = image::resize_area(oriented, size.width, size.height);
    const auto& got = **sampled;
    if (got.data.size() != want.data.size()) std::exit(1);
    double se = 0;
    for (std::size_t i = 0; i < got.data.size(); ++i) {
        const double d = double(got.data[i]) - double(want.data[i]);
        se += d * d;
    }
    const double mse = se / static_cast<double>(got.data.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Peak resident memory that a run over `dir` adds in a fresh process (this
// program again, in its --peak-child mode), in MiB: in this process the memory
// the allocator kept from earlier phases would hide it.
double peak_mib(const std::string& mode, const std::filesystem::path& dir, unsigned threads, int repeat) {
    const std::string cmd = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --peak-child " + mode +
                            " --dir '" + dir.string() + "' --threads " + std::to_string(threads) + " --repeat " +
                            std::to_string(repeat);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    double mib = -1;
    if (std::fscanf(p, "%lf", &mib) != 1) mib = -1;
    ::pclose(p);
    return mib;
}

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

std::string text_arg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return {};
}

// --peak-child ours|whole --dir D --threads T --repeat R: every photo of D, R
// times; prints the peak resident memory added, in MiB.
int peak_child(int argc, char** argv) {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(text_arg(argc, argv, "--dir"))) paths.push_back(e.path());
    const auto threads = static_cast<unsigned>(std::max(1, arg(argc, argv, "--threads", 8)));
    const auto repeat = static_cast<std::size_t>(std::max(1, arg(argc, argv, "--repeat", 1)));
    auto* fn = text_arg(argc, argv, "--peak-child") == "whole" ? whole_image : ours;
    const long before = status_kib("VmRSS:");
    parallel_for(paths.size() * repeat, threads, [&](std::size_t i) { fn(paths[i % paths.size()]); });
    std::printf("%.1f\n", (status_kib("VmHWM:") - before) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (!text_arg(argc, argv, "--peak-child").empty()) return peak_child(argc, argv);
    const auto images = static_cast<std::size_t>(std::max(1, arg(argc, argv, "--images", 50)));
    const auto threads = static_cast<unsigned>(std::max(1, arg(argc, argv, "--threads", 8)));
    const int rounds = std::max(1, arg(argc, argv, "--rounds", 3));
    const auto single =
        std::min<std::size_t>(images, static_cast<std::size_t>(std::max(1, arg(argc, argv, "--single", 12))));

    const auto dir = std::filesystem::temp_directory_path() / ("veldana-thumb-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths(images);
    std::vector<std::size_t> sizes(images);
    const double gen = seconds_for([&] {
        parallel_for(images, threads, [&](std::size_t i) {
            thread_local tjhandle tj = tjInitCompress();
            const auto bytes = camera_like_jpeg(i, tj);
            paths[i] = (dir / ("IMG_" + std::to_string(1000 + i) + ".JPG")).string();
            sizes[i] = bytes.size();
            std::ofstream(paths[i], std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        });
    });
    std::printf("%zu photos of %ux%u, %.2f-%.2f MB, generated in %.1f s; %u threads, best of %d rounds\n", images, kW,
                kH, *std::min_element(sizes.begin(), sizes.end()) / 1e6,
                *std::max_element(sizes.begin(), sizes.end()) / 1e6, gen, threads, rounds);

    auto rate = [&](std::size_t n, unsigned t, void (*fn)(const std::string&)) {
        return n / seconds_for([&] { parallel_for(n, t, [&](std::size_t i) { fn(paths[i]); }); });
    };
    double djpeg_n = 0, eighth_n = 0, ours_n = 0, whole_n = 0, djpeg_1 = 0, eighth_1 = 0, ours_1 = 0;
    // Each round's thumbnails beside that round's floor, run right after each
    // other, in turn first and second: a neighbour that loads the machine for a
    // while slows both sides of a round alike.
    std::vector<double> round_ratios, inproc_ratios;
    double inproc_n = 0;
    for (int r = 0; r < rounds; ++r) {
        double e = 0, o = 0, l = 0;
        if (r % 2 == 0) {
            e = rate(images, threads, djpeg_eighth);
            l = rate(images, threads, libjpeg_eighth);
            o = rate(images, threads, ours);
        } else {
            o = rate(images, threads, ours);
            l = rate(images, threads, libjpeg_eighth);
            e = rate(images, threads, djpeg_eighth);
        }
        round_ratios.push_back(o / e);
        inproc_ratios.push_back(o / l);
        eighth_n = std::max(eighth_n, e);
        inproc_n = std::max(inproc_n, l);
        ours_n = std::max(ours_n, o);
        djpeg_n = std::max(djpeg_n, rate(images, threads, djpeg));
        whole_n = std::max(whole_n, rate(images, threads, whole_image));
        djpeg_1 = std::max(djpeg_1, rate(single, 1, djpeg));
        eighth_1 = std::max(eighth_1, rate(single, 1, djpeg_eighth));
        ours_1 = std::max(ours_1, rate(single, 1, ours));
    }
    std::printf("%u threads: djpeg -scale 1/8 %.1f/s, thumbnail_from_file %.1f/s = %.2fx (goal >= 0.95x); "
                "djpeg full decode %.1f/s (thumbnails %.2fx), whole-image path %.1f/s = %.2fx\n",
                threads, eighth_n, ours_n, ours_n / eighth_n, djpeg_n, ours_n / djpeg_n, whole_n, whole_n / djpeg_n);
    auto spread = [](const char* floor, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("thumbnails to %s, round by round: median %.2fx, lowest %.2fx, highest %.2fx over %zu rounds\n",
                    floor, v[v.size() / 2], v.front(), v.back(), v.size());
    };
    spread("djpeg -scale 1/8", round_ratios);
    std::printf("%u threads: the same 1/8 decode in this process %.1f/s, thumbnails %.2fx\n", threads, inproc_n,
                ours_n / inproc_n);
    spread("the 1/8 decode in this process", inproc_ratios);
    double worst_psnr = 1e9, sum_psnr = 0;
    const std::size_t measured = std::min<std::size_t>(images, 10);
    for (std::size_t i = 0; i < measured; ++i) {
        const double p = thumbnail_psnr(paths[i]);
        worst_psnr = std::min(worst_psnr, p);
        sum_psnr += p;
    }
    std::printf("thumbnail PSNR against the full decode, over %zu photos: mean %.1f dB, lowest %.1f dB (goal >= 38)\n",
                measured, sum_psnr / static_cast<double>(measured), worst_psnr);
    std::printf("1 thread (%zu photos): djpeg %.1f ms, thumbnail_from_file %.1f ms = %.2fx the time (goal <= 1.10x); "
                "djpeg -scale 1/8 %.1f ms (thumbnails %.2fx its time)\n",
                single, 1000 / djpeg_1, 1000 / ours_1, djpeg_1 / ours_1, 1000 / eighth_1, eighth_1 / ours_1);

    const double once = peak_mib("ours", dir, threads, 1);
    const double twice = peak_mib("ours", dir, threads, 2);
    std::printf("peak memory added on %u threads: %.0f MiB over %zu photos, %.0f MiB over %zu (%.1f MiB a thread); "
                "whole-image path: %.0f MiB over %zu\n",
                threads, once, images, twice, 2 * images, twice / threads, peak_mib("whole", dir, threads, 1), images);
    std::filesystem::remove_all(dir);
    return 0;
}
