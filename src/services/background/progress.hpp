#pragma once

#include "background/job.hpp"
#include "error/result.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Every step of the background work as one record, sent on the manager's
// broadcast channel and turned by one forwarder into a window event.
namespace veldana::background {

inline constexpr std::size_t kProgressCapacity = 131'072;

namespace progress {
// A job's record ends with `user_id`, the job's owner (24 lower-case hex
// digits), also the last key of its payload: a window shows it only to that
// user's session or an administrator's.
// Its texts share the job's buffers: a folder of a hundred thousand photos
// leaves as many of these in the channel's ring, which would otherwise hold six
// copies of its texts for each.
struct UploadEnqueued {
    Text job_id, event_id, file_path;
    std::optional<Text> batch_id;
    // The gallery folder the photo goes to; the page needs it to queue a retry of the same file.
    std::optional<Text> folder_name;
    Text user_id;
};
struct UploadStarted {
    std::string job_id, event_id, file_path;
    std::string user_id;
};
struct UploadProgress {
    std::string job_id, event_id;
    std::uint64_t bytes_done = 0, bytes_total = 0;
    std::string user_id;
};
struct UploadCompleted {
    std::string job_id, event_id;
    std::optional<std::string> photo_id;
    std::uint64_t duration_ms = 0;
    std::string user_id;
};
struct UploadFailed {
    std::string job_id, event_id, error;
    std::uint32_t attempts = 0;
    bool will_retry = false;
    std::string user_id;
};
struct UploadDuplicate {
    std::string job_id, event_id;
    std::optional<std::string> existing_photo_id;
    std::string user_id;
};
struct FaceEnqueued {
    std::string job_id, event_id, photo_id;
    std::optional<std::string> batch_id;
    std::string user_id;
};
struct FaceStarted {
    std::string job_id, event_id, photo_id;
    std::string user_id;
};
struct FaceCompleted {
    std::string job_id, event_id, photo_id;
    std::uint32_t faces_found = 0;
    std::string user_id;
};
struct FaceFailed {
    std::string job_id, event_id, photo_id, error;
    std::uint32_t attempts = 0;
    bool will_retry = false;
    std::string user_id;
};
struct QueuePaused {
    JobKind kind;
};
struct QueueResumed {
    JobKind kind;
};
struct QueueDrained {
    JobKind kind;
};
struct JobCancelled {
    std::string job_id;
    JobKind kind;
    std::string user_id;
};
struct JobStuck {
    std::string job_id;
    JobKind kind;
    std::string user_id;
};
struct HeartbeatCounts {
    std::uint64_t upload_pending = 0, upload_running = 0, upload_failed = 0;
    std::uint64_t face_pending = 0, face_running = 0, face_failed = 0;
    HeartbeatCounts& operator+=(const HeartbeatCounts& other);
};
// The counts of every job, which the program's own listeners (the tray) hear,
// and each owner's share of them (by user id), from which a window is given
// the counts of the users its session may see.
struct Heartbeat : HeartbeatCounts {
    std::map<std::string, HeartbeatCounts> owners;
};
struct FolderWalkComplete {
    std::string batch_id, event_id;
    std::uint32_t total_files = 0, enqueued = 0, duplicates = 0, errors = 0;
    std::string user_id;
};
} // namespace progress

using ProgressEvent =
    std::variant<progress::UploadEnqueued, progress::UploadStarted, progress::UploadProgress, progress::UploadCompleted,
                 progress::UploadFailed, progress::UploadDuplicate, progress::FaceEnqueued, progress::FaceStarted,
                 progress::FaceCompleted, progress::FaceFailed, progress::QueuePaused, progress::QueueResumed,
                 progress::QueueDrained, progress::JobCancelled, progress::JobStuck, progress::Heartbeat,
                 progress::FolderWalkComplete>;

using ProgressSender = rt::Broadcast<ProgressEvent>;
using ProgressReceiver = rt::BroadcastReceiver<ProgressEvent>;

// "upload-progress", "face-progress", "queue-status", "queue-job",
// "queue-heartbeat" or "folder-walk".
std::string_view window_event_name(const ProgressEvent& event);
// {"type": ..., then the variant's fields in order}.
Json to_json(const ProgressEvent& event);
// Writes "kind": "upload" | "face".
void serialize_job_kind(Json& out, JobKind kind);

// The user whose job a record reports; none for the records of a whole queue
// (paused, resumed, drained, the heartbeat).
std::optional<std::string_view> owner_of(const ProgressEvent& event);

// Who hears a window event: the pages and the program's own listeners, or one side.
enum class Reach { Everyone, Pages, Program };
// The shell's emit, handed down from the application layer.
using Emitter = std::function<Status(std::string_view event, const Json& payload, Reach reach)>;
// Whether the session signed in now may see the jobs of this user: the window
// shows one user's work, and a job reports on after its user signed out.
using Audience = std::function<bool(std::string_view user_id)>;

// The heartbeat a window gets: the counts of the owners the audience may see
// (every owner without an audience), and no owners.
progress::Heartbeat window_heartbeat(const progress::Heartbeat& beat, const Audience& audience);

// Emits every record in the order received until the channel closes or the
// token is cancelled; a job's record only when the audience may see its owner
// (every record without an audience). A heartbeat goes to the program's
// listeners whole and to the pages as window_heartbeat gives it. A receiver
// that fell behind logs how many records it missed and goes on with the
// oldest one still held.
void forward_progress_events(const Emitter& emit, const Audience& audience, ProgressReceiver receiver,
                             const rt::CancellationToken& token);

} // namespace veldana::background
