/*
 * Carries one upload job from a file on disk to a stored photo and tells the queue how it ended.
 * process_upload checks the file, reads it once and hands the bytes to the photo intake, which
 * calls back to recompress them, to show signs of life and to report progress. A refusal by the
 * intake is turned by outcome_of into a retry, a final failure, a duplicate or a cancellation. The
 * local resized copy is a side product: failing to write it never fails the upload.
 */
#include "background/upload_pipeline.hpp"

#include "background/deletion_queue.hpp"
#include "background/own_copies.hpp"
#include "db/store/sqlite.hpp"
#include "logging/log.hpp"
#include "photos/image_probe.hpp"
#include "photos/intake.hpp"
#include "photos/same_content.hpp"
#include "platform/utf8.hpp"
#include "storage/compression.hpp"
#include "storage/file_bytes.hpp"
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
// Bytes between two progress events, 256 KiB; the first report and the one that reaches the total
// go out regardless.
constexpr std::uint64_t kProgressStep = 262'144;

namespace fs = std::filesystem;

// Extensions are written in lower case and without the dot, as mime_for_path lowers the file's
// extension before comparing. Keep the array's size equal to the number of rows: a spare row would
// have an empty extension, which a name ending in a dot could match.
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
    // "a.tar.gz" gives "gz" and ".hidden" gives none. "name." gives an empty extension, which is
    // not the same as none.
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
    // What is left of the file once the root's components are matched: "/a/b/c/d.jpg" under "/a/b"
    // gives "c/d.jpg". A file equal to the root leaves nothing and counts as not below it.
    fs::path rest;
    for (; f != file.end(); ++f) rest /= *f;
    if (rest.empty()) return std::nullopt;
    return rest;
}

// "a.jpg" becomes "a_resized.jpg", and "a" becomes "a_resized". The further 1 taken off the length
// is the dot, which "_resized." puts back.
std::optional<std::string> resized_name(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name.empty() || !platform::utf8::is_valid(name)) return std::nullopt;
    if (auto ext = extension_of(file)) return name.substr(0, name.size() - ext->size() - 1) + "_resized." + *ext;
    return name + "_resized";
}

// Every failure here is logged and ends only the copy; the caller gets no result and goes on with
// the upload.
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
    // In the target folder itself, so that the rename stays within one file system. The job's id
    // keeps jobs that write to the same folder from sharing a temporary file.
    const fs::path tmp = dir / ("." + job.id + ".resized.tmp");
    {
        std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
        os.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed before the check, because buffered bytes may fail only when they are flushed. A
        // check before the close could let a truncated copy be renamed into place.
        os.close();
        if (!os) {
            log::warn(kTarget, "failed to write resized temp file; skipping local save",
                      {{"path", tmp.string()}, {"error", std::string("write failed")}});
            fs::remove(tmp, ec);
            return;
        }
    }
    // Replaces a copy left by an earlier attempt of the same job, and readers never see a
    // half-written file under the final name.
    fs::rename(tmp, *out, ec);
    if (ec) {
        log::warn(kTarget, "failed to promote resized temp file; skipping local save",
                  {{"from", tmp.string()}, {"to", out->string()}, {"error", ec.message()}});
        // Overwrites ec, so the rename's error has to be logged first.
        fs::remove(tmp, ec);
        return;
    }
    log::debug(kTarget, "wrote resized copy to disk", {{"path", out->string()}});
}

} // namespace

// Always a failure to be retried. The unwritable mark is added only for errors that mean the
// database cannot write, so that the queue can tell a wait for the disk from an ordinary retry.
UploadOutcome UploadOutcome::write_failure(std::string what, const AppError& e) {
    UploadOutcome out = failure(what + ": " + e.text(), true);
    out.unwritable = db::store::cannot_write(e);
    return out;
}

// Goes by the name alone: "IMG.JPG" is looked up as "jpg" and gives "image/jpeg". No extension, or
// one not in the table, gives the general binary type.
std::string mime_for_path(const fs::path& path) {
    auto ext = extension_of(path);
    if (!ext) return "application/octet-stream";
    const std::string lower = text::ascii_lower(*ext);
    for (const auto& e : kMime)
        if (e.ext == lower) return std::string(e.type);
    return "application/octet-stream";
}

