#include "background/snapshot.hpp"

#include "background/append_file.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"
#include "text/strict_json.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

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
    collect(store.upload_jobs, s.upload_queue);
    collect(store.face_jobs, s.face_queue);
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

} // namespace veldana::background
