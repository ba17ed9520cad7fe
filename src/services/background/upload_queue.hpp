#pragma once

#include "background/job_queue.hpp"
#include "background/job_store.hpp"
#include "background/work_context.hpp"

#include <string>

// The upload worker and its attempts: statuses, events, retries with back-off
// and jitter, dead-lettering, and the face job that follows every stored photo.
namespace veldana::background {

// Runs until the upload queue is closed or the token is cancelled.
void upload_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, const rt::CancellationToken& token);

// One attempt of one job; the task's token aborts it.
void run_upload_job(JobQueue& queue, JobStore& store, const WorkContext& ctx, const std::string& job_id,
                    std::uint64_t serial, const rt::CancellationToken& task_token);

// For jobs whose ids cannot be read: dead-lettered at once, key released.
void dead_letter_upload_job(JobStore& store, const WorkContext& ctx, const std::string& job_id,
                            const std::string& error, const std::string& key);

} // namespace veldana::background
