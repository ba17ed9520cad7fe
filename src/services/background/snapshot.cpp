#include "background/snapshot.hpp"

#include "background/append_file.hpp"
#include "background/quick_read.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace veldana::background {

namespace {

// The snapshot's lines keep the target they always had: the persistence module's.
constexpr std::string_view kPersistTarget = "veldana_lib::background::persistence";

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

} // namespace

QueueSnapshot build_snapshot(const JobStore& store) {
    QueueSnapshot s;
    collect(store.uploads.jobs(), s.upload_queue);
    collect(store.faces.jobs(), s.face_queue);
    s.version = kSnapshotVersion;
    s.snapshot_at = utc_now();
    return s;
}

namespace {

// Writes the snapshot in the layout of a two-space pretty print of the whole
// document, one job at a time, handing `sink` pieces of about kPiece bytes: a
// document of every waiting job at once would cost each job its JSON tree at
// every fold, and the program keeps that heap once touched.
constexpr std::size_t kPiece = 64 * 1024;

class SnapshotWriter {
public:
    explicit SnapshotWriter(const std::function<Status(std::string_view)>& sink) : sink_(sink) {}

    Status write(const QueueSnapshot& snapshot) {
        out_ = "{";
        key(1, "version");
        out_ += std::to_string(snapshot.version);
        key(1, "upload_queue");
        VELDANA_TRY(jobs(2, snapshot.upload_queue));
        key(1, "face_queue");
        VELDANA_TRY(jobs(2, snapshot.face_queue));
        key(1, "snapshot_at");
        out_ += Json(format_rfc3339(snapshot.snapshot_at)).dump();
        if (snapshot.journal) {
            key(1, "journal");
            out_ += std::to_string(*snapshot.journal);
        }
        if (!snapshot.held.empty()) {
            key(1, "held");
            out_ += "{";
            first_ = true;
            key(2, "upload");
            VELDANA_TRY(jobs(3, snapshot.held.uploads));
            key(2, "face");
            VELDANA_TRY(jobs(3, snapshot.held.faces));
            close(1, '}');
            first_ = false;
        }
        close(0, '}');
        return flush();
    }

private:
    void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }
    void key(int depth, std::string_view name) {
        out_ += first_ ? "\n" : ",\n";
        first_ = false;
        indent(depth);
        out_ += '"';
        out_ += name;
        out_ += "\": ";
    }
    void close(int depth, char bracket) {
        out_ += '\n';
        indent(depth);
        out_ += bracket;
    }
    Status flush() {
        if (out_.empty()) return ok_status();
        Status st = sink_(out_);
        out_.clear();
        return st;
    }
    // The jobs of one list at `depth`; a JSON text holds no raw line break, so
    // a job's own pretty print is moved in by indenting after each one.
    template <typename J>
    Status jobs(int depth, const std::vector<J>& list) {
        if (list.empty()) {
            out_ += "[]";
            return ok_status();
        }
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            out_ += i == 0 ? "\n" : ",\n";
            indent(depth);
            const std::string text = to_json(list[i]).dump(2, ' ', false, Json::error_handler_t::replace);
            for (char c : text) {
                out_ += c;
                if (c == '\n') indent(depth);
            }
            if (out_.size() >= kPiece) VELDANA_TRY(flush());
        }
        close(depth - 1, ']');
        return ok_status();
    }

    const std::function<Status(std::string_view)>& sink_;
    std::string out_;
    bool first_ = true;
};

} // namespace

std::string serialize_snapshot(const QueueSnapshot& snapshot) {
    std::string text;
    const std::function<Status(std::string_view)> sink = [&](std::string_view piece) -> Status {
        text += piece;
        return ok_status();
    };
    (void)SnapshotWriter(sink).write(snapshot);
    return text;
}

