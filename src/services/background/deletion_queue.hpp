#pragma once

#include "background/options.hpp"
#include "bson/object_id.hpp"
#include "bson/value.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/object_ledger.hpp"
#include "rt/cancellation.hpp"
#include "rt/mutex.hpp"
#include "storage/r2_simple.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The clean-up queued by event and photo deletion: job documents in
// "deletion_jobs" that one sweeper carries out (object-store keys in batches,
// the sidecar's face vectors), retried until done. The same documents, held,
// are the ledger of objects being written: every writer names its keys here
// before it writes them.
namespace veldana::background {

inline constexpr std::size_t kKeysPerDeletionJob = 1000;
inline constexpr std::size_t kPhotosPerDeletionJob = 500;
// A claim older than this belongs to a drain that failed: the job is due again.
inline constexpr std::chrono::minutes kDeletionClaimExpiry{10};

// One document per event the studio deleted ({_id: event id, user_id,
// deleted_at}), written as its clean-up is queued, so that a start can tell
// the saved jobs of a deleted event from those of an event the database lost.
inline constexpr std::string_view kDeletedEventsCollection = "deleted_events";

// The folders the event's objects are written under (with and without a studio).
std::vector<std::string> event_upload_prefixes(const bson::ObjectId& event_id, const bson::ObjectId& user_id);
// The folders every object of the program is written under.
inline constexpr std::string_view kObjectFolders[] = {"studios/", "events/", "branding/"};

// ⌈keys/1000⌉ "r2_keys" jobs, one "r2_uploads" (the event's open multipart
// uploads aborted), then one "qdrant_event"; the number inserted. The event
// is noted in kDeletedEventsCollection first.
// With a hold the jobs are written "held": they wait for release_cleanup, so
// that clean-up queued before the records go cannot run while they are there.
Result<std::uint32_t> enqueue_event_cleanup(const db::Database& db, const bson::ObjectId& event_id,
                                            const bson::ObjectId& user_id, const std::vector<std::string>& keys,
                                            const std::optional<bson::ObjectId>& hold = std::nullopt);
// ⌈keys/1000⌉ "r2_keys" jobs, then ⌈ids/500⌉ "qdrant_photos"; nothing at all for two empty lists.
Result<std::uint32_t> enqueue_photo_cleanup(const db::Database& db, const bson::ObjectId& event_id,
                                            const bson::ObjectId& user_id, const std::vector<std::string>& keys,
                                            const std::vector<std::string>& photo_ids,
                                            const std::optional<bson::ObjectId>& hold = std::nullopt);
// The held jobs of `hold` become due: the records they clean up after are gone.
Status release_cleanup(const db::Database& db, const bson::ObjectId& hold);
// The held jobs of `hold` are dropped: the records stay.
Status discard_cleanup(const db::Database& db, const bson::ObjectId& hold);

// The ledger of objects about to be written, kept as held "r2_keys" jobs: a
// claim is a held job naming the keys, settling discards it, abandoning
// releases it and calls `wake`.
photos::ObjectLedger object_ledger(db::Database db, std::function<void()> wake = {});

struct SweeperDeps {
    db::Database db;
    std::shared_ptr<const storage::R2Storage> storage;
    Sidecar sidecar;
};

// min(5 × 2^attempts, 600) seconds.
std::int64_t deletion_retry_secs(std::int32_t attempts);

// Jobs left running by an earlier run, and jobs held by a deletion or a write
// it never finished, back to pending; the number changed. What the records
// still name is kept when the jobs run. Only jobs claimed or held before
// `run_start` count, so that it can be tried again once this run holds jobs
// of its own (its first try may meet a store that cannot write).
Result<std::int64_t> recover_stale_deletion_jobs(const db::Database& db,
                                                 bson::DateTime run_start = bson::DateTime::now());
// Aborts the open multipart uploads under the program's folders that no
// deletion job names and that began before `run_start`: those an earlier run
// opened and was killed before it could record. The number aborted.
Result<std::uint64_t> abort_unowned_uploads(const SweeperDeps& deps, bson::DateTime run_start,
                                            const rt::CancellationToken& token);
// The oldest due job, marked running with one more attempt; none when nothing is due.
Result<std::optional<bson::Document>> claim_next_deletion_job(const db::Database& db);
// Nothing on success, else the failure text. Clean-up runs late, so what a
// record names again by then (a cover saved again under its key, a photo
// uploaded again, a record whose removal failed) is kept.
Expected<void, std::string> execute_deletion_job(const bson::Document& job, const SweeperDeps& deps,
                                                 const rt::CancellationToken& token);
// Claims and carries out jobs until none is due; the number handled.
Result<std::uint32_t> drain_deletion_jobs(const SweeperDeps& deps, const rt::CancellationToken& token);

// The managed handle: commands signal it after they queue clean-up.
class DeletionSweeper {
public:
    // Recovers what an earlier run left before it returns (so call it before
    // anything writes objects), then drains at once and after every wake or
    // idle period.
    static std::shared_ptr<DeletionSweeper> start(SweeperDeps deps,
                                                  std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~DeletionSweeper();
    DeletionSweeper(const DeletionSweeper&) = delete;
    DeletionSweeper& operator=(const DeletionSweeper&) = delete;

    // One stored wake at most: signals during a drain cause one more drain.
    void wake();
    // Cancels and joins.
    void stop();
    // Cancels without waiting: what it is doing ends at its next look at the token.
    void request_stop();
    // Cancels and waits at most `limit` for the thread; false when it had not ended.
    bool stop_within(std::chrono::milliseconds limit);

private:
    DeletionSweeper() = default;
    // `recovered` false: the start's recovery failed, and each drain tries it first.
    void run(SweeperDeps deps, std::chrono::milliseconds idle, bson::DateTime run_start, bool recovered);
    // True when woken, false after the idle period or on stop.
    bool wait(std::chrono::milliseconds idle);

    rt::Mutex mutex_;
    std::condition_variable_any cv_;
    bool stored_ VELDANA_GUARDED_BY(mutex_) = false;
    bool finished_ VELDANA_GUARDED_BY(mutex_) = false; // the thread's run has returned
    rt::CancellationToken token_;
    std::jthread thread_;
};

} // namespace veldana::background
