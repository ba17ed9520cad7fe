/*
 * Keeps the job queue on disk as a snapshot plus numbered journals of one-line JSON entries, and
 * rebuilds it from them. Loading takes the snapshot and replays, in number order, the journals
 * from the one it names, a later line for an id replacing the earlier. While running, new jobs,
 * changed jobs and folder walks are appended to the current journal, which open has to create
 * first; written_ remembers what the journal last said of each job. A fold starts a new journal,
 * saves a snapshot that names it and then removes the older ones. mutex_ guards the current file
 * and its bookkeeping, and is taken after sync_mutex_ or fold_mutex_ where both are needed.
 */
#include "background/journal.hpp"

#include "background/append_file.hpp"
#include "background/quick_read.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <unordered_set>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::persistence";

namespace fs = std::filesystem;

// A journal smaller than this is not worth a fold, whatever the snapshot's size.
constexpr std::uint64_t kFoldFloor = 1 << 20;

// The statuses a restart brings back; Running is among them so that a job cut off by a crash is
// not lost. A job in any other status is left out of the snapshot and gets a drop line if the
// journal still holds it.
bool kept(JobStatus s) { return s == JobStatus::Pending || s == JobStatus::Running || s == JobStatus::Failed; }

// These names are also the ones apply and whole_entry_in look for; they have to change together.
template <typename J>
constexpr const char* kind_key() {
    return std::is_same_v<J, UploadJob> ? "upload" : "face";
}

std::string line_of(const char* key, Json value) {
    Json line = Json::object();
    line[key] = std::move(value);
    // Without indent the dump is one line, and a line break inside a text is escaped, so a raw one
    // only ever ends an entry. Invalid UTF-8 is replaced, where the default would throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// For a snapshot queue.json this is queue.journal. and the seventh journal is queue.journal.7.
std::string journal_prefix(const fs::path& snapshot) { return snapshot.stem().string() + ".journal."; }

// The numbered journals in the snapshot's folder.
std::vector<std::pair<std::uint64_t, fs::path>> journals_of(const fs::path& snapshot) {
    std::vector<std::pair<std::uint64_t, fs::path>> out;
    const std::string prefix = journal_prefix(snapshot);
    std::error_code ec;
    const fs::path folder = snapshot.has_parent_path() ? snapshot.parent_path() : fs::path(".");
    // A folder that is missing or cannot be read ends the loop at once and gives an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::uint64_t n = 0;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + name.size();
        auto [end_at, err] = std::from_chars(first, last, n);
        // The rest of the name must be a number to its last character and fit 64 bits:
        // queue.journal.7 counts, queue.journal.7.bak does not.
        if (err != std::errc() || end_at != last) continue;
        out.emplace_back(n, it->path());
    }
    // Replay needs the order of the numbers; by name, 10 would come before 9.
    std::sort(out.begin(), out.end());
    return out;
}

// Jobs by id in the order they first appeared; a drop leaves a gap. Keyed
// by views of the jobs' own ids (a Text's bytes stay where they are when the
// job moves), so a start's hundred thousand jobs cost no key of their own.
template <typename J>
class Ordered {
public:
    // The snapshot's jobs, in its order.
    void start(std::vector<J> jobs) {
        slots_ = std::move(jobs);
        alive_.assign(slots_.size(), true);
        index_.clear();
        index_.reserve(slots_.size());
        for (std::size_t i = 0; i < slots_.size(); ++i) place(i);
    }
    // A known id keeps its place and takes the new content: a, b, then a again stays a, b. An id
    // that was dropped earlier has left the index, so it joins at the end.
    void put(J job) {
        auto it = index_.find(job.id.view());
        if (it != index_.end()) {
            const std::size_t at = it->second;
            // The entry's key views the id of the job about to be overwritten, so it has to go
            // first; place adds it again with the new job's bytes.
            index_.erase(it);
            slots_[at] = std::move(job);
            place(at);
            return;
        }
        slots_.push_back(std::move(job));
        alive_.push_back(true);
        place(slots_.size() - 1);
    }
    void drop(std::string_view id) {
        auto it = index_.find(id);
        if (it == index_.end()) return;
        // The slot stays as a gap, so that the positions in the index remain right; take closes
        // the gaps.
        alive_[it->second] = false;
        index_.erase(it);
        ++dropped_;
    }
    std::vector<J> take() {
        // The keys view the jobs that are about to be handed over, so they go first.
        index_.clear();
        if (dropped_ > 0) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < slots_.size(); ++i)
                if (alive_[i]) slots_[kept++] = std::move(slots_[i]);
            slots_.resize(kept);
        }
        // A member is not moved by a plain return, and copying every job would be costly. The
        // object is spent after this.
        return std::move(slots_);
    }

