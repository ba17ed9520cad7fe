#pragma once

#include "background/manager.hpp"

#include <string>

// The upload worker and its attempts: statuses, events, retries with back-off
// and jitter, dead-lettering, and the face job that follows every stored photo.
namespace veldana::background {

// Runs until the upload queue is closed or the token is cancelled.
void upload_worker(BackgroundManager& m, const rt::CancellationToken& token);

// One attempt of one job; the task's token aborts it.
void run_upload_job(BackgroundManager& m, const std::string& job_id, std::uint64_t serial,
                    const rt::CancellationToken& task_token);

// For jobs whose ids cannot be read: dead-lettered at once, key released.
void dead_letter_upload_job(BackgroundManager& m, const std::string& job_id, const std::string& error,
                            const std::string& key);

} // namespace veldana::background
