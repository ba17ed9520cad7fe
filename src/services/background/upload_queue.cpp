/*
 * Carries an upload from its queued id to a settled result. The shared worker loop starts
 * run_upload_job for an id; that claims the job, runs process_upload, repeats it within the same
 * attempt after waiting out an outage, and turns the last outcome into a status, a key release and
 * a progress event. The dedup key stays held while a retry is due and is released with a final
 * status. Whoever first sets the running entry's settled flag writes the result, so an attempt
 * that loses that exchange leaves the status alone.
 */
#include "background/upload_queue.hpp"

#include "background/deletion_queue.hpp"
#include "background/outage.hpp"
#include "background/upload_pipeline.hpp"
#include "background/worker.hpp"
#include "logging/log.hpp"

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::upload_queue";

// Called after the upload is already marked Completed, so a refused face job is logged and changes
// nothing about the upload.
void face_cascade(const WorkContext& ctx, const UploadJob& job, const std::string& photo_id) {
    // A face job lost in a crash is queued again by the start-up face bootstrap.
    auto queued = ctx.queue_face(FacePayload{job.payload.event_id, job.payload.user_id, photo_id}, job.batch_id);
    if (queued) return;
    if (queued.error().is(AppError::Variant::Validation))
        log::debug(kTarget, "auto-cascade face enqueue skipped (duplicate)");
    else
        log::warn(kTarget, "auto-cascade face enqueue skipped", {{"error", queued.error().text()}});
}

} // namespace

void upload_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, const rt::CancellationToken& token) {
    run_worker(queue, store, ctx, &run_upload_job, token);
}

// The job is read after its status is set, for the attempt count and owner in the event. A job no
// longer in the table gets no event, but its key is released all the same.
void dead_letter_upload_job(JobStore& store, const WorkContext& ctx, const std::string& job_id,
                            const std::string& error, const std::string& key) {
    auto& jobs = store.uploads.jobs();
    set_status(jobs, job_id, JobStatus::Deadlettered, std::optional<std::string>(error));
    store.uploads.keys().release(key);
    auto job = jobs.get(job_id);
    if (job)
        ctx.broadcast(
            progress::UploadFailed{job_id, job->payload.event_id, error, job->attempts, false, job->payload.user_id});
}

