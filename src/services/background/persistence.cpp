#include "background/persistence.hpp"

#include "background/deletion_queue.hpp"
#include "background/folder_upload.hpp"
#include "background/journal.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"
#include "platform/utf8.hpp"
#include "rt/interval.hpp"

#include <map>

namespace veldana::background {

namespace {

constexpr std::string_view kManagerTarget = "veldana_lib::background::manager";

bool valid_path(std::string_view p) {
    // Absolute is a leading slash here, as std::filesystem says, without a path made per saved job.
    return !p.empty() && p.front() == '/' && p.find('\0') == std::string::npos && platform::utf8::is_valid(p);
}

// Checks a saved job like fresh input: ids that parse, a path that could have
// been given, an event the job's user owns. A job of an event the studio
// deleted is dropped; one whose event is missing otherwise is kept aside: the
// store may have lost its records and be restored. Unknown results (the
// database unreachable) keep the job; its attempt decides.
class ReplayCheck {
public:
    enum class Verdict { Keep, Hold, Drop, Deleted };
    struct Problem {
        Verdict verdict;
        std::string text;
    };

    explicit ReplayCheck(const std::optional<db::Database>& db) : db_(db) {}

    // Saved jobs dropped because the studio deleted their event.
    std::size_t deleted_jobs = 0;

    // A start reads a hundred thousand jobs of a few events: the pair before
    // is asked first, with no id parsed and no key made.
    std::optional<Problem> problem(std::string_view event_id, std::string_view user_id) {
        if (last_ == verdicts_.end() || last_->first.first != event_id || last_->first.second != user_id) {
            auto ev = bson::ObjectId::from_hex(event_id);
            auto user = bson::ObjectId::from_hex(user_id);
            if (!ev || !user) return Problem{Verdict::Drop, "ids are not ObjectIds"};
            if (!db_) return std::nullopt;
            const std::pair<std::string, std::string> key{event_id, user_id};
            last_ = verdicts_.find(key);
            if (last_ == verdicts_.end()) last_ = verdicts_.emplace(key, verdict(*ev, *user)).first;
        }
        switch (last_->second) {
        case Verdict::Keep: return std::nullopt;
        case Verdict::Hold: return Problem{Verdict::Hold, "event missing"};
        case Verdict::Drop: return Problem{Verdict::Drop, "event not owned by the job's user"};
        case Verdict::Deleted: return Problem{Verdict::Deleted, "event deleted"};
        }
        return std::nullopt;
    }

private:
    Verdict verdict(const bson::ObjectId& ev, const bson::ObjectId& user) const {
        auto events = db::events_collection(*db_).raw();
        auto owned = events.count_documents(bson::Document{{"_id", ev}, {"user_id", user}});
        if (!owned || *owned > 0) return Verdict::Keep;
        auto any = events.count_documents(bson::Document{{"_id", ev}});
        if (!any) return Verdict::Keep;
        if (*any > 0) return Verdict::Drop;
        auto deleted = db_->collection(kDeletedEventsCollection).count_documents(bson::Document{{"_id", ev}});
        if (!deleted) return Verdict::Hold; // unknown: a restore may still bring it back
        return *deleted > 0 ? Verdict::Deleted : Verdict::Hold;
    }