// A sibling of the given folder: "/a/trip" and "/a/trip/" both give "/a/trip_resized". The root
// folder has no name to extend and gives none.
std::optional<fs::path> resized_path(const fs::path& path) {
    fs::path p = path;
    while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p)
        p = p.parent_path(); // a trailing separator
    const std::string name = p.filename().string();
    if (name.empty() || name == "/" || !platform::utf8::is_valid(name)) return std::nullopt;
    return p.parent_path() / (name + "_resized");
}

// Two layouts. Below the resize root, the tree is mirrored beside that root; otherwise the copy
// goes to a folder beside the file's own parent. None when no name can be formed.
std::optional<fs::path> resized_copy_path(const fs::path& file, const std::optional<std::string>& resize_root) {
    auto name = resized_name(file);
    if (!name) return std::nullopt;
    if (resize_root) {
        const fs::path root(*resize_root);
        if (auto rest = below(file, root)) {
            // With root "/p/trip", "/p/trip/day1/a.jpg" goes to
            // "/p/trip_resized/day1/a_resized.jpg". A root that cannot be given a resized name
            // falls through to the parent layout.
            if (auto base = resized_path(root)) return (*base / *rest).parent_path() / *name;
        } else {
            log::warn(kTarget, "resize_root does not prefix file path; falling back to per-parent _resized",
                      {{"file", file.string()}, {"root", *resize_root}});
        }
    }
    // A bare "a.jpg" has no parent to put a folder beside. "/p/a.jpg" goes to
    // "/p_resized/a_resized.jpg".
    if (!file.has_parent_path()) return std::nullopt;
    auto base = resized_path(file.parent_path());
    if (!base) return std::nullopt;
    return *base / *name;
}

std::string public_url(std::string_view key) {
    const char* base = std::getenv("R2_PUBLIC_URL");
    // Without a usable base the bare key is the answer, so callers cannot count on getting a full
    // address.
    if (!base || !platform::utf8::is_valid(base)) return std::string(key);
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + "/" + std::string(key);
}

void UploadProgressReporter::operator()(std::uint64_t done, std::uint64_t total) {
    // Every call is bytes moving, whether or not it is worth an event.
    running_.touch();
    // Say the total is 300,000: a first call with 0 is sent, 100,000 is held back, 262,144 is
    // sent, 300,000 is sent as the end, and a second 300,000 is dropped because last_ already
    // equals the total.
    const std::uint64_t last = last_.load();
    const bool first = !started_.exchange(true);
    const bool end = done == total && last != total;
    // The test for done <= last comes first: the values are unsigned, so a count that went back
    // would wrap in the subtraction and pass as a big step.
    if (!first && !end && (done <= last || done - last < kProgressStep)) return;
    last_.store(done);
    ctx_.broadcast(progress::UploadProgress{job_id_, event_id_, done, total, running_.user_id.to_hex()});
}