void run_upload_job(JobQueue& queue, JobStore& store, const WorkContext& ctx, const std::string& job_id,
                    std::uint64_t serial, const rt::CancellationToken& task_token) {
    const RetryPolicy policy = queue.retry();
    auto& jobs = store.uploads.jobs();
    // A child token: cancelling this attempt leaves the task's own token untouched, while a
    // cancelled task still stops the attempt.
    const rt::CancellationToken token = task_token.child();
    auto claimed = claim_registered(store, ctx, jobs, JobKind::Upload, job_id, serial, token);
    if (!claimed) return;
    // Must return before running is dereferenced below: a claim with a bad id registers nothing
    // and carries a null pointer.
    if (claimed->bad_id) return dead_letter_upload_job(store, ctx, job_id, *claimed->bad_id, dedup_key(claimed->job));
    const auto* copy = &claimed->job;
    const std::string key = dedup_key(*copy);
    const auto event_id = claimed->event_id;
    const auto user_id = claimed->user_id;
    auto running = claimed->running;
    ctx.broadcast(
        progress::UploadStarted{job_id, copy->payload.event_id, copy->payload.file_path, copy->payload.user_id});
    const auto started = std::chrono::steady_clock::now();
    UploadOutcome outcome = process_upload(queue, store, ctx, *copy, event_id, user_id, *running, token);
    // A store that cannot be reached, or a database that cannot write, spends
    // no attempt, however long it lasts: this one waits for it and runs again.
    const auto outlasted = [&] {
        // The count is lowered for the length of the wait: a job on attempt 3 is recorded as 2
        // while the outage lasts and as 3 again afterwards.
        return uncounted_while(store, ctx, jobs, job_id, [&] {
            if (outcome.unwritable)
                return outlast_unwritable_store(*ctx.deps.db, *running, ctx.options.store_outage, token);
            // With no storage configured this is false, and the failure goes on to the ordinary
            // retry decision.
            return ctx.deps.storage &&
                   outlast_store_outage(*ctx.deps.storage, *running, ctx.options.store_outage, token);
        });
    };
    // Gathered across rounds, because the next process_upload overwrites outcome and the claim in
    // it.
    std::vector<bson::ObjectId> left_claims;
    const photos::ObjectLedger ledger =
        ctx.deps.db ? object_ledger(*ctx.deps.db, ctx.deps.wake_cleanup) : photos::ObjectLedger{};
    const auto hand_on_left_claims = [&] {
        // A claim leaves the list once abandon succeeds; the others stay for the next call.
        if (ledger) std::erase_if(left_claims, [&](const bson::ObjectId& c) { return ledger.abandon(c).ok(); });
    };
    for (;;) {
        if (outcome.left_claim) left_claims.push_back(*outcome.left_claim);
        // The order matters: outlasted() may block, so it is asked last, and just for a retryable
        // failure.
        if (outcome.kind != UploadOutcome::Kind::Failure || !outcome.retryable || !outlasted()) break;
        hand_on_left_claims();
        outcome = process_upload(queue, store, ctx, *copy, event_id, user_id, *running, token);
    }
    hand_on_left_claims(); // what is still left, the next start hands on
    // Cancellation overrides whatever the attempt returned, so a retryable error brought on by the
    // stop is not queued again.
    if (token.is_cancelled()) outcome = UploadOutcome::cancelled();
    // Comes before the settled check, so the entry is removed even when another party has settled
    // the job.
    store.unregister_running(job_id, running, serial);
    // The stuck detector or a force-abort may have settled the job already.
    if (running->settled.exchange(true)) return;

    // Both come from the attempt's own copy, which stays valid even if the table drops the job
    // meanwhile.
    const auto& event = copy->payload.event_id;
    const auto& owner = copy->payload.user_id;
    auto duration_ms = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    };
    switch (outcome.kind) {
    case UploadOutcome::Kind::Uploaded:
        // A given but empty optional clears the last error of earlier attempts; the Cancelled case
        // passes none and so keeps it.
        set_status(jobs, job_id, JobStatus::Completed, std::optional<std::string>());
        store.uploads.keys().release(key);
        ctx.broadcast(progress::UploadCompleted{job_id, event, outcome.photo_id, duration_ms(), owner});
        if (outcome.photo_id) face_cascade(ctx, *copy, *outcome.photo_id);
        return;
    case UploadOutcome::Kind::Duplicate:
        set_status(jobs, job_id, JobStatus::Completed, std::optional<std::string>());
        store.uploads.keys().release(key);
        ctx.broadcast(progress::UploadDuplicate{job_id, event, outcome.photo_id, owner});
        // Here the id names the photo that already existed; its face job is requested too.
        if (outcome.photo_id) face_cascade(ctx, *copy, *outcome.photo_id);
        return;
    case UploadOutcome::Kind::Cancelled:
        set_status(jobs, job_id, JobStatus::Cancelled);
        store.uploads.keys().release(key);
        return;
    case UploadOutcome::Kind::Failure: break;
    }
    // A failure: the retry decision reads the job again.
    auto now = jobs.with(job_id, [&](UploadJob* j) -> std::optional<std::uint32_t> {
        if (!j) return std::nullopt;
        j->last_error = outcome.error;
        // The count already includes this attempt, added when it was claimed. With max_attempts 3,
        // a retryable failure on attempt 2 gives Failed, on attempt 3 Deadlettered.
        j->status =
            outcome.retryable && j->attempts < policy.max_attempts ? JobStatus::Failed : JobStatus::Deadlettered;
        return j->attempts;
    });
    if (!now) return;
    // Uses the count returned from under the table's lock, so it agrees with the status just
    // written.
    const bool will_retry = outcome.retryable && *now < policy.max_attempts;
    // Released before the event, as on completion: whoever the final failure prompts to queue the file again
    // must find it free.
    if (!will_retry) store.uploads.keys().release(key);
    ctx.broadcast(progress::UploadFailed{job_id, event, outcome.error, *now, will_retry, owner});
    if (!will_retry) return;
    const std::uint64_t delay = retry_delay_ms(policy, *now);
    // The jitter is added on top of the back-off, and the key stays held throughout the wait.
    const std::uint64_t wait = delay + retry_jitter_ms(delay);
    queue.requeue_after(job_id, std::chrono::milliseconds(static_cast<std::int64_t>(wait)));
}

} // namespace veldana::background
