#pragma once

#include "background/job.hpp"
#include "background/job_store.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The queue snapshot "queue.json" on disk: pending, running and failed jobs,
// written whole when the queue journal is folded into it.
namespace veldana::background {

inline constexpr std::uint32_t kSnapshotVersion = 1;

struct HeldJobs {
    std::vector<UploadJob> uploads;
    std::vector<FaceJob> faces;
    bool empty() const { return uploads.empty() && faces.empty(); }
};

struct QueueSnapshot {
    std::uint32_t version = kSnapshotVersion;
    std::vector<UploadJob> upload_queue;
    std::vector<FaceJob> face_queue;
    UtcTime snapshot_at{};
    // The first journal not folded in (key "journal"); none in a file written
    // without journals, after which every journal found applies.
    std::optional<std::uint64_t> journal;
    // Jobs kept aside because their event was missing at a start (key "held",
    // {"upload": [...], "face": [...]}, written when there are any): each start
    // queues again those whose event is back, until the user discards them.
    HeldJobs held;
};

struct SnapshotStore {
    std::filesystem::path path;
    std::mutex write_lock; // held for the whole of every save
};

QueueSnapshot build_snapshot(const JobStore& store);
// Pretty-printed with two spaces, no newline at the end.
std::string serialize_snapshot(const QueueSnapshot& snapshot);
Result<QueueSnapshot> parse_snapshot(std::string_view text);
// Temporary file, written a piece at a time (never whole in memory), flushed
// to disk, renamed into place, the folder flushed; the error carries the
// operating system's text.
Status save_snapshot(SnapshotStore& store, const QueueSnapshot& snapshot);
// The same, answering the size of the file written.
Result<std::uint64_t> save_snapshot_sized(SnapshotStore& store, const QueueSnapshot& snapshot);
// Never fails: a missing file, a corrupt one (kept aside as
// "queue.json.corrupt-{time}") and another version all give an empty snapshot.
QueueSnapshot load_snapshot(const std::filesystem::path& path);

} // namespace veldana::background
