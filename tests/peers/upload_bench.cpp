/*
 * Makes large test photos, times shell commands run over them in parallel, and reads or resets
 * this process's memory and processor figures. The photos are encoded in a forked child that
 * reports back through its exit status alone. The curl upload is a command builder handed to the
 * general shell runner, whose threads draw files from one shared counter. A caller that wants the
 * peak of a single run resets it before that run and reads it after.
 */
#include "peers/upload_bench.hpp"

#include "storage/image.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace peers {

namespace fs = std::filesystem;

namespace {

void write_camera_jpeg(const fs::path& path, std::uint32_t seed) {
    veldana::storage::image::Image img;
    img.width = 6000;
    img.height = 4000;
    img.channels = 3;
    img.data.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    std::minstd_rand rng(seed);
    std::uint8_t* p = img.data.data();
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            // One noise value from 0 to 23 serves all three channels, doubled in the third. Sums
            // past 255 wrap: x = 5999 with noise 23 and seed 0 gives 249 + 23 = 272, stored as 16.
            const int noise = static_cast<int>(rng() % 24);
            *p++ = static_cast<std::uint8_t>((x / 24 + noise + seed) & 0xFF);
            *p++ = static_cast<std::uint8_t>((y / 16 + noise) & 0xFF);
            *p++ = static_cast<std::uint8_t>(((x + y) / 40 + noise * 2) & 0xFF);
        }
    }
    auto bytes = veldana::storage::image::encode_jpeg(img, 92, 16 << 20);
    // Runs in the child, where a nonzero exit makes the parent return an empty list.
    if (!bytes) std::_Exit(2);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::_Exit(3);
    std::fwrite(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
}

} // namespace

std::vector<fs::path> write_camera_jpegs(const fs::path& dir, int files) {
    fs::create_directories(dir);
    std::vector<fs::path> paths;
    // Built before the fork, so parent and child hold the same names.
    for (int i = 0; i < files; ++i) paths.push_back(dir / ("DSC_" + std::to_string(1000 + i) + ".JPG"));
    if (pid_t child = ::fork(); child == 0) {
        {
            // The inner scope joins the workers before _Exit, which runs no destructors and would
            // end them in mid-file.
            std::vector<std::jthread> workers;
            for (int w = 0; w < 3; ++w)
                workers.emplace_back([&, w] {
                    // Worker 1 takes files 1, 4, 7 and so on, so no two workers write the same
                    // path.
                    for (int i = w; i < files; i += 3) write_camera_jpeg(paths[i], static_cast<std::uint32_t>(i));
                });
        }
        std::_Exit(0);
    } else {
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    }
    return paths;
}

double shell_all(const std::vector<fs::path>& files, int parallel,
                 const std::function<std::string(const fs::path&)>& command, std::size_t* failed) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0}, failures{0};
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < parallel; ++w)
            workers.emplace_back([&] {
                // The atomic increment gives each index to one worker, and an index past the end
                // stops the worker that drew it.
                for (std::size_t i; (i = next++) < files.size();) {
                    if (std::system(command(files[i]).c_str()) != 0) ++failures;
                }
            });
    }
    if (failed) *failed = failures;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double curl_put_all(const S3Peer& peer, const std::vector<fs::path>& files, int parallel, const std::string& prefix,
                    std::size_t* failed) {
    return shell_all(
        files, parallel,
        [&](const fs::path& file) {
            // With -f curl exits nonzero on an HTTP error status, which is how the runner comes to
            // count a refused PUT as failed.
            return "curl -sf -o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "
                   "--aws-sigv4 'aws:amz:us-east-1:s3' --user '" +
                   peer.options().access_key + ":" + peer.options().secret_key + "' -T '" + file.string() + "' '" +
                   peer.endpoint() + "/" + peer.options().bucket + "/" + prefix + file.filename().string() + "'";
        },
        failed);
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (const auto& f : files) n += fs::file_size(f, ec);
    return n;
}

double peak_rss_mb() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in units of 1024 bytes, so 204800 becomes 200.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

namespace {

double cpu_of(int who) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

} // namespace

double cpu_seconds() { return cpu_of(RUSAGE_SELF); }

// Children count once they have been waited for; std::system waits, so finished curl runs are
// included.
double children_cpu_seconds() { return cpu_of(RUSAGE_CHILDREN); }

bool reset_peak_rss() {
    // What the allocator keeps of earlier runs goes back first, so the new peak is this run's.
    ::malloc_trim(0);
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool written = std::fputs("5", f) >= 0;
    // The text is buffered, so a refusal by the kernel may show up only at fclose. Calling it
    // first also closes the file when fputs failed.
    return std::fclose(f) == 0 && written;
}

} // namespace peers