namespace {

// The photo in its event's list, for a photo an earlier attempt stored and may
// have failed to list. A failed write fails the attempt: the retry lists it then.
std::optional<UploadOutcome> join(const db::Database& db, const bson::ObjectId& event_id, const bson::ObjectId& user_id,
                                  const bson::ObjectId& photo_id) {
    // Nothing returned means the photo is in the list. An event that is gone ends the job, as a
    // retry would not find it either.
    auto joined = photos::intake::join_event(db, event_id, user_id, photo_id);
    if (!joined) return UploadOutcome::write_failure("event update failed", joined.error());
    if (!*joined) return UploadOutcome::failure("event not found: " + event_id.to_hex(), false);
    return std::nullopt;
}

// What a stop of the intake means to the queue: a retry, a wait for the
// database's disk, or the end of the job.
UploadOutcome outcome_of(const db::Database& db, const std::string& file_path, const bson::ObjectId& event_id,
                         const bson::ObjectId& user_id, photos::intake::Refusal r) {
    using photos::intake::Step;
    // Refers into r, which is this function's own copy and lives until the return.
    const std::string& text = r.error.text();
    // The flag given to failure decides: true is tried again, false ends the job. Lookups and
    // sends may go better next time; a taken name, a missing event or an undecodable photo would
    // meet the same answer.
    switch (r.step) {
    case Step::Cancelled: return UploadOutcome::cancelled();
    case Step::NoDigest: return UploadOutcome::failure("hash failed: digest unavailable", true);
    case Step::SameContent: {
        // Without the id of the existing photo there is nothing to join, and the duplicate is
        // reported without one.
        if (!r.existing) return UploadOutcome::of(UploadOutcome::Kind::Duplicate, std::nullopt);
        if (auto failed = join(db, event_id, user_id, *r.existing)) return *failed;
        return UploadOutcome::of(UploadOutcome::Kind::Duplicate, r.existing->to_hex());
    }
    case Step::NameLookup:
    case Step::ContentLookup: return UploadOutcome::failure("duplicate lookup failed: " + text, true);
    case Step::EventLookup: return UploadOutcome::failure("event lookup failed: " + text, true);
    case Step::NameTaken: return UploadOutcome::failure("a photo of this name is in the event already", false);
    case Step::EventGone: return UploadOutcome::failure("event not found: " + event_id.to_hex(), false);
    case Step::Unfit: return UploadOutcome::failure(text, false);
    case Step::Undecodable:
        log::warn(kTarget, "photo refused: it cannot be decoded", {{"file", file_path}, {"error", text}});
        return UploadOutcome::failure("cannot decode " + file_path + ": " + text, false);
    case Step::Claim: return UploadOutcome::write_failure("object ledger write failed", r.error);
    case Step::Send:
        // The upload id could not join the claim: a database that cannot write is waited for, as for the claim.
        if (db::store::cannot_write(r.error))
            return UploadOutcome::write_failure("object ledger write failed", r.error);
        return UploadOutcome::failure(r.error.display(), true);
    case Step::Thumbnail:
        log::warn(kTarget, "thumbnail upload failed", {{"photo", r.key}, {"error", r.error.display()}});
        return UploadOutcome::failure("thumbnail upload failed: " + r.error.display(), true);
    case Step::Record: return UploadOutcome::write_failure("mongo insert failed", r.error);
    case Step::Join: return UploadOutcome::write_failure("event update failed", r.error);
    }
    // A step not handled above is retried rather than ending the job.
    return UploadOutcome::failure(r.error.display(), true);
}

} // namespace

