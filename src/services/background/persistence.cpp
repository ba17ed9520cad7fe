#include "background/persistence.hpp"

#include "background/append_file.hpp"
#include "background/folder_upload.hpp"
#include "background/journal.hpp"
#include "background/manager.hpp"
#include "db/collections.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "rt/interval.hpp"
#include "text/strict_json.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace veldana::background {

namespace {

constexpr std::string_view kPersistTarget = "veldana_lib::background::persistence";
constexpr std::string_view kManagerTarget = "veldana_lib::background::manager";

namespace fs = std::filesystem;

AppError corrupt(std::string text) { return AppError::serialization(LowerError{text, text}); }

QueueSnapshot empty_snapshot() {
    QueueSnapshot s;
    s.snapshot_at = utc_now();
    return s;
}

template <typename J>
void collect(const ShardedMap<J>& jobs, std::vector<J>& out) {
    jobs.for_each([&](const Text&, const J& job) {
        if (job.status == JobStatus::Pending || job.status == JobStatus::Running || job.status == JobStatus::Failed)
            out.push_back(job);
    });
}

// A compact stamp for the name of a corrupt file kept aside.
std::string file_stamp() {
    std::string t = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())));
    std::string out;
    for (char c : t)
        if (c != '-' && c != ':') out.push_back(c);
    return out;
}

bool valid_path(const std::string& p) {
    return !p.empty() && p.find('\0') == std::string::npos && platform::utf8::is_valid(p) && fs::path(p).is_absolute();
}

// Checks a saved job like fresh input: ids that parse, a path that could have
// been given, an event the job's user owns. A job whose event is missing is
// kept aside rather than dropped: the store may have lost its records and be
// restored. Unknown results (the database unreachable) keep the job; its
// attempt decides.
class ReplayCheck {
public:
    enum class Verdict { Keep, Hold, Drop };
    struct Problem {
        Verdict verdict;
        std::string text;
    };

    explicit ReplayCheck(const std::optional<db::Database>& db) : db_(db) {}

    std::optional<Problem> problem(const std::string& event_id, const std::string& user_id) {
        auto ev = bson::ObjectId::from_hex(event_id);
        auto user = bson::ObjectId::from_hex(user_id);
        if (!ev || !user) return Problem{Verdict::Drop, "ids are not ObjectIds"};
        if (!db_) return std::nullopt;
        const std::string key = event_id + user_id;
        auto it = verdicts_.find(key);
        if (it == verdicts_.end()) it = verdicts_.emplace(key, verdict(*ev, *user)).first;
        switch (it->second) {
        case Verdict::Keep: return std::nullopt;
        case Verdict::Hold: return Problem{Verdict::Hold, "event missing"};
        case Verdict::Drop: return Problem{Verdict::Drop, "event not owned by the job's user"};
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
        return *any > 0 ? Verdict::Drop : Verdict::Hold;
    }

    const std::optional<db::Database>& db_;
    std::map<std::string, Verdict> verdicts_;
};

template <typename J>
std::vector<Text> replay_jobs(BackgroundManager& m, std::vector<J>& jobs, ShardedMap<J>& table, KeySet& keys,
                              const RetryPolicy& policy, ReplayCheck& check, std::vector<J>& held) {
    std::vector<Text> ids;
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
            m.store().share_texts(job);
            const Text id = job.id;
            table.insert(id, std::move(job));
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
        if (problem) {
            log::warn(kManagerTarget, "replay: saved job dropped",
                      {{"job_id", job.id.view()}, {"error", problem->text}});
            continue;
        }
        m.store().share_texts(job);
        (void)keys.insert(dedup_key(job));
        const Text id = job.id;
        ids.push_back(id);
        table.insert(id, std::move(job));
    }
    return ids;
}

} // namespace

QueueSnapshot build_snapshot(const JobStore& store) {
    QueueSnapshot s;
    collect(store.upload_jobs, s.upload_queue);
    collect(store.face_jobs, s.face_queue);
    s.version = kSnapshotVersion;
    s.snapshot_at = utc_now();
    return s;
}