private:
    // A repeated id in the snapshot itself: the later job stands in the earlier one's place.
    void place(std::size_t at) {
        // Traced for a snapshot holding a, b, a: the third job finds slot 0 taken, moves into it,
        // and slot 2 becomes a gap, so that take returns the newer a and then b.
        auto [it, added] = index_.emplace(slots_[at].id.view(), at);
        if (added) return;
        const std::size_t first = it->second;
        index_.erase(it); // its key is the bytes of the job about to be replaced
        slots_[first] = std::move(slots_[at]);
        alive_[at] = false;
        ++dropped_;
        index_.emplace(slots_[first].id.view(), first);
    }

    std::vector<J> slots_;
    std::vector<bool> alive_;
    // The number of gaps in slots_; at zero, take hands the vector over as it is.
    std::size_t dropped_ = 0;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The state built up while journals are read, oldest first. An ended walk leaves an empty slot in
// walks, so that the positions held in walk_index stay right.
struct Replayed {
    Ordered<UploadJob> uploads;
    Ordered<FaceJob> faces;
    std::vector<std::optional<FolderRun>> walks;
    std::unordered_map<std::string, std::size_t> walk_index;
    std::size_t lost_total = 0;
    quick::LineReader quick_lines;

    Status apply(const Json& line) {
        // An entry is an object with exactly one key, and that key names its kind.
        if (!line.is_object() || line.size() != 1) return AppError::validation("not a journal entry");
        const auto entry = line.begin();
        const std::string key = entry.key();
        const Json& value = entry.value();
        if (key == "upload") {
            VELDANA_TRY_ASSIGN(auto job, upload_job_from_json(value));
            uploads.put(std::move(job));
        } else if (key == "face") {
            VELDANA_TRY_ASSIGN(auto job, face_job_from_json(value));
            faces.put(std::move(job));
        } else if (key == "drop" && value.is_string()) {
            // A drop line gives an id without its kind, so both tables are asked; the one that
            // does not know it ignores the call.
            uploads.drop(value.get<std::string>());
            faces.drop(value.get<std::string>());
        } else if (key == "walk") {
            VELDANA_TRY_ASSIGN(auto run, folder_run_from_json(value));
            if (auto it = walk_index.find(run.batch_id); it != walk_index.end()) {
                // A walk recorded again replaces the earlier record of its batch, in the same
                // place.
                walks[it->second] = std::move(run);
            } else {
                walk_index.emplace(run.batch_id, walks.size());
                walks.emplace_back(std::move(run));
            }
        } else if (key == "walk_done" && value.is_string()) {
            if (auto it = walk_index.find(value.get<std::string>()); it != walk_index.end()) {
                walks[it->second].reset();
                walk_index.erase(it);
            }
        } else {
            // An unknown kind is an error, so that read counts the line as lost and goes on with
            // the next.
            return AppError::validation("unknown journal entry `" + key + "`");
        }
        return ok_status();
    }