// Cheap checks come first, then the one read, then the intake. The job's own status is not changed
// here: all that the queue needs to know is in the returned outcome. The store only lends its
// upload locks, the queue its pacing.
UploadOutcome process_upload(JobQueue& queue, JobStore& store, const WorkContext& ctx, const UploadJob& job,
                             const bson::ObjectId& event_id, const bson::ObjectId& user_id, RunningJob& running,
                             const rt::CancellationToken& token) {
    const std::string& file_path = job.payload.file_path;
    const fs::path path(file_path);
    const auto& deps = ctx.deps;
    if (!deps.db || !deps.storage) return UploadOutcome::failure("upload services not configured", false);

    // Existence first: a file gone is the end of the job, a failed look a retry.
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // A missing file ends the job whether it shows as an error code or only in the status.
        // Another error, such as a denied permission, says nothing about the file being there and
        // is retried.
        if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
            return UploadOutcome::failure("file not found: " + file_path, false);
        return UploadOutcome::failure("stat failed: " + ec.message(), true);
    }
    // Only photos leave the machine: the bytes decide, whatever the name says.
    // A file that cannot be read is retried as the read below reports it.
    if (auto photo = photos::probe_photo_file(path); !photo && photo.error().is(AppError::Variant::Validation))
        return UploadOutcome::failure(photo.error().text(), false);

    // Only the name handed to the intake is made valid UTF-8; the file is still opened by its
    // unchanged path.
    std::string file_name = platform::utf8::lossy(path.filename().string());
    if (file_name.empty()) file_name = "unknown";
    // Taken from the name, and used for the upload only if the original bytes are sent.
    const std::string mime = mime_for_path(path);
    // The idle time is counted anew from here, before a read that may be long.
    running.touch();

    // One read: what is hashed, decoded and sent are the same bytes, even if
    // the file changes meanwhile.
    // A file a folder walk found is read from that folder down, without
    // following a link on the way: the folder may be one others write to.
    std::vector<std::uint8_t> bytes;
    // below serves only as a test here: without a root, or for a file outside it, the plain read
    // is used.
    const auto& root = job.payload.resize_root;
    const std::string why = root && below(path, fs::path(root->view()))
                                ? storage::file_bytes::read_regular_file_below(fs::path(root->view()), path, bytes)
                                : storage::file_bytes::read_regular_file(path, bytes);
    // An empty text means the bytes were read. A refused link ends the job, while other read
    // errors are retried.
    if (!why.empty()) return UploadOutcome::failure("hash failed: " + why, why != storage::file_bytes::kLinkRefused);

    const db::Database& database = *deps.db;
    const photos::ObjectLedger ledger = object_ledger(database, deps.wake_cleanup);
    std::optional<std::string> folder_name;
    if (job.payload.folder_name) folder_name = std::string(*job.payload.folder_name);
    // The bytes are moved into the photo, so the local vector must not be used after this; the
    // prepare step gets the bytes to send as its argument.
    photos::intake::Photo photo{event_id, user_id, file_path, file_name, std::move(folder_name), std::move(bytes)};
    UploadProgressReporter report(ctx, job.id, job.payload.event_id, running);
    // Holds a value only between waiting(true) and waiting(false). As a local it is also dropped
    // when the intake returns in the middle of a wait.
    std::optional<CallAlive> waiting;
    // The callbacks refer to the locals above and to the arguments, so they must not be kept
    // beyond this call.
    photos::intake::Steps steps;
    // Recompressed bytes only when they save space.
    steps.prepare = [&](std::vector<std::uint8_t>& sent, const photos::same_content::Digests&) -> Result<std::string> {
        auto smaller = storage::compression::compress_for_upload(sent, path, mime, job.payload.compression_quality);
        // A failed compression is no error: the original goes out under its own type, as it does
        // when the result is as large or larger.
        if (!smaller || smaller->size() >= sent.size()) return mime;
        save_resized_copy(job, *smaller);
        // The copy is saved first, as this move empties the smaller buffer.
        sent = std::move(*smaller);
        // The type must describe the bytes now in sent, whatever the file's extension says.
        return std::string("image/jpeg");
    };
    steps.alive = [&] { running.touch(); };
    steps.waiting = [&](bool wait) {
        if (wait)
            waiting.emplace(running);
        else
            waiting.reset();
    };
    steps.progress = [&](std::uint64_t done, std::uint64_t total) { report(done, total); };
    steps.sent = [&](std::uint64_t n, std::chrono::steady_clock::duration took, const std::string&) {
        // n counts the bytes sent, after any recompression, so the rate is that of the line and
        // not of the file's size on disk. A queue may have no pacing.
        if (auto* pacing = queue.pacing()) pacing->record(n, took);
        // Makes sure that the end is reported even if the last progress call stopped short of the
        // total; if it did not, the reporter drops the repeat.
        report(n, n);
    };
    auto stored =
        photos::intake::take({database, *deps.storage, store.upload_locks, ledger}, std::move(photo), steps, token);
    if (stored) return UploadOutcome::of(UploadOutcome::Kind::Uploaded, stored->to_hex());
    auto refusal = std::move(stored).error();
    // Copied out before the refusal is moved into outcome_of, then put on the outcome, since
    // outcome_of does not carry it over.
    std::optional<bson::ObjectId> left = refusal.left_claim;
    if (refusal.abandon_error) {
        // The attempt tries again once the database writes; failing that, the next start does.
        log::warn(kTarget, "objects of a failed upload not yet handed to the clean-up",
                  {{"key", refusal.key}, {"error", refusal.abandon_error->text()}});
    }
    UploadOutcome outcome = outcome_of(database, file_path, event_id, user_id, std::move(refusal));
    outcome.left_claim = left;
    return outcome;
}

} // namespace veldana::background