std::string serialize_snapshot(const QueueSnapshot& snapshot) {
    Json doc = Json::object();
    doc["version"] = snapshot.version;
    Json uploads = Json::array(), faces = Json::array();
    for (const auto& j : snapshot.upload_queue) uploads.push_back(to_json(j));
    for (const auto& j : snapshot.face_queue) faces.push_back(to_json(j));
    doc["upload_queue"] = std::move(uploads);
    doc["face_queue"] = std::move(faces);
    doc["snapshot_at"] = format_rfc3339(snapshot.snapshot_at);
    if (snapshot.journal) doc["journal"] = *snapshot.journal;
    if (!snapshot.held.empty()) {
        Json held_uploads = Json::array(), held_faces = Json::array();
        for (const auto& j : snapshot.held.uploads) held_uploads.push_back(to_json(j));
        for (const auto& j : snapshot.held.faces) held_faces.push_back(to_json(j));
        Json held = Json::object();
        held["upload"] = std::move(held_uploads);
        held["face"] = std::move(held_faces);
        doc["held"] = std::move(held);
    }
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<QueueSnapshot> parse_snapshot(std::string_view text) {
    if (text::has_repeated_key(text)) return corrupt("duplicate key in queue snapshot");
    Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return corrupt("queue snapshot is not valid JSON");
    if (!doc.is_object()) return corrupt("invalid type: expected struct QueueSnapshot");
    for (const char* key : {"version", "upload_queue", "face_queue", "snapshot_at"})
        if (!doc.contains(key)) return corrupt("missing field `" + std::string(key) + "`");
    QueueSnapshot s;
    const Json& version = doc["version"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xFFFF'FFFFull)
        return corrupt("invalid value for `version`");
    s.version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
    const Json& uploads = doc["upload_queue"];
    const Json& faces = doc["face_queue"];
    if (!uploads.is_array() || !faces.is_array()) return corrupt("invalid type: expected a sequence of jobs");
    for (const auto& j : uploads) {
        VELDANA_TRY_ASSIGN(auto job, upload_job_from_json(j));
        s.upload_queue.push_back(std::move(job));
    }
    for (const auto& j : faces) {
        VELDANA_TRY_ASSIGN(auto job, face_job_from_json(j));
        s.face_queue.push_back(std::move(job));
    }
    const Json& at = doc["snapshot_at"];
    if (!at.is_string()) return corrupt("invalid type for `snapshot_at`");
    auto when = parse_rfc3339(at.get<std::string>());
    if (!when) return corrupt("invalid RFC 3339 date-time in `snapshot_at`");
    s.snapshot_at = *when;
    if (auto it = doc.find("journal"); it != doc.end()) {
        if (!it->is_number_unsigned()) return corrupt("invalid value for `journal`");
        s.journal = it->get<std::uint64_t>();
    }
    if (auto it = doc.find("held"); it != doc.end()) {
        if (!it->is_object()) return corrupt("invalid type for `held`");
        for (const auto& [key, list] : it->items()) {
            if (!list.is_array()) return corrupt("invalid type for `held`");
            for (const auto& j : list) {
                if (key == "upload") {
                    VELDANA_TRY_ASSIGN(auto job, upload_job_from_json(j));
                    s.held.uploads.push_back(std::move(job));
                } else if (key == "face") {
                    VELDANA_TRY_ASSIGN(auto job, face_job_from_json(j));
                    s.held.faces.push_back(std::move(job));
                }
            }
        }
    }
    return s;
}

Status save_snapshot(SnapshotStore& store, const QueueSnapshot& snapshot) {
    return save_snapshot_text(store, serialize_snapshot(snapshot));
}

Status save_snapshot_text(SnapshotStore& store, const std::string& text) {
    std::lock_guard lock(store.write_lock);
    std::error_code ec;
    if (store.path.has_parent_path()) {
        fs::create_directories(store.path.parent_path(), ec);
        if (ec) return os_error("create snapshot folder", ec.value());
    }
    fs::path tmp = store.path;
    tmp.replace_filename(store.path.stem().string() + ".json.tmp." + std::to_string(::getpid()));
    VELDANA_TRY_ASSIGN(auto file, AppendFile::create(tmp));
    Status written = file->append(text);
    if (written) written = file->sync();
    if (Status closed = file->close(); written && !closed) written = closed;
    if (!written) return written;
    if (::rename(tmp.c_str(), store.path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_error("rename snapshot", err);
    }
    // The rename itself is on the disk only once the folder is.
    return platform::files::sync_parent_folder(store.path);
}

QueueSnapshot load_snapshot(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return empty_snapshot();
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return empty_snapshot();
    in.close();
    auto parsed = parse_snapshot(buf.str());
    if (!parsed) {
        log::warn(kPersistTarget, "queue snapshot corrupt; starting empty", {{"error", parsed.error().text()}});
        // Kept aside: the next periodic save would otherwise destroy the only copy.
        fs::path aside = path;
        aside += ".corrupt-" + file_stamp();
        std::error_code ec;
        fs::rename(path, aside, ec);
        if (ec)
            log::warn(kPersistTarget, "corrupt queue snapshot could not be kept aside",
                      {{"path", path.string()}, {"error", ec.message()}});
        return empty_snapshot();
    }
    if (parsed->version != kSnapshotVersion) {
        log::warn(kPersistTarget, "queue snapshot schema mismatch; starting empty",
                  {{"disk_version", parsed->version}, {"expected", kSnapshotVersion}});
        return empty_snapshot();
    }
    log::info(kPersistTarget, "queue: loaded snapshot from disk",
              {{"upload", parsed->upload_queue.size()}, {"face", parsed->face_queue.size()}});
    return std::move(parsed).value();
}

void replay_snapshot(BackgroundManager& m) {
    // Only what the disk held before this start: the journal opened for it is ours.
    const std::uint64_t ours = m.journal().generation();
    QueueState state = load_queue_state(m.snapshot_store().path, ours ? ours : UINT64_MAX);
    QueueSnapshot& snapshot = state.snapshot;
    if (state.lost > 0) m.note_journal_loss(state.lost);
    // Held at an earlier start: checked again with the rest, in case their events are back.
    for (auto& j : snapshot.held.uploads) snapshot.upload_queue.push_back(std::move(j));
    for (auto& j : snapshot.held.faces) snapshot.face_queue.push_back(std::move(j));
    const QueueSettings settings = m.settings();
    ReplayCheck check(m.deps().db);
    HeldJobs held;
    auto upload_ids = replay_jobs(m, snapshot.upload_queue, m.store().upload_jobs, m.store().upload_keys,
                                  settings.upload_retry, check, held.uploads);
    auto face_ids = replay_jobs(m, snapshot.face_queue, m.store().face_jobs, m.store().face_keys, settings.face_retry,
                                check, held.faces);
    if (!held.empty())
        log::warn(kManagerTarget, "replay: jobs kept aside until their events are back",
                  {{"upload", held.uploads.size()}, {"face", held.faces.size()}});
    m.journal().hold(std::move(held));
    std::vector<FolderRun> walks;
    for (auto& run : state.walks) {
        std::optional<std::string> problem;
        if (auto found = check.problem(run.event_id, run.user_id)) problem = found->text;
        if (!problem && !valid_path(run.folder_path)) problem = "folder path is not an absolute UTF-8 path";
        if (problem) {
            log::warn(kManagerTarget, "replay: saved folder walk dropped",
                      {{"batch_id", run.batch_id}, {"error", *problem}});
            continue;
        }
        walks.push_back(std::move(run));
    }
    m.journal().adopt_walks(walks);
    // Every saved job is back in the tables: the new snapshot holds them all,
    // and the journals it replaces go.
    if (auto st = m.journal().fold(m.store(), false); !st)
        log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
    m.start_snapshot_loop();
    for (auto& id : upload_ids) {
        if (m.queue(JobKind::Upload).send(std::move(id), m.token()) != rt::SendStatus::Sent) {
            if (m.token().is_cancelled()) return;
            log::warn(kManagerTarget, "replay: upload tx full or closed", {{"error", std::string("channel closed")}});
        }
    }
    for (auto& id : face_ids) {
        if (m.queue(JobKind::Face).send(std::move(id), m.token()) != rt::SendStatus::Sent) {
            if (m.token().is_cancelled()) return;
            log::warn(kManagerTarget, "replay: face tx full or closed", {{"error", std::string("channel closed")}});
        }
    }
    // Files a walk queued already are duplicates of their jobs, or of their photos once stored.
    for (auto& run : walks) {
        log::info(kManagerTarget, "replay: resuming folder walk", {{"batch_id", run.batch_id}});
        resume_folder_walk(m.shared_from_this(), std::move(run));
    }
}

void run_snapshot_loop(BackgroundManager& m, const rt::CancellationToken& token) {
    rt::Interval interval(m.options().snapshot_period);
    while (interval.tick(token)) {
        if (m.snapshot_frozen()) continue;
        auto recorded = m.journal().record_changes(m.store());
        if (!recorded) {
            log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", recorded.error().display()}});
            continue;
        }
        if (!m.journal().fold_due()) continue;
        if (auto st = m.journal().fold(m.store()); !st)
            log::warn(kManagerTarget, "periodic snapshot save failed", {{"error", st.error().display()}});
    }
}

} // namespace veldana::background
