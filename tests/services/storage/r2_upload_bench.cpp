// The object-store client's own ceiling: R2Storage::upload_file from many
// threads against the null S3 endpoint (tests/peers/null_s3.js, which checks
// each signature and drops the bodies), beside the same number of parallel
// `curl --aws-sigv4` PUTs of the same files in the same run.
//
//   bench_r2_upload [--files 40] [--mb 4] [--threads 10] [--big-mb 200] [--rounds 3]
#include "peers/s3_peer.hpp"
#include "storage/r2_simple.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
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

using namespace veldana;

void write_file(const std::string& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> buf(1 << 16);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : buf) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - done, buf.size() * 8);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

double seconds_for(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

bool curl_put(const peers::S3Peer& peer, const std::string& path, const std::string& key) {
    // Virtual-hosted: curl, too, resolves any *.localhost to the loopback address.
    const std::string url = "http://" + peer.options().bucket + ".localhost:" + std::to_string(peer.port()) + "/" + key;
    const std::string user = peer.options().access_key + ":" + peer.options().secret_key;
    const char* argv[] = {"curl",        "-sf",
                          "-o",          "/dev/null",
                          "--aws-sigv4", "aws:amz:auto:s3",
                          "--user",      user.c_str(),
                          "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD",
                          "-T",          path.c_str(),
                          url.c_str(),   nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const auto files = static_cast<std::size_t>(std::max(1, arg(argc, argv, "--files", 40)));
    const auto mb = static_cast<std::uint64_t>(std::max(1, arg(argc, argv, "--mb", 4)));
    const auto threads = static_cast<unsigned>(std::max(1, arg(argc, argv, "--threads", 10)));
    const auto big_mb = static_cast<std::uint64_t>(std::max(100, arg(argc, argv, "--big-mb", 200)));
    const int rounds = std::max(1, arg(argc, argv, "--rounds", 3));

    peers::S3PeerOptions o;
    o.discard = true;
    o.workers = 4;
    peers::S3Peer peer(o);
    storage::r2_simple::R2Settings s;
    s.endpoint = "http://localhost:" + std::to_string(peer.port()); // virtual-hosted, as R2
    s.access_key_id = o.access_key;
    s.secret_access_key = o.secret_key;
    s.bucket = o.bucket;
    s.public_url = "https://cdn.example.test";
    const storage::R2Storage r2(s);

    const auto dir = std::filesystem::temp_directory_path() / ("veldana-r2-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> paths(files);
    for (std::size_t i = 0; i < files; ++i) {
        paths[i] = (dir / ("p" + std::to_string(i) + ".jpg")).string();
        write_file(paths[i], mb << 20, i);
    }
    const std::string big = (dir / "big.bin").string();
    write_file(big, big_mb << 20, 999);
    const double total_mb = static_cast<double>(files * mb);

    double ours = 0, curl = 0, multipart = 0;
    std::atomic<int> failures{0};
    for (int r = 0; r < rounds; ++r) {
        ours = std::max(ours, total_mb / seconds_for([&] {
                                  parallel_for(files, threads, [&](std::size_t i) {
                                      if (!r2.upload_file(paths[i], "bench/" + std::to_string(i), "image/jpeg"))
                                          ++failures;
                                  });
                              }));
        curl = std::max(curl, total_mb / seconds_for([&] {
                                  parallel_for(files, threads, [&](std::size_t i) {
                                      if (!curl_put(peer, paths[i], "bench/" + std::to_string(i))) ++failures;
                                  });
                              }));
        multipart = std::max(multipart, static_cast<double>(big_mb) / seconds_for([&] {
                                            if (!r2.upload_file(big, "bench/big", "application/octet-stream"))
                                                ++failures;
                                        }));
    }
    const auto stats = peer.null_stats();
    std::printf("%zu files of %llu MiB on %u threads, best of %d rounds (null endpoint, 4 workers)\n", files,
                static_cast<unsigned long long>(mb), threads, rounds);
    std::printf("R2Storage::upload_file %.0f MiB/s, %u parallel curl PUTs %.0f MiB/s = %.2fx curl\n", ours, threads,
                curl, ours / curl);
    std::printf("one %llu MiB multipart upload (%llu MiB parts, 4 in flight): %.0f MiB/s\n",
                static_cast<unsigned long long>(big_mb),
                static_cast<unsigned long long>(storage::r2_simple::part_size_for(big_mb << 20) >> 20), multipart);
    std::printf("endpoint: %llu requests, %llu refused, %.0f MiB received; failures: %d\n",
                static_cast<unsigned long long>(stats.at("requests")),
                static_cast<unsigned long long>(stats.at("refused")),
                static_cast<double>(stats.at("body_bytes")) / (1 << 20), failures.load());
    std::filesystem::remove_all(dir);
    return failures.load() == 0 && stats.at("refused") == 0 ? 0 : 1;
}
