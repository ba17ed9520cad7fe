#include "background/snapshot.hpp"

#include "background/append_file.hpp"
#include "logging/log.hpp"
#include "platform/files.hpp"
#include "text/strict_json.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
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

} // namespace veldana::background
