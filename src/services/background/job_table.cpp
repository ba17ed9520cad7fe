/*
 * Queues, cancels and clears the jobs of one kind, keeping the job table, the set of duplicate
 * keys and the journal in step. An enqueue takes its event's lock, claims the key, has the journal
 * write the line and insert the job as one step, then announces the job and sends its id to the
 * queue; if the journal or the queue refuses, the table entry and the key are taken back. The
 * cancel paths change a job's status inside the table and release its key only once the table call
 * has returned.
 */
#include "background/job_table.hpp"

#include "background/job_queue.hpp"
#include "background/journal.hpp"
#include "text/lower_case.hpp"

#include <algorithm>

namespace veldana::background {

namespace {

void share(text::TextPool& pool, Text& t) { t = pool.intern(t); }
void share(text::TextPool& pool, std::optional<Text>& t) {
    if (t) *t = pool.intern(*t);
}

// Ids are ASCII; a text already in lower case keeps its buffer.
void lower_in_place(Text& t) {
    const std::string_view v = t.view();
    if (std::none_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return;
    t = text::ascii_lower(v);
}

void lower_ids(UploadPayload& p) {
    lower_in_place(p.event_id);
    lower_in_place(p.user_id);
}
void lower_ids(FacePayload& p) {
    lower_in_place(p.event_id);
    lower_in_place(p.user_id);
    lower_in_place(p.photo_id);
}

progress::UploadEnqueued enqueued_event(const UploadJob& job) {
    return {job.id,       job.payload.event_id,    job.payload.file_path,
            job.batch_id, job.payload.folder_name, job.payload.user_id};
}
progress::FaceEnqueued enqueued_event(const FaceJob& job) {
    return {job.id, job.payload.event_id, job.payload.photo_id, job.batch_id, job.payload.user_id};
}

struct Words {
    std::string_view duplicate, closed;
};
constexpr Words words(JobKind kind) {
    if (kind == JobKind::Upload) return {"duplicate upload (already queued)", "upload queue closed: channel closed"};
    return {"duplicate face job (already queued)", "face queue closed: channel closed"};
}

// Paused is not waiting: cancel_waiting passes such a job by, while cancel takes it by id.
bool waiting(JobStatus s) { return s == JobStatus::Pending || s == JobStatus::Failed; }

} // namespace

void share_texts(text::TextPool& pool, UploadJob& job) {
    share(pool, job.payload.event_id);
    share(pool, job.payload.user_id);
    share(pool, job.payload.folder_name);
    share(pool, job.payload.resize_root);
    share(pool, job.batch_id);
}

void share_texts(text::TextPool& pool, FaceJob& job) {
    share(pool, job.payload.event_id);
    share(pool, job.payload.user_id);
    share(pool, job.batch_id);
}

template <typename J>
std::shared_ptr<std::mutex> JobTable<J>::event_lock(const std::string& event_id) {
    return event_locks_.get_or_insert(event_id, [] { return std::make_shared<std::mutex>(); });
}

template <typename J>
Result<std::string> JobTable<J>::enqueue(Payload payload, std::optional<std::string> batch_id, const Intake& to,
                                         Durability durability) {
    // Lowered before the lock is looked up, so that EV1 and ev1 take the same mutex.
    lower_ids(payload);
    auto turn = event_lock(payload.event_id);
    std::lock_guard lock(*turn);
    J job;
    job.id = new_job_id();
    job.payload = std::move(payload);
    job.created_at = utc_now();
    if (batch_id) job.batch_id = *batch_id;
    share_texts(to.texts, job);
    const std::string key = dedup_key(job);
    // Once this succeeds the key is held, and each failure below has to release it.
    if (!keys_.insert(key)) return AppError::validation(std::string(words(kind).duplicate));
    // Copied now, as is the announcement below, because the insert moves the job away.
    const Text id = job.id;
    auto enqueued = enqueued_event(job);
    // The insert runs only if the append succeeded; after a failed append the job was never in the
    // table and the erase below finds nothing.
    Status recorded = to.journal.add(job, [&] { jobs_.insert(id, std::move(job)); });
    if (recorded && durability == Durability::Synced) recorded = to.journal.sync();
    if (!recorded) {
        // Accepted only once it would survive a crash.
        jobs_.erase(id);
        keys_.release(key);
        return recorded.error();
    }
    // Sent ahead of the id, so that the job is announced before a worker can take it from the
    // queue.
    to.progress.send(std::move(enqueued));
    if (to.queue.ids().send(id, to.token) != rt::SendStatus::Sent) {
        // A job that never reached the queue would hold its key for the rest of the run.
        jobs_.erase(id);
        keys_.release(key);
        return AppError::unavailable(std::string(words(kind).closed));
    }
    return id;
}

template <typename J>
std::uint32_t JobTable<J>::cancel_waiting(const Filter& which, std::vector<progress::JobCancelled>& noted) {
    std::uint32_t n = 0;
    std::vector<std::string> freed;
    // The filter runs while the table is locked, so it must not call back into it.
    jobs_.for_each_mut([&](const Text& id, J& job) {
        if (!waiting(job.status) || !which(job)) return;
        job.status = JobStatus::Cancelled;
        freed.push_back(dedup_key(job));
        noted.push_back({id, kind, job.payload.user_id});
        ++n;
    });
    // Never a key-set lock inside a table shard lock.
    for (const auto& key : freed) keys_.release(key);
    return n;
}

template <typename J>
typename JobTable<J>::Cancelled JobTable<J>::cancel(const std::string& job_id, const Scope& scope) {
    Cancelled out;
    std::optional<std::string> key;
    jobs_.with(job_id, [&](J* j) {
        if (!j) return;
        out.found = true;
        // Out of scope leaves found true and owner empty, which tells the caller the job exists
        // but was not touched.
        if (!scope.covers(j->payload.user_id)) return;
        out.owner = j->payload.user_id;
        const auto was = j->status;
        // A running job is marked too, but its key is not released below.
        j->status = JobStatus::Cancelled;
        // A finished job holds no key; its key may belong to a newer job.
        if (was == JobStatus::Pending || was == JobStatus::Paused || was == JobStatus::Failed) key = dedup_key(*j);
    });
    if (key) keys_.release(*key);
    return out;
}

template <typename J>
void JobTable<J>::cancel_aborted(const std::string& job_id) {
    // The key is released whatever the status was, so the job must still hold its own; for one
    // long finished this could free a newer job's key.
    auto key = jobs_.with(job_id, [](J* j) -> std::optional<std::string> {
        if (!j) return std::nullopt;
        j->status = JobStatus::Cancelled;
        return dedup_key(*j);
    });
    if (key) keys_.release(*key);
}

template <typename J>
std::size_t JobTable<J>::clear_finished(const Scope& scope) {
    // Finished jobs hold no key, so none is released.
    return jobs_.erase_if(
        [&](const Text&, const J& j) { return is_final(j.status) && scope.covers(j.payload.user_id); });
}

template <typename J>
QueueCounts JobTable<J>::counts(const Scope& scope) const {
    QueueCounts c;
    jobs_.for_each([&](const Text&, const J& j) {
        if (scope.covers(j.payload.user_id)) c.count(j.status);
    });
    return c;
}

template <typename J>
std::optional<std::pair<std::string, std::string>> JobTable<J>::owner_of(const Text& job_id) const {
    return jobs_.read(job_id, [](const J* j) {
        return j ? std::optional<std::pair<std::string, std::string>>({j->payload.event_id, j->payload.user_id})
                 : std::nullopt;
    });
}

// The member bodies live here, so each job kind needs its line here and an extern one in the
// header.
template class JobTable<UploadJob>;
template class JobTable<FaceJob>;

} // namespace veldana::background
