#include "background/upload_pipeline.hpp"

#include "background/deletion_queue.hpp"
#include "background/own_copies.hpp"
#include "db/collections.hpp"
#include "db/models/photo_insert.hpp"
#include "db/sort_key.hpp"
#include "db/store/sqlite.hpp"
#include "logging/log.hpp"
#include "photos/image_probe.hpp"
#include "photos/same_content.hpp"
#include "platform/utf8.hpp"
#include "storage/compression.hpp"
#include "storage/file_bytes.hpp"
#include "storage/photo_size.hpp"
#include "storage/thumbnail.hpp"
#include "text/lower_case.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::upload_queue";
constexpr std::uint64_t kProgressStep = 262'144;

namespace fs = std::filesystem;

struct MimeEntry {
    std::string_view ext, type;
};
// Common published extensions; lookups compare ASCII case-insensitively.
constexpr std::array<MimeEntry, 40> kMime{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"dng", "image/x-adobe-dng"},
    {"cr2", "image/x-canon-cr2"},
    {"cr3", "image/x-canon-cr3"},
    {"nef", "image/x-nikon-nef"},
    {"nrw", "image/x-nikon-nrw"},
    {"arw", "image/x-sony-arw"},
    {"srf", "image/x-sony-srf"},
    {"sr2", "image/x-sony-sr2"},
    {"rw2", "image/x-panasonic-rw2"},
    {"raf", "image/x-fuji-raf"},
    {"orf", "image/x-olympus-orf"},
    {"srw", "image/x-samsung-srw"},
    {"pef", "image/x-pentax-pef"},
    {"rwl", "image/x-leica-rwl"},
    {"iiq", "image/x-phaseone-iiq"},
    {"3fr", "image/x-hasselblad-3fr"},
    {"fff", "image/x-hasselblad-fff"},
    {"x3f", "image/x-sigma-x3f"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"xmp", "application/rdf+xml"},
}};

// The text after the last "." of the last component, unless the dot leads it.
std::optional<std::string> extension_of(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!platform::utf8::is_valid(ext)) return std::nullopt;
    return ext;
}

// Component-wise: root "/a/b" holds "/a/b/c.jpg" but not "/a/bc/d.jpg".
std::optional<fs::path> below(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue; // a trailing separator
        if (f == file.end() || *f != *r) return std::nullopt;
    }
    fs::path rest;
    for (; f != file.end(); ++f) rest /= *f;
    if (rest.empty()) return std::nullopt;
    return rest;
}

std::optional<std::string> resized_name(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name.empty() || !platform::utf8::is_valid(name)) return std::nullopt;
    if (auto ext = extension_of(file)) return name.substr(0, name.size() - ext->size() - 1) + "_resized." + *ext;
    return name + "_resized";
}

void save_resized_copy(const UploadJob& job, const std::vector<std::uint8_t>& bytes) {
    const std::string& file = job.payload.file_path;
    auto out = resized_copy_path(fs::path(file), job.payload.resize_root);
    if (!out) {
        log::debug(kTarget, "could not derive resized output path; skipping local save", {{"file", file}});
        return;
    }
    if (!out->has_parent_path()) {
        log::debug(kTarget, "resized output path has no parent; skipping local save", {{"path", out->string()}});
        return;
    }
    const fs::path dir = out->parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log::warn(kTarget, "failed to create resized output dir; skipping local save",
                  {{"dir", dir.string()}, {"error", ec.message()}});
        return;
    }
    // A copy in an unmarked folder would come back as a photo at the next walk of the tree.
    if (auto marked = mark_own_copies_folder(dir); !marked) {
        log::warn(kTarget, "failed to mark resized output dir; skipping local save",
                  {{"dir", dir.string()}, {"error", marked.error().display()}});
        return;
    }
    const fs::path tmp = dir / ("." + job.id + ".resized.tmp");
    {
        std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
        os.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        os.close();
        if (!os) {
            log::warn(kTarget, "failed to write resized temp file; skipping local save",
                      {{"path", tmp.string()}, {"error", std::string("write failed")}});
            fs::remove(tmp, ec);
            return;
        }
    }
    fs::rename(tmp, *out, ec);
    if (ec) {
        log::warn(kTarget, "failed to promote resized temp file; skipping local save",
                  {{"from", tmp.string()}, {"to", out->string()}, {"error", ec.message()}});
        fs::remove(tmp, ec);
        return;
    }
    log::debug(kTarget, "wrote resized copy to disk", {{"path", out->string()}});
}