    const std::optional<db::Database>& db_;
    using Verdicts = std::map<std::pair<std::string, std::string>, Verdict>;
    Verdicts verdicts_;
    Verdicts::const_iterator last_ = verdicts_.end(); // the pair asked before
};

template <typename J>
std::vector<Text> replay_jobs(JobStore& store, std::vector<J>& jobs, ShardedMap<J>& table, KeySet& keys,
                              const RetryPolicy& policy, ReplayCheck& check, std::vector<J>& held) {
    std::vector<Text> ids;
    ids.reserve(jobs.size());
    keys.reserve(jobs.size());
    // The jobs kept move to the front, and go into the table together.
    std::size_t kept = 0;
    for (auto& job : jobs) {
        // Dead-lettered jobs ended for good; replay never revives them.
        if (job.status == JobStatus::Completed || job.status == JobStatus::Cancelled ||
            job.status == JobStatus::Deadlettered)
            continue;
        if (job.status == JobStatus::Failed && job.attempts >= policy.max_attempts) continue;
        // The program ended during the job's last attempt, perhaps because of
        // it: it is not run again at every start, and the reason stays shown.
        if (job.status == JobStatus::Running && job.attempts >= policy.max_attempts) {
            log::warn(kManagerTarget, "replay: job was running at its last attempt; dead-lettered",
                      {{"job_id", job.id.view()}, {"attempts", job.attempts}});
            job.status = JobStatus::Deadlettered;
            job.last_error = "the program ended during attempt " + std::to_string(job.attempts) + " of " +
                             std::to_string(policy.max_attempts);
            store.share_texts(job);
            if (&jobs[kept] != &job) jobs[kept] = std::move(job);
            ++kept;
            continue;
        }
        auto problem = check.problem(job.payload.event_id, job.payload.user_id);
        if constexpr (std::is_same_v<J, UploadJob>) {
            if (!problem && !valid_path(job.payload.file_path))
                problem = ReplayCheck::Problem{ReplayCheck::Verdict::Drop, "file path is not an absolute UTF-8 path"};
        } else {
            if (!problem && !bson::ObjectId::from_hex(job.payload.photo_id))
                problem = ReplayCheck::Problem{ReplayCheck::Verdict::Drop, "photo id is not an ObjectId"};
        }
        job.status = JobStatus::Pending;
        if (problem && problem->verdict == ReplayCheck::Verdict::Hold) {
            held.push_back(std::move(job));
            continue;
        }
        if (problem && problem->verdict == ReplayCheck::Verdict::Deleted) {
            ++check.deleted_jobs;
            continue;
        }
        if (problem) {
            log::warn(kManagerTarget, "replay: saved job dropped",
                      {{"job_id", job.id.view()}, {"error", problem->text}});
            continue;
        }
        store.share_texts(job);
        (void)keys.insert(dedup_key(job));
        ids.push_back(job.id);
        if (&jobs[kept] != &job) jobs[kept] = std::move(job);
        ++kept;
    }
    jobs.resize(kept);
    table.insert_all(jobs, [](const J& j) { return j.id; });
    return ids;
}

} // namespace

void replay_snapshot(const ManagerParts& parts, const FolderWalks& walks, std::atomic<std::size_t>& journal_lost,
                     rt::Notify& replayed) {
    JobStore& store = parts.store;
    QueueJournal& journal = parts.context.journal;
    // Only what the disk held before this start: the journal opened for it is ours.
    const std::uint64_t ours = journal.generation();
    QueueState state = load_queue_state(parts.context.options.snapshot_path, ours ? ours : UINT64_MAX);
    QueueSnapshot& snapshot = state.snapshot;
    if (state.lost > 0) journal_lost += state.lost;
    // Held at an earlier start: checked again with the rest, in case their events are back.
    for (auto& j : snapshot.held.uploads) snapshot.upload_queue.push_back(std::move(j));
    for (auto& j : snapshot.held.faces) snapshot.face_queue.push_back(std::move(j));
    ReplayCheck check(parts.context.deps.db);
    HeldJobs held;
    auto upload_ids = replay_jobs(store, snapshot.upload_queue, store.uploads.jobs(), store.uploads.keys(),
                                  parts.queues.upload().retry(), check, held.uploads);
    auto face_ids = replay_jobs(store, snapshot.face_queue, store.faces.jobs(), store.faces.keys(),
                                parts.queues.face().retry(), check, held.faces);
    if (check.deleted_jobs > 0)
        log::info(kManagerTarget, "replay: jobs of deleted events dropped", {{"jobs", check.deleted_jobs}});
    if (!held.empty())
        log::warn(kManagerTarget, "replay: jobs kept aside until their events are back",
                  {{"upload", held.uploads.size()}, {"face", held.faces.size()}});
    journal.hold(std::move(held));
    std::vector<FolderRun> runs;
    for (auto& run : state.walks) {
        std::optional<std::string> problem;
        if (auto found = check.problem(run.event_id, run.user_id)) problem = found->text;
        if (!problem && !valid_path(run.folder_path)) problem = "folder path is not an absolute UTF-8 path";
        if (problem) {
            log::warn(kManagerTarget, "replay: saved folder walk dropped",
                      {{"batch_id", run.batch_id}, {"error", *problem}});
            continue;
        }
        runs.push_back(std::move(run));
    }
    journal.adopt_walks(runs);
    // Every saved job is back in the tables: the new snapshot holds them all,
    // and the journals it replaces go.
    if (auto st = journal.fold(store, false); !st)
        log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
    replayed.notify_one();
    const rt::CancellationToken& token = parts.context.token;
    for (auto& id : upload_ids) {
        if (parts.queues.upload().ids().send(std::move(id), token) != rt::SendStatus::Sent) {
            if (token.is_cancelled()) return;
            log::warn(kManagerTarget, "replay: upload tx full or closed", {{"error", std::string("channel closed")}});
        }
    }
    for (auto& id : face_ids) {
        if (parts.queues.face().ids().send(std::move(id), token) != rt::SendStatus::Sent) {
            if (token.is_cancelled()) return;
            log::warn(kManagerTarget, "replay: face tx full or closed", {{"error", std::string("channel closed")}});
        }
    }
    // Files a walk queued already are duplicates of their jobs, or of their photos once stored.
    for (auto& run : runs) {
        log::info(kManagerTarget, "replay: resuming folder walk", {{"batch_id", run.batch_id}});
        resume_folder_walk(walks, std::move(run));
    }
}

void snapshot_tick(JobStore& store, QueueJournal& journal, const std::atomic<bool>& frozen) {
    if (frozen) return;
    auto recorded = journal.record_changes(store);
    if (!recorded) {
        log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", recorded.error().display()}});
        return;
    }
    if (!journal.fold_due()) return;
    if (auto st = journal.fold(store); !st)
        log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
}

void run_snapshot_loop(JobStore& store, QueueJournal& journal, const ManagerOptions& options,
                       const std::atomic<bool>& frozen, const rt::CancellationToken& token) {
    rt::Interval interval(options.snapshot_period);
    while (interval.tick(token)) {
        snapshot_tick(store, journal, frozen);
        if (options.snapshot_tick_hook) options.snapshot_tick_hook();
    }
}

} // namespace veldana::background
