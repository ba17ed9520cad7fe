#pragma once

#include "background/job.hpp"
#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/work_context.hpp"
#include "bson/object_id.hpp"
#include "rt/cancellation.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The work of one upload attempt: read the file as the job found it, and take
// it in through the photo intake (photos/intake), recompressed when asked, with
// the queue's progress, pacing and liveness; a stop of the intake becomes a
// retry, a wait for the database's disk, or the end of the job.
namespace veldana::background {

struct UploadOutcome {
    enum class Kind { Uploaded, Duplicate, Failure, Cancelled };
    Kind kind = Kind::Failure;
    std::optional<std::string> photo_id; // the new photo, or the existing one of a duplicate
    std::string error;
    bool retryable = false;
    bool unwritable = false; // the database could not write: the attempt waits for it
    // The claim of objects this attempt wrote that could not be handed to the
    // clean-up yet (the database could not write): the caller tries again.
    std::optional<bson::ObjectId> left_claim;

    static UploadOutcome failure(std::string error, bool retryable) {
        UploadOutcome out;
        out.error = std::move(error);
        out.retryable = retryable;
        return out;
    }
    // A failed write of a record; waits when the store cannot write for now.
    static UploadOutcome write_failure(std::string what, const AppError& e);
    static UploadOutcome cancelled() {
        UploadOutcome out;
        out.kind = Kind::Cancelled;
        return out;
    }
    static UploadOutcome of(Kind kind, std::optional<std::string> photo_id) {
        UploadOutcome out;
        out.kind = kind;
        out.photo_id = std::move(photo_id);
        return out;
    }
};

UploadOutcome process_upload(JobQueue& queue, JobStore& store, const WorkContext& ctx, const UploadJob& job,
                             const bson::ObjectId& event_id, const bson::ObjectId& user_id, RunningJob& running,
                             const rt::CancellationToken& token);

// The media type by extension; "application/octet-stream" when unknown.
std::string mime_for_path(const std::filesystem::path& path);
// The sibling "{name}_resized" of the last component; none without one.
std::optional<std::filesystem::path> resized_path(const std::filesystem::path& path);
// Where the local copy of a recompressed file goes (see the folder upload).
std::optional<std::filesystem::path> resized_copy_path(const std::filesystem::path& file,
                                                       const std::optional<std::string>& resize_root);

// The URL form the queue stored before it used the store's own base:
// R2_PUBLIC_URL without trailing "/" then "/" and the key; the bare key without
// it. Older records still hold it, so clean-ups match it.
std::string public_url(std::string_view key);

// Marks the attempt alive on every call; broadcasts the first call, the last
// (done equal to total, once), and at least every 256 KiB between.
class UploadProgressReporter {
public:
    UploadProgressReporter(const WorkContext& ctx, std::string job_id, std::string event_id, RunningJob& running)
        : ctx_(ctx), job_id_(std::move(job_id)), event_id_(std::move(event_id)), running_(running) {}
    void operator()(std::uint64_t done, std::uint64_t total);

private:
    const WorkContext& ctx_;
    std::string job_id_, event_id_;
    RunningJob& running_;
    std::atomic<std::uint64_t> last_{0};
    std::atomic<bool> started_{false};
};

} // namespace veldana::background
