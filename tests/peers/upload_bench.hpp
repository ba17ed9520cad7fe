#pragma once

#include "peers/s3_peer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Pieces of the upload benchmarks: camera-like files, the raw ceiling of the
// same files sent by curl to the same peer, and the peak resident memory.
// Targets that use them add tests/peers/upload_bench.cpp to their sources.
namespace peers {

// `files` JPEGs of 6000 × 4000 sensor-like pixels (smooth gradients with fine
// noise, about 8-12 MB at quality 92), named DSC_{1000 + i}.JPG. Made in a
// child process, three at a time, so that its buffers stay out of the
// caller's peak memory. Returns the files written.
std::vector<std::filesystem::path> write_camera_jpegs(const std::filesystem::path& dir, int files);

// PUTs each file with `curl -T`, `parallel` curls at a time, signed with SigV4,
// to "{bucket}/{prefix}{file name}" path-style. The seconds taken; failures
// are counted in `failed`.
double curl_put_all(const S3Peer& peer, const std::vector<std::filesystem::path>& files, int parallel,
                    const std::string& prefix, std::size_t* failed = nullptr);

// Runs `command(file)` through the shell for each file, `parallel` at a time:
// the floor of a job the standard tools do alone. The seconds taken; commands
// that fail are counted in `failed`.
double shell_all(const std::vector<std::filesystem::path>& files, int parallel,
                 const std::function<std::string(const std::filesystem::path&)>& command,
                 std::size_t* failed = nullptr);

std::uint64_t total_size(const std::vector<std::filesystem::path>& files);

// This process's peak resident memory so far (since the last reset), in MB.
double peak_rss_mb();

// Processor time (user and system) so far of this process, and of the child
// processes it has waited for, in seconds: what a run costs whatever else the
// machine is running.
double cpu_seconds();
double children_cpu_seconds();

// Starts the peak over from the memory resident now, after handing back what
// the allocator keeps unused (Linux 4.0 on), so that one process measures
// several runs; false where the kernel cannot.
bool reset_peak_rss();

} // namespace peers