    void read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            log::warn(kTarget, "queue journal unreadable; skipped", {{"file", file.filename().string()}});
            return;
        }
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        std::size_t at = 0, applied = 0, lost = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                // The append a crash cut short: its command never answered.
                ++lost;
                break;
            }
            const std::string_view line(text.data() + at, end - at);
            at = end + 1;
            if (line.empty()) continue;
            // The quick reader is tried first, and the JSON tree is built only for a line it
            // declines.
            if (apply_quick(line)) {
                ++applied;
                continue;
            }
            if (auto st = apply_line(line); st) {
                ++applied;
                continue;
            }
            // Damage that took this entry's end with it ran it into the next:
            // that one, whole, starts after the damage.
            ++lost;
            // For {"upload":{"id{"drop":"x"} the upload is lost but the drop after it is applied,
            // so one line can add to both counts.
            if (auto whole = whole_entry_in(line)) {
                if (apply(*whole)) ++applied;
            }
        }
        lost_total += lost;
        if (lost > 0)
            log::warn(kTarget, "queue journal: damaged entries lost",
                      {{"file", file.filename().string()}, {"lost", lost}, {"kept", applied}});
        log::info(kTarget, "queue: applied journal", {{"file", file.filename().string()}, {"entries", applied}});
    }

    // A line as the journal writes it, without its JSON tree; false leaves it to apply_line.
    bool apply_quick(std::string_view line) {
        auto entry = quick_lines.read(line);
        if (!entry) return false;
        if (auto* upload = std::get_if<UploadJob>(&*entry)) {
            uploads.put(std::move(*upload));
        } else if (auto* face = std::get_if<FaceJob>(&*entry)) {
            faces.put(std::move(*face));
        } else {
            const auto& id = std::get<quick::Drop>(*entry).id;
            uploads.drop(id);
            faces.drop(id);
        }
        return true;
    }

    Status apply_line(std::string_view line) {
        // The last argument turns exceptions off; text that does not parse gives a discarded value
        // instead.
        const Json value = Json::parse(line.begin(), line.end(), nullptr, false);
        return value.is_discarded() ? Status(AppError::validation("not valid JSON")) : apply(value);
    }

    // The last part of a damaged line that is one whole entry of its own, found
    // by the opening every entry has.
    static std::optional<Json> whole_entry_in(std::string_view line) {
        // The search starts at 1 because the line as a whole has already failed. Inside an intact
        // text a quote is written with a backslash before it, so this pair of characters marks the
        // start of an object and not part of a text.
        for (std::size_t from = line.find("{\"", 1); from != std::string_view::npos;
             from = line.find("{\"", from + 1)) {
            const std::string_view rest = line.substr(from);
            bool known = false;
            for (const char* key : {"upload", "face", "drop", "walk", "walk_done"})
                known = known || rest.starts_with("{\"" + std::string(key) + "\":");
            if (!known) continue;
            // The parse has to use up the rest of the line, so a candidate with anything after its
            // end is refused and the search moves on.
            Json value = Json::parse(rest.begin(), rest.end(), nullptr, false);
            if (!value.is_discarded()) return value;
        }
        return std::nullopt;
    }
};

} // namespace

// With a snapshot that names journal 4, files 3 to 6 and below at 6, this reads 4 and 5. Journal 3
// is already part of the snapshot, and below lets the caller leave out a journal it has opened for
// the present run.
QueueState load_queue_state(const fs::path& snapshot_path, std::uint64_t below) {
    QueueSnapshot base = load_snapshot(snapshot_path);
    Replayed r;
    r.uploads.start(std::move(base.upload_queue));
    r.faces.start(std::move(base.face_queue));
    // A snapshot that names no journal has all those under the limit replayed.
    const std::uint64_t from = base.journal.value_or(0);
    for (const auto& [n, file] : journals_of(snapshot_path))
        if (n >= from && n < below) r.read(file);
    QueueState state;
    state.snapshot = std::move(base);
    state.snapshot.upload_queue = r.uploads.take();
    state.snapshot.face_queue = r.faces.take();
    // A held job that a later journal queued again (its event came back in a
    // run whose fold did not land) is queued, not held. Most starts hold none,
    // and need no set of every queued id.
    if (!state.snapshot.held.empty()) {
        std::unordered_set<std::string> queued;
        for (const auto& j : state.snapshot.upload_queue) queued.insert(j.id);
        for (const auto& j : state.snapshot.face_queue) queued.insert(j.id);
        std::erase_if(state.snapshot.held.uploads, [&](const UploadJob& j) { return queued.contains(j.id); });
        std::erase_if(state.snapshot.held.faces, [&](const FaceJob& j) { return queued.contains(j.id); });
    }
    for (auto& w : r.walks)
        if (w) state.walks.push_back(std::move(*w));
    state.lost = r.lost_total;
    return state;
}

// Held by shared_ptr, so that a flush running outside mutex_ keeps its file alive while a fold
// puts a new one in place.
class QueueJournal::File {
public:
    explicit File(std::unique_ptr<AppendFile> f) : file(std::move(f)) {}
    std::unique_ptr<AppendFile> file;
};

