#pragma once

#include "error/result.hpp"
#include "text/shared_text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The records of background work: upload and face jobs with their payloads,
// statuses and duplicate keys, and their JSON form (the form inside queue.json).
namespace veldana::background {

using Json = nlohmann::ordered_json;
// A UTC instant with nanoseconds, as job creation times keep it.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// The texts of a record: a waiting job is held by the hundred thousand, so its
// texts are shared, and what jobs repeat (event, user, batch, folder) is held
// once through the job store's pool.
using Text = text::SharedText;

enum class JobStatus { Pending, Running, Paused, Completed, Failed, Cancelled, Deadlettered };
enum class JobKind { Upload, Face };

std::string_view status_name(JobStatus status);
std::optional<JobStatus> parse_status(std::string_view text);
// Completed, cancelled or deadlettered: no worker touches such a job again.
bool is_final(JobStatus status);
// "upload" / "face" in JSON.
std::string_view kind_name(JobKind kind);
// "Upload" / "Face" in log fields.
std::string_view kind_debug(JobKind kind);
std::optional<JobKind> parse_kind(std::string_view text);

struct UploadPayload {
    Text event_id;
    Text user_id;
    Text file_path;
    std::optional<Text> file_hash;
    std::optional<Text> folder_name;
    std::optional<std::uint8_t> compression_quality;
    std::optional<Text> resize_root;
    bool operator==(const UploadPayload&) const = default;
};

struct FacePayload {
    Text event_id;
    Text user_id;
    Text photo_id;
    bool operator==(const FacePayload&) const = default;
};

template <typename Payload>
struct Job {
    Text id;
    Payload payload;
    std::uint32_t attempts = 0;
    JobStatus status = JobStatus::Pending;
    std::optional<Text> last_error;
    UtcTime created_at{};
    std::optional<Text> batch_id;
    bool operator==(const Job&) const = default;
};

using UploadJob = Job<UploadPayload>;
using FaceJob = Job<FacePayload>;

// A folder brought into an event: what the walk that queues its files needs,
// kept on disk from its acceptance to its end so that a crash does not cut it short.
struct FolderRun {
    std::string event_id;
    std::string user_id;
    std::string folder_path; // as received
    std::string batch_id;
    std::optional<std::string> batch_folder_name;
    bool name_given = false;
    std::optional<std::uint8_t> compression_quality;
    bool recursive = true;
    bool operator==(const FolderRun&) const = default;
};

// "upload::{event_id}::{file_hash or file_path}".
std::string dedup_key(const UploadPayload& payload);
// "face::{event_id}::{photo_id}".
std::string dedup_key(const FacePayload& payload);
template <typename P>
std::string dedup_key(const Job<P>& job) {
    return dedup_key(job.payload);
}

// A random version 4 UUID, 36 lower-case characters.
std::string new_job_id();

UtcTime utc_now();
// YYYY-MM-DDTHH:MM:SS, a fraction of 3, 6 or 9 digits only when needed, then Z.
std::string format_rfc3339(UtcTime t);
// Any RFC 3339 date-time with any offset, as the same instant in UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

Json to_json(const UploadJob& job);
Json to_json(const FaceJob& job);
// Strict readers: required keys present, optional keys may be null or absent,
// unknown keys skipped, wrong types and ranges refused. The text is the cause.
Result<UploadJob> upload_job_from_json(const Json& value);
Result<FaceJob> face_job_from_json(const Json& value);
Json to_json(const FolderRun& run);
Result<FolderRun> folder_run_from_json(const Json& value);

} // namespace veldana::background