// A failure when the event is no longer the user's (deleted since the job was
// queued): nothing more may be written into it.
std::optional<UploadOutcome> event_gone(const db::Database& db, const bson::ObjectId& event_id,
                                        const bson::ObjectId& user_id) {
    db::FindOneOptions only_id;
    only_id.projection = bson::Document{{"_id", std::int32_t{1}}};
    auto found =
        db.collection(db::kEventsCollection).find_one(bson::Document{{"_id", event_id}, {"user_id", user_id}}, only_id);
    if (!found) return UploadOutcome::failure("event lookup failed: " + found.error().text(), true);
    if (!*found) return UploadOutcome::failure("event not found: " + event_id.to_hex(), false);
    return std::nullopt;
}

// The photo in its event's list. A failed write fails the attempt: the retry
// finds the photo stored and lists it then.
std::optional<UploadOutcome> list_in_event(const db::Database& db, const bson::ObjectId& event_id,
                                           const bson::ObjectId& user_id, const bson::ObjectId& photo_id) {
    auto listed = db::events_collection(db).update_one(
        bson::Document{{"_id", event_id}, {"user_id", user_id}},
        bson::Document{{"$addToSet", bson::Document{{"photos", photo_id}}},
                       {"$set", bson::Document{{"updated_at", bson::DateTime::now()}}}});
    if (!listed) return UploadOutcome::write_failure("event update failed", listed.error());
    if (listed->matched_count == 0) return UploadOutcome::failure("event not found: " + event_id.to_hex(), false);
    return std::nullopt;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct PhotoToStore {
    bson::ObjectId id;
    std::string key, thumb_key, file_name, hash, type;
    std::vector<std::uint8_t> bytes, thumbnail;
    storage::photo_size::Size size;
    storage::r2_simple::UploadOpened opened; // the claim that owns the photo's multipart upload
};

// The two objects, then the record and its place in the event. Whatever this
// returns but Uploaded, the caller's claim cleans up after.
UploadOutcome store_photo(JobQueue& queue, const WorkContext& ctx, const UploadJob& job, const bson::ObjectId& event_id,
                          const bson::ObjectId& user_id, RunningJob& running, const rt::CancellationToken& token,
                          PhotoToStore p) {
    const auto& deps = ctx.deps;
    const db::Database& database = *deps.db;
    const storage::R2Storage& r2 = *deps.storage;
    UploadProgressReporter report(ctx, job.id, job.payload.event_id, running);
    const std::uint64_t n = p.bytes.size();
    report(0, n);
    const auto sending = std::chrono::steady_clock::now();
    auto up = r2.upload_bytes(
        std::move(p.bytes), p.key, p.type, token, [&](std::uint64_t d, std::uint64_t t) { report(d, t); }, false,
        p.opened);
    if (token.is_cancelled()) return UploadOutcome::cancelled();
    // The upload id could not join the claim: a database that cannot write is waited for, as for the claim.
    if (!up && db::store::cannot_write(up.error()))
        return UploadOutcome::write_failure("object ledger write failed", up.error());
    if (!up) return UploadOutcome::failure(up.error().display(), true);
    if (auto* pacing = queue.pacing()) pacing->record(n, std::chrono::steady_clock::now() - sending);
    report(n, n);
    running.touch();
    auto thumb_up = r2.upload_bytes(std::move(p.thumbnail), p.thumb_key, "image/jpeg", token,
                                    [&](std::uint64_t, std::uint64_t) { running.touch(); });
    if (token.is_cancelled()) return UploadOutcome::cancelled();
    if (!thumb_up) {
        log::warn(kTarget, "thumbnail upload failed", {{"photo", p.key}, {"error", thumb_up.error().display()}});
        return UploadOutcome::failure("thumbnail upload failed: " + thumb_up.error().display(), true);
    }
    running.touch();

    // 15-16. The record.
    db::models::Photo photo;
    photo.id = p.id;
    photo.event_id = event_id;
    photo.studio_id = user_id;
    photo.filename = p.file_name;
    photo.original_filename = p.file_name;
    photo.file_path = job.payload.file_path;
    photo.r2_key = p.key;
    photo.file_size = n;
    photo.mime_type = p.type;
    photo.width = p.size.width;
    photo.height = p.size.height;
    photo.hash = p.hash;
    photo.uploaded_at = now_ms();
    photo.is_processed = false;
    photo.face_count = 0;
    photo.s3_url = r2.object_url(p.key);
    photo.folder_name = job.payload.folder_name;
    photo.thumbnail_r2_key = p.thumb_key;
    photo.thumbnail_s3_url = r2.object_url(p.thumb_key);
    photo.sort_name = db::natural_sort_key(p.file_name);
    // The event may have gone while the objects went up.
    if (auto gone = event_gone(database, event_id, user_id)) return *gone;
    auto photos = db::photos_collection(database);
    auto inserted = db::models::insert_photo(photos, photo);
    if (!inserted) {
        // An insert whose answer was lost may have been written: then its record stays and its objects with it.
        return UploadOutcome::write_failure("mongo insert failed", inserted.error());
    }
    running.touch();

    // 17. The event's photo list.
    if (auto failed = list_in_event(database, event_id, user_id, *inserted)) {
        // Deleted between the check and the insert: the record goes with the rest of the event.
        if (!failed->retryable) (void)photos.raw().delete_one(bson::Document{{"_id", *inserted}});
        return *failed;
    }
    return UploadOutcome::of(UploadOutcome::Kind::Uploaded, inserted->to_hex());
}

} // namespace