QueueJournal::QueueJournal(std::shared_ptr<SnapshotStore> store) : store_(std::move(store)) {}

QueueJournal::~QueueJournal() = default;

fs::path QueueJournal::journal_path(std::uint64_t n) const {
    fs::path p = store_->path;
    p.replace_filename(journal_prefix(store_->path) + std::to_string(n));
    return p;
}

Status QueueJournal::open() {
    std::uint64_t last = 0;
    for (const auto& [n, file] : journals_of(store_->path)) last = std::max(last, n);
    std::error_code ec;
    if (store_->path.has_parent_path()) fs::create_directories(store_->path.parent_path(), ec);
    if (ec) return os_error("create queue folder", ec.value());
    // One above the highest on disk, so no earlier journal is written to again: with 4 and 6
    // present, this run gets 7.
    const std::uint64_t n = last + 1;
    VELDANA_TRY_ASSIGN(auto file, AppendFile::create(journal_path(n)));
    // The new name must outlive a power cut as well as the lines synced into it.
    VELDANA_TRY(platform::files::sync_parent_folder(journal_path(n)));
    rt::MutexLock lock(mutex_);
    file_ = std::make_shared<File>(std::move(file));
    generation_ = n;
    bytes_ = 0;
    return ok_status();
}

std::uint64_t QueueJournal::generation() const {
    rt::MutexLock lock(mutex_);
    return generation_;
}

template <typename J>
QueueJournal::Written QueueJournal::written_of(const J& job) {
    // The 1 added to the hash keeps an error whose hash is 0 apart from no error at all. Only
    // status, attempts and error are compared, so a change to another field alone writes no line.
    return {job.status, job.attempts, job.last_error ? std::hash<std::string_view>{}(job.last_error->view()) + 1 : 0};
}

// The caller holds mutex_. bytes_ decides when a fold is due, while appended_ counts calls, which
// sync uses to tell what a flush has covered.
Status QueueJournal::append(std::string_view text) {
    if (!file_) return AppError::unavailable("queue journal is not open");
    VELDANA_TRY(file_->file->append(text));
    bytes_ += text.size();
    ++appended_;
    return ok_status();
}

template <typename J>
Status QueueJournal::add_job(const J& job, const std::function<void()>& insert) {
    // Built before the lock is taken, so that other writers do not wait for the JSON.
    const std::string line = line_of(kind_key<J>(), to_json(job));
    rt::MutexLock lock(mutex_);
    VELDANA_TRY(append(line));
    // Noted so that the next record_changes finds the new job unchanged and does not write it a
    // second time.
    if (kept(job.status)) written_[job.id] = written_of(job);
    // Must stay under the lock. A fold that ran between the append and the insert would find the
    // id in written_ but not in the table, write a drop for it and leave it out of the snapshot.
    // The callback must not call back into a method that takes mutex_.
    insert();
    return ok_status();
}

Status QueueJournal::add(const UploadJob& job, const std::function<void()>& insert) { return add_job(job, insert); }
Status QueueJournal::add(const FaceJob& job, const std::function<void()>& insert) { return add_job(job, insert); }

// Lets callers share a flush. If this one needs appends up to 5 and waits while another thread's
// flush covers 6, it finds synced_ at 6 and returns without touching the disk.
Status QueueJournal::sync() {
    std::uint64_t wanted;
    {
        rt::MutexLock lock(mutex_);
        wanted = appended_;
    }
    rt::MutexLock sync_lock(sync_mutex_);
    if (synced_ >= wanted) return ok_status(); // a flush that began after our append covered it
    std::shared_ptr<File> file;
    std::uint64_t covers;
    {
        rt::MutexLock lock(mutex_);
        // If a fold has changed the file since wanted was read, the lines waited for were flushed
        // by that fold before it let go of the old file.
        file = file_;
        // Read before the flush starts: lines appended while it runs may miss it and must not
        // count as covered.
        covers = appended_;
    }
    if (!file) return AppError::unavailable("queue journal is not open");
    VELDANA_TRY(file->file->sync());
    synced_ = covers;
    return ok_status();
}

Status QueueJournal::add_walk(const FolderRun& run) {
    const std::string line = line_of("walk", to_json(run));
    {
        rt::MutexLock lock(mutex_);
        VELDANA_TRY(append(line));
        // Remembered so that a fold can copy the open walks into the journal it starts.
        walks_[run.batch_id] = run;
    }
    // Called after the block has released mutex_, since sync takes it itself.
    return sync();
}