namespace {

// Reads the snapshot in one pass: each job is built and turned into its job
// as its closing bracket is read, and every object's keys are checked for
// repeats on the way. A tree of the whole file, and a second pass for the
// repeats, would cost a big queue's start several times the reading.
class SnapshotReader : public nlohmann::json_sax<Json> {
public:
    bool repeated = false;
    bool root_object = false;
    // The top-level values other than the job lists, to be checked as before.
    Json top = Json::object();
    bool uploads_seen = false, faces_seen = false, queue_not_list = false;
    std::optional<AppError> upload_error, face_error, held_error;
    QueueSnapshot snapshot;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t& v) override { return value(Json(std::move(v))); }

    bool start_object(std::size_t) override {
        if (open_keys_ == keys_.size()) keys_.emplace_back();
        keys_[open_keys_++].clear();
        return open(Json::object());
    }
    bool key(string_t& k) override {
        auto& seen = keys_[open_keys_ - 1];
        // Past a few keys, a set: an object of many keys is no job.
        if (seen.many.empty() && seen.few.size() < kFew) {
            repeated = std::find(seen.few.begin(), seen.few.end(), k) != seen.few.end();
            if (!repeated) seen.few.push_back(k);
        } else {
            if (seen.many.empty()) seen.many.insert(seen.few.begin(), seen.few.end());
            repeated = !seen.many.insert(k).second;
        }
        if (repeated) return false;
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        --open_keys_;
        return close();
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Where the values at the current depth go, outside a value being built.
    enum class Place { Root, Top, Queue, Held, HeldList, Skip };
    struct Frame {
        Place place;
        int kind; // of a job list: 0 upload, 1 face, -1 neither
    };
    // What a value being built becomes once whole.
    struct Target {
        Place place;
        int kind;
        std::string key;
    };

    static int kind_of(std::string_view key) { return key == "upload" ? 0 : key == "face" ? 1 : -1; }

    // The target of a value starting here; `list` tells an array from others.
    Target target(bool list, bool object) {
        const Frame at = frames_.empty() ? Frame{Place::Root, -1} : frames_.back();
        switch (at.place) {
        case Place::Top:
            if (key_ == "upload_queue" || key_ == "face_queue") {
                (key_ == "upload_queue" ? uploads_seen : faces_seen) = true;
                if (list) return {Place::Queue, key_ == "upload_queue" ? 0 : 1, {}};
                queue_not_list = true;
                return {Place::Skip, -1, {}};
            }
            if (key_ == "held") {
                if (object) return {Place::Held, -1, {}};
                if (!held_error) held_error = corrupt("invalid type for `held`");
                return {Place::Skip, -1, {}};
            }
            return {Place::Top, -1, key_};
        case Place::Held:
            if (list) return {Place::HeldList, kind_of(key_), {}};
            if (!held_error) held_error = corrupt("invalid type for `held`");
            return {Place::Skip, -1, {}};
        case Place::Queue:
        case Place::HeldList: return {at.place == Place::Queue ? Place::Queue : Place::HeldList, at.kind, {}};
        case Place::Root:
            if (object) root_object = true;
            return {object ? Place::Top : Place::Skip, -1, {}};
        case Place::Skip: return {Place::Skip, -1, {}};
        }
        return {Place::Skip, -1, {}};
    }

    bool value(Json v) {
        if (!stack_.empty()) {
            add(std::move(v));
            return true;
        }
        Target t = target(false, false);
        // A lone value in a job list is still a job to read (and refuse).
        if (t.place == Place::Queue || t.place == Place::HeldList || t.place == Place::Top) deliver(t, std::move(v));
        return true;
    }

    bool open(Json empty) {
        const bool object = empty.is_object();
        if (!stack_.empty()) {
            stack_.push_back(add(std::move(empty)));
            return true;
        }
        Target t = target(!object, object);
        // The containers walked through: the top object, the held object, the job lists.
        if ((t.place == Place::Top && frames_.empty()) || (object && t.place == Place::Held) ||
            (!object && t.place == Place::Queue && frames_.back().place == Place::Top) ||
            (!object && t.place == Place::HeldList && frames_.back().place == Place::Held)) {
            frames_.push_back({t.place, t.kind});
            return true;
        }
        // Anything else is one value, built whole: a job, or a top-level field.
        built_ = std::move(empty);
        target_ = std::move(t);
        stack_.push_back(&built_);
        return true;
    }

    bool close() {
        if (!stack_.empty()) {
            stack_.pop_back();
            if (stack_.empty()) deliver(target_, std::move(built_));
            return true;
        }
        if (!frames_.empty()) frames_.pop_back();
        return true;
    }

    Json* add(Json v) {
        Json& into = *stack_.back();
        if (into.is_array()) {
            into.push_back(std::move(v));
            return &into.back();
        }
        Json& slot = into[key_];
        slot = std::move(v);
        return &slot;
    }

    void deliver(const Target& t, Json v) {
        if (t.place == Place::Top) {
            top[t.key] = std::move(v);
            return;
        }
        if (t.place == Place::Skip || t.kind < 0) return;
        const bool held = t.place == Place::HeldList;
        if (t.kind == 0) {
            auto job = upload_job_from_json(v);
            if (!job) {
                auto& slot = held ? held_error : upload_error;
                if (!slot) slot = std::move(job).error();
                return;
            }
            (held ? snapshot.held.uploads : snapshot.upload_queue).push_back(std::move(job).value());
        } else {
            auto job = face_job_from_json(v);
            if (!job) {
                auto& slot = held ? held_error : face_error;
                if (!slot) slot = std::move(job).error();
                return;
            }
            (held ? snapshot.held.faces : snapshot.face_queue).push_back(std::move(job).value());
        }
    }

    // The keys seen in each open object; jobs have few, so a list beats a set.
    static constexpr std::size_t kFew = 32;
    struct Keys {
        std::vector<std::string> few;
        std::unordered_set<std::string> many;
        void clear() {
            few.clear();
            many.clear();
        }
    };
    std::vector<Keys> keys_;
    std::size_t open_keys_ = 0;
    std::string key_;
    std::vector<Frame> frames_;
    // The value being built and its open containers.
    Json built_;
    std::vector<Json*> stack_;
    Target target_{Place::Skip, -1, {}};
};

} // namespace