UploadOutcome UploadOutcome::write_failure(std::string what, const AppError& e) {
    UploadOutcome out = failure(what + ": " + e.text(), true);
    out.unwritable = db::store::cannot_write(e);
    return out;
}

std::string photo_object_key(const bson::ObjectId& user_id, const bson::ObjectId& event_id, std::string_view photo_id,
                             std::string_view file_name) {
    return "studios/" + user_id.to_hex() + "/events/" + event_id.to_hex() + "/photos/" + std::string(photo_id) + "/" +
           std::string(file_name);
}

std::string mime_for_path(const fs::path& path) {
    auto ext = extension_of(path);
    if (!ext) return "application/octet-stream";
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& e : kMime)
        if (e.ext == lower) return std::string(e.type);
    return "application/octet-stream";
}

std::optional<fs::path> resized_path(const fs::path& path) {
    fs::path p = path;
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path(); // a trailing separator
    const std::string name = p.filename().string();
    if (name.empty() || name == "/" || !platform::utf8::is_valid(name)) return std::nullopt;
    return p.parent_path() / (name + "_resized");
}

std::optional<fs::path> resized_copy_path(const fs::path& file, const std::optional<std::string>& resize_root) {
    auto name = resized_name(file);
    if (!name) return std::nullopt;
    if (resize_root) {
        const fs::path root(*resize_root);
        if (auto rest = below(file, root)) {
            if (auto base = resized_path(root)) return (*base / *rest).parent_path() / *name;
        } else {
            log::warn(kTarget, "resize_root does not prefix file path; falling back to per-parent _resized",
                      {{"file", file.string()}, {"root", *resize_root}});
        }
    }
    if (!file.has_parent_path()) return std::nullopt;
    auto base = resized_path(file.parent_path());
    if (!base) return std::nullopt;
    return *base / *name;
}

std::string public_url(std::string_view key) {
    const char* base = std::getenv("R2_PUBLIC_URL");
    if (!base || !platform::utf8::is_valid(base)) return std::string(key);
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/" + std::string(key);
}

void UploadProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
    // Every call is bytes moving, whether or not it is worth an event.
    running_.touch();
    const std::uint64_t last = last_.load();
    const bool first = !started_.exchange(true);
    const bool end = done == total && last != total;
    if (!first && !end && (done <= last || done - last < kProgressStep)) return;
    last_.store(done);
    ctx_.broadcast(progress::UploadProgress{job_id_, event_id_, done, total, running_.user_id.to_hex()});
}

