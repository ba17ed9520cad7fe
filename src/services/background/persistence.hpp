#pragma once

#include "background/job.hpp"
#include "background/job_store.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// The queue snapshot "queue.json": pending, running and failed jobs kept on
// disk every 2 s and at exit, and replayed into the queues at the next start.
namespace veldana::background {

class BackgroundManager;

inline constexpr std::uint32_t kSnapshotVersion = 1;

struct QueueSnapshot {
    std::uint32_t version = kSnapshotVersion;
    std::vector<UploadJob> upload_queue;
    std::vector<FaceJob> face_queue;
    UtcTime snapshot_at{};
};

struct SnapshotStore {
    std::filesystem::path path;
    std::mutex write_lock; // held for the whole of every save
};

QueueSnapshot build_snapshot(const JobStore& store);
// Pretty-printed with two spaces, no newline at the end.
std::string serialize_snapshot(const QueueSnapshot& snapshot);
Result<QueueSnapshot> parse_snapshot(std::string_view text);
// Temporary file, flushed to disk, renamed into place; the error carries the
// operating system's text.
Status save_snapshot(SnapshotStore& store, const QueueSnapshot& snapshot);
// Never fails: a missing file, a corrupt one (kept aside as
// "queue.json.corrupt-{time}") and another version all give an empty snapshot.
QueueSnapshot load_snapshot(const std::filesystem::path& path);

// One-shot: loads the file, re-registers its jobs, starts the snapshot loop
// (so that no save comes before the file was read), then re-queues the ids.
void replay_snapshot(BackgroundManager& m);

// Saves every snapshot period until the token is cancelled, except after the exit flush.
void run_snapshot_loop(BackgroundManager& m, const rt::CancellationToken& token);

} // namespace veldana::background