Status QueueJournal::end_walk(const std::string& batch_id) {
    const std::string line = line_of("walk_done", Json(batch_id));
    {
        rt::MutexLock lock(mutex_);
        // A batch that is not open, or was ended before, needs no line.
        if (!walks_.contains(batch_id)) return ok_status();
        VELDANA_TRY(append(line));
        walks_.erase(batch_id);
    }
    return sync();
}

// Writes nothing, as the lines of these walks are in earlier journals. They have to be known here
// before a fold, which removes those journals and carries over only what walks_ holds.
void QueueJournal::adopt_walks(const std::vector<FolderRun>& runs) {
    rt::MutexLock lock(mutex_);
    for (const auto& r : runs) walks_[r.batch_id] = r;
}

void QueueJournal::hold(HeldJobs jobs) {
    rt::MutexLock lock(held_mutex_);
    held_ = std::move(jobs);
}

// Returns a copy. A fold calls this while holding mutex_, so code under held_mutex_ must never
// take mutex_.
HeldJobs QueueJournal::held() const {
    rt::MutexLock lock(held_mutex_);
    return held_;
}

// Changes memory only; the snapshot on disk loses these jobs with the next fold. The callback runs
// under held_mutex_.
std::size_t QueueJournal::discard_held(const std::function<bool(const std::string& user_id)>& covers) {
    rt::MutexLock lock(held_mutex_);
    return std::erase_if(held_.uploads, [&](const UploadJob& j) { return covers(j.payload.user_id); }) +
           std::erase_if(held_.faces, [&](const FaceJob& j) { return covers(j.payload.user_id); });
}

// Compares each noted job with what the journal last said: a kept job that is new or differs gets
// its line, one no longer kept or gone from the table gets a drop if the journal knows it, and the
// rest get nothing. The updates are only collected, because written_ may change only once the text
// is appended.
template <typename J>
void QueueJournal::diff(ShardedMap<J>& jobs, const std::vector<Text>& ids, std::string& text,
                        std::vector<std::pair<Text, std::optional<Written>>>& updates) const {
    for (const auto& id : ids) {
        const auto job = jobs.get(id);
        std::optional<Written> now;
        if (job && kept(job->status)) now = written_of(*job);
        const auto it = written_.find(id);
        if (now) {
            if (it != written_.end() && it->second == *now) continue;
            text += line_of(kind_key<J>(), to_json(*job));
            updates.emplace_back(id, now);
        } else if (it != written_.end()) {
            text += line_of("drop", Json(id.str()));
            updates.emplace_back(id, std::nullopt);
        }
    }
}

Result<std::size_t> QueueJournal::record_changes(JobStore& store, bool sync) {
    rt::MutexLock lock(mutex_);
    // Returning before take_changed leaves the notes in the tables.
    if (frozen_ || !file_) return std::size_t{0};
    // Taking the notes clears them, so a failed append has to put them back.
    const auto uploads = store.uploads.jobs().take_changed();
    const auto faces = store.faces.jobs().take_changed();
    std::string text;
    std::vector<std::pair<Text, std::optional<Written>>> updates;
    diff(store.uploads.jobs(), uploads, text, updates);
    diff(store.faces.jobs(), faces, text, updates);
    if (text.empty()) return std::size_t{0};
    if (auto st = append(text); !st) {
        // Tried again at the next tick.
        store.uploads.jobs().mark_changed(uploads);
        store.faces.jobs().mark_changed(faces);
        return st.error();
    }
    for (auto& [id, w] : updates) {
        if (w)
            written_[id] = *w;
        else
            written_.erase(id);
    }
    // The share taken here allows the flush to run without mutex_, so that enqueues need not wait
    // for the disk.
    const auto file = file_;
    lock.unlock();
    if (sync) VELDANA_TRY(file->file->sync());
    return text.size();
}

bool QueueJournal::fold_due() const {
    rt::MutexLock lock(mutex_);
    // With a snapshot of 300 KB the limit is the floor of 1048576 bytes; with one of 5 MB the
    // journal has to outgrow those 5 MB. A fold rewrites the whole snapshot, so its cost stays in
    // proportion to what was journaled.
    return bytes_ > std::max(kFoldFloor, snapshot_bytes_);
}

