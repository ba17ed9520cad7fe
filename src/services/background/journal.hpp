#pragma once

#include "background/job.hpp"
#include "background/job_store.hpp"
#include "background/snapshot.hpp"
#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The queue journal: the changes to the queues since the last snapshot, one
// JSON object a line, in files "queue.journal.{n}" beside queue.json. An
// accepted job or folder walk is appended and synced before its command
// answers; the snapshot loop appends the jobs that changed since its last
// tick, and folds the journal into a new snapshot once the journal is as
// large as the snapshot, so the bytes written follow the changes, not the
// queue's length. A snapshot names the first journal it does not hold.
namespace veldana::background {

// What queue.json and the journals after it hold together.
struct QueueState {
    QueueSnapshot snapshot;       // jobs in file order: the snapshot's, then those the journals added
    std::vector<FolderRun> walks; // accepted folder walks that had not ended
    std::size_t lost = 0;         // entries damage took, over every journal read
};

// queue.json (as load_snapshot reads it) with the journals numbered from its
// marker up to, not including, `below`. Never fails: an unreadable line is
// skipped with a warning, a torn last line (a crash during the append) is
// ignored.
QueueState load_queue_state(const std::filesystem::path& snapshot_path, std::uint64_t below = UINT64_MAX);

class QueueJournal {
public:
    explicit QueueJournal(std::shared_ptr<SnapshotStore> store);
    ~QueueJournal();
    QueueJournal(const QueueJournal&) = delete;
    QueueJournal& operator=(const QueueJournal&) = delete;

    // Creates the journal after every one on disk; what the disk held before
    // is read by load_queue_state(path, generation()).
    Status open();
    std::uint64_t generation() const;

    // Appends the new job and runs insert (which puts it in its table) under
    // the journal's lock, so that no fold can take its snapshot between them.
    // Not synced: sync() does that.
    Status add(const UploadJob& job, const std::function<void()>& insert);
    Status add(const FaceJob& job, const std::function<void()>& insert);
    // Everything appended so far on the disk.
    Status sync();

    // An accepted walk, and its end, appended and synced.
    Status add_walk(const FolderRun& run);
    Status end_walk(const std::string& batch_id);
    // Walks read back at the start that go on: carried into the next journal.
    void adopt_walks(const std::vector<FolderRun>& runs);
    // Jobs kept aside at the start (their event missing): carried into every
    // snapshot until discarded.
    void hold(HeldJobs jobs);
    HeldJobs held() const;
    // Drops the held jobs whose user `covers` says yes to; the number dropped.
    // Not on the disk until the next fold.
    std::size_t discard_held(const std::function<bool(const std::string& user_id)>& covers);

    // Appends the jobs of the tables that changed since the last call, and
    // syncs; the bytes appended, 0 when nothing changed. Nothing after freeze().
    // `sync` false: written, not flushed, which a killed process does not
    // lose (an attempt's start, recorded before it runs).
    Result<std::size_t> record_changes(JobStore& store, bool sync = true);
    // True once the journal has outgrown the snapshot it follows.
    bool fold_due() const;
    // Writes every waiting job as a new snapshot and starts a new journal; the
    // journals it holds are removed once it is on the disk. With `record`,
    // the changes since the last tick first go to the current journal, so
    // that a fold cut short loses nothing.
    Status fold(JobStore& store, bool record = true);
    // After the exit flush: the jobs cancelled at exit are not recorded.
    void freeze();
    // Where the folds save the snapshot; a whole snapshot saved elsewhere takes its turn there.
    SnapshotStore& snapshot_store() { return *store_; }

private:
    // What the journal last wrote of a job: a job that differs is written again.
    struct Written {
        JobStatus status;
        std::uint32_t attempts;
        std::size_t error;
        bool operator==(const Written&) const = default;
    };
    class File;
    template <typename J>
    static Written written_of(const J& job);
    template <typename J>
    Status add_job(const J& job, const std::function<void()>& insert);
    template <typename J>
    void diff(ShardedMap<J>& jobs, const std::vector<Text>& ids, std::string& text,
              std::vector<std::pair<Text, std::optional<Written>>>& updates) const VELDANA_REQUIRES(mutex_);
    using WrittenMap = std::unordered_map<Text, Written, text::TextHash, text::TextEqual>;
    Status append(std::string_view text) VELDANA_REQUIRES(mutex_);
    std::filesystem::path journal_path(std::uint64_t n) const;
    void remove_journals_below(std::uint64_t n) const;

    std::shared_ptr<SnapshotStore> store_;
    rt::Mutex fold_mutex_; // one fold at a time, taken before mutex_
    // One flush to the disk at a time; the callers that wait meanwhile are all
    // covered by the next one (taken before mutex_).
    rt::Mutex sync_mutex_;
    std::uint64_t synced_ VELDANA_GUARDED_BY(sync_mutex_) = 0;
    mutable rt::Mutex mutex_;
    std::uint64_t appended_ VELDANA_GUARDED_BY(mutex_) = 0; // appends so far
    std::shared_ptr<File> file_ VELDANA_GUARDED_BY(mutex_);
    std::uint64_t generation_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t bytes_ VELDANA_GUARDED_BY(mutex_) = 0;
    std::uint64_t snapshot_bytes_ VELDANA_GUARDED_BY(mutex_) = 0;
    WrittenMap written_ VELDANA_GUARDED_BY(mutex_);
    std::map<std::string, FolderRun> walks_ VELDANA_GUARDED_BY(mutex_);
    // Its own lock: the queue's status reads it while a fold walks every job under mutex_.
    mutable rt::Mutex held_mutex_; // taken after mutex_
    HeldJobs held_ VELDANA_GUARDED_BY(held_mutex_);
    bool frozen_ VELDANA_GUARDED_BY(mutex_) = false;
};

} // namespace veldana::background