namespace {

Result<QueueSnapshot> parse_text(std::string_view text, std::size_t readable) {
    // A file as this program writes it is read quickly; the checked reading
    // below finds the same jobs in it and says what is wrong with any other.
    if (auto quick = quick::snapshot(text, readable)) return std::move(*quick);
    SnapshotReader r;
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &r);
    if (r.repeated) return corrupt("duplicate key in queue snapshot");
    if (!parsed) return corrupt("queue snapshot is not valid JSON");
    if (!r.root_object) return corrupt("invalid type: expected struct QueueSnapshot");
    for (const char* key : {"version", "upload_queue", "face_queue", "snapshot_at"}) {
        const bool present = std::string_view(key) == "upload_queue" ? r.uploads_seen
                             : std::string_view(key) == "face_queue" ? r.faces_seen
                                                                     : r.top.contains(key);
        if (!present) return corrupt("missing field `" + std::string(key) + "`");
    }
    QueueSnapshot s = std::move(r.snapshot);
    const Json& version = r.top["version"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xFFFF'FFFFull)
        return corrupt("invalid value for `version`");
    s.version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
    if (r.queue_not_list) return corrupt("invalid type: expected a sequence of jobs");
    if (r.upload_error) return std::move(*r.upload_error);
    if (r.face_error) return std::move(*r.face_error);
    const Json& at = r.top["snapshot_at"];
    if (!at.is_string()) return corrupt("invalid type for `snapshot_at`");
    auto when = parse_rfc3339(at.get<std::string>());
    if (!when) return corrupt("invalid RFC 3339 date-time in `snapshot_at`");
    s.snapshot_at = *when;
    if (auto it = r.top.find("journal"); it != r.top.end()) {
        if (!it->is_number_unsigned()) return corrupt("invalid value for `journal`");
        s.journal = it->get<std::uint64_t>();
    }
    if (r.held_error) return std::move(*r.held_error);
    return s;
}

// The file mapped, its bytes straight from the page cache, with zeros after
// its end: a big queue's file is tens of MB, and fresh memory to copy it into
// costs a start more than reading it.
class MappedFile {
public:
    // Nothing for a file that cannot be opened; `failed` when it could, but not mapped.
    static std::optional<MappedFile> open(const fs::path& path, bool& failed) {
        failed = false;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        MappedFile f;
        if (::fstat(fd, &st) == 0) {
            f.size_ = static_cast<std::size_t>(st.st_size);
            const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            f.length_ = (f.size_ + quick::kPadding + page - 1) / page * page;
            // Zeroed pages first, the file over their start.
            void* area = ::mmap(nullptr, f.length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (area != MAP_FAILED) {
                f.data_ = static_cast<const char*>(area);
                if (f.size_ > 0 &&
                    ::mmap(area, f.size_, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED)
                    f.release();
            }
        }
        ::close(fd);
        if (!f.data_) {
            failed = true;
            return std::nullopt;
        }
        return f;
    }
    MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_), length_(o.length_) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() { release(); }

    std::string_view text() const { return {data_, size_}; }
    std::size_t readable() const { return length_; }

private:
    MappedFile() = default;
    void release() {
        if (data_) ::munmap(const_cast<char*>(data_), length_);
        data_ = nullptr;
    }
    const char* data_ = nullptr;
    std::size_t size_ = 0, length_ = 0;
};

} // namespace

Result<QueueSnapshot> parse_snapshot(std::string_view text) { return parse_text(text, 0); }

namespace {

// Temporary file filled by `fill`, flushed, renamed into place, the folder
// flushed; the bytes written.
Result<std::uint64_t> write_snapshot_file(SnapshotStore& store, const std::function<Status(AppendFile&)>& fill) {
    std::lock_guard lock(store.write_lock);
    std::error_code ec;
    if (store.path.has_parent_path()) {
        fs::create_directories(store.path.parent_path(), ec);
        if (ec) return os_error("create snapshot folder", ec.value());
    }
    fs::path tmp = store.path;
    tmp.replace_filename(store.path.stem().string() + ".json.tmp." + std::to_string(::getpid()));
    VELDANA_TRY_ASSIGN(auto file, AppendFile::create(tmp));
    Status written = fill(*file);
    const std::uint64_t size = file->size();
    if (written) written = file->sync();
    if (Status closed = file->close(); written && !closed) written = closed;
    if (!written) {
        ::unlink(tmp.c_str());
        return std::move(written).error();
    }
    if (::rename(tmp.c_str(), store.path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return os_error("rename snapshot", err);
    }
    // The rename itself is on the disk only once the folder is.
    VELDANA_TRY(platform::files::sync_parent_folder(store.path));
    return size;
}

} // namespace

Status save_snapshot(SnapshotStore& store, const QueueSnapshot& snapshot) {
    VELDANA_TRY(save_snapshot_sized(store, snapshot));
    return ok_status();
}

Result<std::uint64_t> save_snapshot_sized(SnapshotStore& store, const QueueSnapshot& snapshot) {
    return write_snapshot_file(store, [&](AppendFile& file) {
        const std::function<Status(std::string_view)> sink = [&](std::string_view piece) { return file.append(piece); };
        return SnapshotWriter(sink).write(snapshot);
    });
}

QueueSnapshot load_snapshot(const fs::path& path) {
    bool unmapped = false;
    std::optional<MappedFile> mapped = MappedFile::open(path, unmapped);
    std::string text;
    if (unmapped) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return empty_snapshot();
        text.resize(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.bad() || in.gcount() != static_cast<std::streamsize>(text.size())) return empty_snapshot();
    } else if (!mapped) {
        return empty_snapshot();
    }
    auto parsed = mapped ? parse_text(mapped->text(), mapped->readable()) : parse_text(text, 0);
    mapped.reset();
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

} // namespace veldana::background