// Works in two parts: under mutex_ it copies the kept jobs and moves to a new journal, then
// without it saves the snapshot, so that enqueues go on meanwhile. With record false the current
// journal gets no catch-up lines.
Status QueueJournal::fold(JobStore& store, bool record) {
    // Held to the end, so that two folds cannot mix their snapshots and removals.
    rt::MutexLock fold_lock(fold_mutex_);
    QueueSnapshot snapshot;
    std::uint64_t next = 0;
    {
        rt::MutexLock lock(mutex_);
        if (!file_) return AppError::unavailable("queue journal is not open");
        // Whatever changes from here on is noted again, after the walk below.
        const auto uploads = store.uploads.jobs().take_changed();
        const auto faces = store.faces.jobs().take_changed();
        WrittenMap seen;
        std::string text;
        const WrittenMap* written = &written_; // read in the walk, under the lock held here
        auto walk = [&](const auto& jobs, auto& out) {
            jobs.for_each([&](const Text& id, const auto& job) {
                if (!kept(job.status)) return;
                const Written w = written_of(job);
                seen.emplace(id, w);
                out.push_back(job);
                if (!record) return;
                const auto it = written->find(id);
                if (it == written->end() || it->second != w)
                    text += line_of(kind_key<std::decay_t<decltype(job)>>(), to_json(job));
            });
        };
        walk(store.uploads.jobs(), snapshot.upload_queue);
        walk(store.faces.jobs(), snapshot.face_queue);
        snapshot.held = held();
        // What the journal holds but the walk did not meet has finished or left the table.
        if (record)
            for (const auto& [id, w] : written_)
                if (!seen.contains(id)) text += line_of("drop", Json(id.str()));
        // The current journal then ends where the new snapshot begins: if the
        // snapshot never reaches the disk, the two journals still hold it all.
        Status st = text.empty() ? ok_status() : append(text);
        // Needed even when no text was added: earlier lines may still await a flush, and later
        // calls to sync reach only the new file.
        if (st) st = file_->file->sync();
        if (!st) {
            store.uploads.jobs().mark_changed(uploads);
            store.faces.jobs().mark_changed(faces);
            return st;
        }
        written_ = std::move(seen);
        next = generation_ + 1;
        VELDANA_TRY_ASSIGN(auto fresh, AppendFile::create(journal_path(next)));
        std::string walks;
        // The snapshot built here carries no walks and the old journals are about to go, so the
        // open walks have to begin the new one.
        for (const auto& [batch, run] : walks_) walks += line_of("walk", to_json(run));
        VELDANA_TRY(fresh->append(walks));
        VELDANA_TRY(fresh->sync());
        VELDANA_TRY(platform::files::sync_parent_folder(journal_path(next)));
        // Swapped in only when its content and its name are on the disk; a failure before this
        // leaves the old journal in use.
        file_ = std::make_shared<File>(std::move(fresh));
        generation_ = next;
        bytes_ = walks.size();
    }
    snapshot.version = kSnapshotVersion;
    snapshot.snapshot_at = utc_now();
    // Replay starts at this number, so lines written while the snapshot is being saved are applied
    // on top of it.
    snapshot.journal = next;
    // A failure returns before the removal below. If the old snapshot names 4 and this fold
    // started 5, a start then replays both.
    VELDANA_TRY_ASSIGN(const std::uint64_t size, save_snapshot_sized(*store_, snapshot));
    {
        rt::MutexLock lock(mutex_);
        snapshot_bytes_ = size;
    }
    remove_journals_below(next);
    return ok_status();
}

// A file that cannot be removed is only logged: its number is below the one the snapshot names, so
// loading passes it by.
void QueueJournal::remove_journals_below(std::uint64_t n) const {
    for (const auto& [k, file] : journals_of(store_->path)) {
        if (k >= n) continue;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec)
            log::warn(kTarget, "folded queue journal could not be removed",
                      {{"file", file.filename().string()}, {"error", ec.message()}});
    }
}

// Stops record_changes alone; new jobs, walks and folds are still written.
void QueueJournal::freeze() {
    rt::MutexLock lock(mutex_);
    frozen_ = true;
}

} // namespace veldana::background
