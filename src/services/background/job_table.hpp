#pragma once

#include "background/job.hpp"
#include "background/progress.hpp"
#include "background/scope.hpp"
#include "background/sharded_map.hpp"
#include "error/result.hpp"
#include "rt/cancellation.hpp"
#include "text/shared_text.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The jobs of one kind: their table, their duplicate keys, and how one is
// queued and cancelled. The manager holds one per kind and loops over them.
namespace veldana::background {

class JobQueue;
class QueueJournal;

// When an accepted job is on the disk: before the enqueue returns, or with the
// caller's next sync_journal() (callers that queue many, or whose work is
// recorded otherwise, such as a folder walk).
enum class Durability { Synced, Deferred };

// Counts an enqueue's answer into counts.enqueued, .duplicates (a job of the
// same key is queued already) or .errors; false for an error, which the caller reports.
template <typename Counts>
bool tally(Counts& counts, const Result<std::string>& queued) {
    if (queued) {
        ++counts.enqueued;
        return true;
    }
    if (queued.error().is(AppError::Variant::Validation)) {
        ++counts.duplicates;
        return true;
    }
    ++counts.errors;
    return false;
}

// Where an accepted job goes: the journal that records it, the queue that runs
// it, the channel that announces it, the pool its repeated texts join.
struct Intake {
    QueueJournal& journal;
    JobQueue& queue;
    ProgressSender& progress;
    text::TextPool& texts;
    const rt::CancellationToken& token;
};

// The job's event, user, batch and folders become the pool's texts.
void share_texts(text::TextPool& pool, UploadJob& job);
void share_texts(text::TextPool& pool, FaceJob& job);

template <typename J>
class JobTable {
public:
    static constexpr JobKind kind = std::is_same_v<J, UploadJob> ? JobKind::Upload : JobKind::Face;
    using Payload = decltype(J::payload);
    using Filter = std::function<bool(const J&)>;

    // Tracked: the queue journal records only the jobs that changed.
    ShardedMap<J>& jobs() { return jobs_; }
    const ShardedMap<J>& jobs() const { return jobs_; }
    KeySet& keys() { return keys_; }
    const KeySet& keys() const { return keys_; }

    // Ids in lower case; one enqueue per event at a time, so that a job and its
    // duplicate cannot both pass the key check. Validation "duplicate upload
    // (already queued)" or "duplicate face job (already queued)"; Unavailable
    // when the queue is closed; Io when the job could not be written to the journal.
    Result<std::string> enqueue(Payload payload, std::optional<std::string> batch_id, const Intake& to,
                                Durability durability);

    // The waiting (pending and failed) jobs `which` picks become cancelled and
    // free their keys; each is noted. The number cancelled.
    std::uint32_t cancel_waiting(const Filter& which, std::vector<progress::JobCancelled>& noted);
    struct Cancelled {
        bool found = false;               // the table holds the id
        std::optional<std::string> owner; // set when it was in scope and is cancelled now
    };
    // The job by id, whatever its status, when the scope covers it.
    Cancelled cancel(const std::string& job_id, const Scope& scope);
    // A job whose attempt was ended on the spot: cancelled, its key freed.
    void cancel_aborted(const std::string& job_id);
    // Finished jobs of the scope leave the table; the number removed.
    std::size_t clear_finished(const Scope& scope);
    QueueCounts counts(const Scope& scope) const;
    // The job's event and user, when the table holds it.
    std::optional<std::pair<std::string, std::string>> owner_of(const Text& job_id) const;

private:
    std::shared_ptr<std::mutex> event_lock(const std::string& event_id);

    ShardedMap<J> jobs_{true};
    KeySet keys_;
    // Guards no member: it orders the enqueues of one event. Never shrinks: one
    // entry per event seen.
    ShardedMap<std::shared_ptr<std::mutex>> event_locks_;
};

extern template class JobTable<UploadJob>;
extern template class JobTable<FaceJob>;

} // namespace veldana::background