UploadOutcome process_upload(JobQueue& queue, JobStore& store, const WorkContext& ctx, const UploadJob& job,
                             const bson::ObjectId& event_id, const bson::ObjectId& user_id, RunningJob& running,
                             const rt::CancellationToken& token) {
    const std::string& file_path = job.payload.file_path;
    const fs::path path(file_path);
    const auto& deps = ctx.deps;
    if (!deps.db || !deps.storage) return UploadOutcome::failure("upload services not configured", false);

    // 1-2. Existence and size.
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return UploadOutcome::failure("file not found: " + file_path, false);
        return UploadOutcome::failure("stat failed: " + ec.message(), true);
    }
    // Only photos leave the machine: the bytes decide, whatever the name says.
    // A file that cannot be read is retried as the read below reports it.
    if (auto photo = photos::probe_photo_file(path); !photo && photo.error().is(AppError::Variant::Validation))
        return UploadOutcome::failure(photo.error().text(), false);

    // 3. Name and type.
    std::string file_name = platform::utf8::lossy(path.filename().string());
    if (file_name.empty()) file_name = "unknown";
    const std::string mime = mime_for_path(path);
    running.touch();

    // 5. One read: what is hashed, decoded and sent are the same bytes, even if
    // the file changes meanwhile.
    // A file a folder walk found is read from that folder down, without
    // following a link on the way: the folder may be one others write to.
    std::vector<std::uint8_t> bytes;
    const auto& root = job.payload.resize_root;
    const std::string why = root && below(path, fs::path(root->view()))
                                ? storage::file_bytes::read_regular_file_below(fs::path(root->view()), path, bytes)
                                : storage::file_bytes::read_regular_file(path, bytes);
    if (!why.empty()) return UploadOutcome::failure("hash failed: " + why, why != storage::file_bytes::kLinkRefused);
    if (token.is_cancelled()) return UploadOutcome::cancelled();
    const std::uint64_t file_size = bytes.size();
    const photos::same_content::Digests digests = photos::same_content::digest_bytes(bytes);
    if (digests.sha256.empty()) return UploadOutcome::failure("hash failed: digest unavailable", true);
    const std::string& hash = digests.sha256;
    running.touch();

    // 7. Duplicate check. A failed lookup fails the attempt: skipping the check
    // would store the same content twice.
    const db::Database& database = *deps.db;
    auto photos = db::photos_collection(database);
    auto same_content = [&] {
        CallAlive waiting(running);
        return store.upload_locks.content(event_id, hash, token);
    }();
    if (!same_content) return UploadOutcome::cancelled();
    auto existing = photos.raw().find_one(photos::same_content::filter(event_id, digests));
    if (!existing) return UploadOutcome::failure("duplicate lookup failed: " + existing.error().text(), true);
    if (existing.value()) {
        const bson::Value* id = existing.value()->get("_id");
        std::optional<std::string> found;
        if (id && id->is<bson::ObjectId>()) {
            found = id->as_object_id().to_hex();
            // An earlier attempt may have stored the photo and failed to list it.
            if (auto failed = list_in_event(database, event_id, user_id, id->as_object_id())) return *failed;
        }
        return UploadOutcome::of(UploadOutcome::Kind::Duplicate, found);
    }
    if (auto gone = event_gone(database, event_id, user_id)) return *gone;

    // 8-9. Recompression; recompressed bytes only when they save space.
    std::optional<std::vector<std::uint8_t>> recompressed =
        storage::compression::compress_for_upload(bytes, path, mime, job.payload.compression_quality);
    if (recompressed && recompressed->size() >= file_size) recompressed.reset();
    if (recompressed) {
        save_resized_copy(job, *recompressed);
        bytes = std::move(*recompressed);
    }
    const std::string stored_type = recompressed ? std::string("image/jpeg") : mime;
    running.touch();
    if (token.is_cancelled()) return UploadOutcome::cancelled();

    // 14. Thumbnail and size before anything is sent: what cannot be decoded
    // is refused with nothing stored.
    auto thumb = storage::thumbnail::checked_thumbnail(bytes);
    const auto size = thumb ? storage::photo_size::read_size(bytes) : std::nullopt;
    if (!thumb || !size) {
        const std::string why = thumb ? std::string("no pixel size") : thumb.error().text();
        log::warn(kTarget, "photo refused: it cannot be decoded", {{"file", file_path}, {"error", why}});
        return UploadOutcome::failure("cannot decode " + file_path + ": " + why, false);
    }
    running.touch();
    if (token.is_cancelled()) return UploadOutcome::cancelled();

    // 12. The objects, under keys of this record alone, owned before they are written.
    const bson::ObjectId photo_id = bson::ObjectId::generate();
    const std::string key = photo_object_key(user_id, event_id, photo_id.to_hex(), file_name);
    const std::string thumb_key = storage::thumbnail::thumbnail_key(key);
    const photos::ObjectLedger ledger = object_ledger(database, deps.wake_cleanup);
    auto claim = ledger.claim(event_id, user_id, {key, thumb_key});
    if (!claim) return UploadOutcome::write_failure("object ledger write failed", claim.error());
    UploadOutcome outcome =
        store_photo(queue, ctx, job, event_id, user_id, running, token,
                    PhotoToStore{photo_id, key, thumb_key, file_name, hash, stored_type, std::move(bytes),
                                 std::move(*thumb), *size, ledger.uploads_of(*claim)});
    if (outcome.kind == UploadOutcome::Kind::Uploaded) {
        // A claim left behind only costs a check at the next start.
        if (auto settled = ledger.settle(*claim); !settled)
            log::debug(kTarget, "object claim not settled", {{"error", settled.error().text()}});
    } else if (auto abandoned = ledger.abandon(*claim); !abandoned) {
        // The attempt tries again once the database writes; failing that, the next start does.
        log::warn(kTarget, "objects of a failed upload not yet handed to the clean-up",
                  {{"key", key}, {"error", abandoned.error().text()}});
        outcome.left_claim = *claim;
    }
    return outcome;
}

} // namespace veldana::background
