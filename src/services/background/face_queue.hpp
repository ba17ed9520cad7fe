#pragma once

#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/work_context.hpp"
#include "error/expected.hpp"

#include <cstdint>
#include <string>

// The face worker and the face pipeline: each face job sends its photo to the
// sidecar and records the face count on the photo.
namespace veldana::background {

void run_face_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, const rt::CancellationToken& token);
void run_face_job(JobQueue& queue, JobStore& store, const WorkContext& ctx, const std::string& job_id,
                  std::uint64_t serial, const rt::CancellationToken& task_token);
void dead_letter_face_job(JobStore& store, const WorkContext& ctx, const std::string& job_id, const std::string& error,
                          const std::string& key);

struct FaceFailure {
    std::string error;
    bool retryable = true;
    // The photo is gone (removed, or never of this event): the job ends
    // cancelled, since nothing is left for it to do and nothing failed.
    bool gone = false;
};
// The number of faces found, or the failure.
using FaceResult = Expected<std::uint32_t, FaceFailure>;

FaceResult process_face_job(JobStore& store, const WorkContext& ctx, const FaceJob& job, RunningJob& running,
                            const rt::CancellationToken& token);

// "{code} {reason}", "<unknown status code>" for codes without a standard phrase.
std::string status_line(long code);

} // namespace veldana::background
