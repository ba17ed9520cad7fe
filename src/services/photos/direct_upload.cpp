/*
 * Stores image files from the local disk as photos of an event, given one path, a list of paths or
 * a folder, and sorts each file into stored, duplicate or failed. Every route goes through
 * upload_single_photo, which makes the cheap checks, reads the file once, hands the bytes to
 * intake::take and turns the step where the intake stopped into an UploadRefusal. upload_photos
 * calls it in a plain loop. upload_photos_from_folder calls it from several threads that share
 * atomic counters and one result under a mutex, and reports through the caller's sink.
 */
#include "photos/direct_upload.hpp"

#include "logging/log.hpp"
#include "photos/file_name.hpp"
#include "photos/image_probe.hpp"
#include "photos/intake.hpp"
#include "photos/listing.hpp"
#include "photos/object_ledger.hpp"
#include "photos/same_content.hpp"
#include "storage/file_bytes.hpp"
#include "text/lower_case.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace veldana::photos {

namespace {

using bson::Document;
namespace fs = std::filesystem;

// Callers branch on the flag set here, so a refusal built with the wrong one of these two lands in
// the wrong list.
UploadRefusal failed(AppError e) { return UploadRefusal{false, std::move(e)}; }
UploadRefusal duplicate(AppError e) { return UploadRefusal{true, std::move(e)}; }

// From 1000 ms up the time is written in seconds: 1234 ms gives "1.234s", while 12.34 ms gives
// "12.3ms".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    char buf[32];
    if (ms >= 1000)
        std::snprintf(buf, sizeof buf, "%.3fs", ms / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.1fms", ms);
    return buf;
}

} // namespace

UploadOutcome upload_single_photo(const db::Database& db, const storage::R2Storage& storage,
                                  same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                  const bson::ObjectId& user_id, std::string_view event_id,
                                  const std::string& file_path, const rt::CancellationToken& token) {
    const auto name = last_component(file_path);
    if (!name) return failed(AppError::unknown("Invalid file name"));
    const auto event = bson::ObjectId::from_hex(event_id);
    if (!event) return failed(AppError::unknown("Invalid event ID"));
    // An empty ledger ends the call before any query, file read or upload.
    if (!ledger) return failed(AppError::unavailable("no object ledger"));
    const auto event_gone = [&] { return failed(AppError::not_found("event " + std::string(event_id))); };
    const auto same_name = [&] {
        return duplicate(AppError::unknown("Photo '" + *name + "' already exists in this event"));
    };

    auto owned = intake::event_of_user(db, *event, user_id);
    if (!owned) return failed(std::move(owned).error());
    if (!*owned) return event_gone();
    // A taken name is refused before the file is read at all.
    auto taken = intake::name_taken(db, *event, *name);
    if (!taken) return failed(std::move(taken).error());
    // This is only an early exit. Another upload can take the name between here and the intake, so
    // Step::NameTaken below gives the same answer again.
    if (*taken) return same_name();

    // One read: what is hashed, decoded and sent are the same bytes.
    std::vector<std::uint8_t> bytes;
    // The reader answers with the reason for a failure; an empty text means the bytes are in
    // place.
    if (const std::string why = storage::file_bytes::read_regular_file(file_path, bytes); !why.empty())
        return failed(AppError::io({why, debug_quote(why)}));

    // The buffer moves into the photo, so bytes must not be used after this. The photo itself is
    // moved into the intake below, which is why later messages use name and refusal.key.
    intake::Photo photo{*event, user_id, file_path, *name, std::nullopt, std::move(bytes)};
    photo.unique_name = true;
    photo.md5_hash = true;
    photo.stored_sides = true;
    intake::Steps steps;
    // The type is sniffed from digests.head, so the extension plays no part: a file named a.jpg
    // whose content is not recognised is refused with a validation error.
    steps.prepare = [&](std::vector<std::uint8_t>&, const same_content::Digests& digests) -> Result<std::string> {
        auto type = sniff_content_type(digests.head);
        if (!type) return AppError::validation("not an image file: " + *name);
        return std::move(*type);
    };
    steps.sent = [](std::uint64_t, std::chrono::steady_clock::duration, const std::string& url) {
        log::info(log_target, "Photo uploaded to R2: " + url);
    };
    auto stored = intake::take({db, storage, locks, ledger}, std::move(photo), steps, token);
    if (stored) return stored->to_hex();
    auto refusal = std::move(stored).error();
    // This error comes on top of the refusal. It is logged and does not change the answer, which
    // depends on the step alone.
    if (refusal.abandon_error) {
        log::warn(log_target, "objects of a failed upload left to the next start",
                  {{"key", refusal.key}, {"error", refusal.abandon_error->display()}});
    }
    // NameTaken and SameContent become duplicates, and every other step is a failure. EventGone
    // and Undecodable get an error worded here; Send and Thumbnail are logged and then, like the
    // default, pass on the intake's own error.
    switch (refusal.step) {
    case intake::Step::NameTaken: return same_name();
    case intake::Step::SameContent:
        return duplicate(AppError::unknown("Duplicate found: Photo already exists as '" + refusal.existing_name + "'"));
    case intake::Step::EventGone: return event_gone();
    case intake::Step::Undecodable:
        return failed(AppError::validation("cannot decode " + *name + ": " + refusal.error.text()));
    case intake::Step::Send: log::error(log_target, "S3 upload failed: " + refusal.error.debug()); break;
    case intake::Step::Thumbnail:
        log::warn(log_target, "thumbnail upload failed", {{"photo", refusal.key}, {"error", refusal.error.display()}});
        break;
    default: break;
    }
    return failed(std::move(refusal.error));
}

// Each path ends in exactly one of the three lists, so their sizes add up to file_paths.size(). As
// the files go one at a time, a path listed twice finds its name taken on the second turn if the
// first was stored.
UploadPhotosResult upload_photos(const db::Database& db, const storage::R2Storage& storage,
                                 same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                 const bson::ObjectId& user_id, std::string_view event_id,
                                 const std::vector<std::string>& file_paths, const rt::CancellationToken& token) {
    UploadPhotosResult result;
    for (const auto& path : file_paths) {
        auto outcome = upload_single_photo(db, storage, locks, ledger, user_id, event_id, path, token);
        if (outcome) {
            result.photo_ids.push_back(std::move(outcome).value());
            continue;
        }
        auto refusal = std::move(outcome).error();
        if (refusal.duplicate) {
            // The log line has to come before the push, which moves the error away.
            log::info(log_target, "Duplicate photo skipped", {{"file", path}, {"error", refusal.error.display()}});
            result.duplicates.push_back({path, std::move(refusal.error)});
        } else {
            log::warn(log_target, "Failed to upload photo", {{"file", path}, {"error", refusal.error.display()}});
            result.failed.push_back({path, std::move(refusal.error)});
        }
    }
    return result;
}

// Inside this method failed means the member list, which hides the helper function of the same
// name above.
nlohmann::ordered_json UploadPhotosResult::to_json() const {
    auto refusals = [](const std::vector<Refused>& list) {
        // Starting from array() makes an empty list come out as [] and not as null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& r : list) {
            nlohmann::ordered_json item = nlohmann::ordered_json::object();
            item["file"] = r.file;
            item["error"] = r.error.to_value();
            out.push_back(std::move(item));
        }
        return out;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["photo_ids"] = photo_ids;
    out["failed"] = refusals(failed);
    out["duplicates"] = refusals(duplicates);
    return out;
}

// Unset progress and error are written as null, so a payload has the same eight keys in the same
// order whatever its status.
nlohmann::ordered_json UploadProgressPayload::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["file"] = file;
    out["status"] = status;
    out["progress"] = progress ? nlohmann::ordered_json(*progress) : nlohmann::ordered_json(nullptr);
    out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    out["total_files"] = total_files;
    out["completed_files"] = completed_files;
    out["failed_files"] = failed_files;
    out["duplicate_files"] = duplicate_files;
    return out;
}

// The totals are counted from the lists at this point, so they cannot disagree with them.
nlohmann::ordered_json FolderUploadResult::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["photo_ids"] = photo_ids;
    out["failed_files"] = failed_files;
    out["duplicate_files"] = duplicate_files;
    out["total_uploaded"] = photo_ids.size();
    out["total_failed"] = failed_files.size();
    out["total_duplicates"] = duplicate_files.size();
    return out;
}

Result<std::vector<std::string>> list_folder_images(const std::string& folder) {
    static constexpr std::string_view kExtensions[] = {"jpg",  "jpeg", "png",  "gif", "bmp",
                                                       "webp", "tiff", "heic", "heif"};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return AppError::io_errno(ec.value());
    std::vector<std::string> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return AppError::io_errno(ec.value());
        // The entry's error is kept apart from ec: a file whose status cannot be read does not
        // count as regular and is passed over, and the listing goes on.
        std::error_code type_ec;
        // Links are passed over: only files of the chosen folder itself leave the machine.
        if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
        const auto ext = extension_of(it->path().filename().string());
        if (!ext) continue;
        // "Photo.JPG" gives "JPG", then "jpg", and is accepted; a file named just ".jpg" has no
        // extension and was dropped above.
        const std::string lower = text::lower_case_full(*ext);
        for (auto accepted : kExtensions) {
            if (lower == accepted) {
                out.push_back(it->path().string());
                break;
            }
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops.
    // Without this check a listing cut short would pass for a complete one.
    if (ec) return AppError::io_errno(ec.value());
    return out;
}

Result<FolderUploadResult> upload_photos_from_folder(const db::Database& db, const storage::R2Storage& storage,
                                                     same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                                     const bson::ObjectId& user_id, std::string_view event_id,
                                                     const std::string& folder, const ProgressSink& emit,
                                                     const rt::CancellationToken& token) {
    log::info(log_target, "Starting folder upload from: " + folder);
    VELDANA_TRY(emit(UploadProgressPayload{folder, "scanning", std::nullopt, std::nullopt, 0, 0, 0, 0}));
    VELDANA_TRY_ASSIGN(auto files, list_folder_images(folder));
    const std::uint64_t n = files.size();
    log::info(log_target, "Found " + std::to_string(n) + " image files to upload");
    FolderUploadResult result;
    // A folder without images gets the "scanning" payload alone and an empty result.
    if (n == 0) return result;

    struct Item {
        std::string path;
        std::string name;
    };
    std::vector<Item> items;
    for (const auto& path : files) {
        const std::string name = fs::path(path).filename().string();
        // The JSON library throws by default when it serialises text that is not UTF-8, so such a
        // name is kept out of the payloads.
        if (!is_valid_utf8(name)) continue;
        VELDANA_TRY(emit(UploadProgressPayload{name, "pending", 0, std::nullopt, n, 0, 0, 0}));
    }
    // The "uploading" payloads all go out before the first worker starts, so that status means
    // handed to the workers, not that bytes are moving. From here on the sink's answer is ignored
    // and cannot stop the uploads.
    for (const auto& path : files) {
        if (!is_valid_utf8(path)) continue;
        Item item{path, fs::path(path).filename().string()};
        (void)emit(UploadProgressPayload{item.name, "uploading", 0, std::nullopt, n, 0, 0, 0});
        items.push_back(std::move(item));
    }

    std::atomic<std::uint64_t> completed{0}, failed_n{0}, duplicates{0};
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    FolderUploadResult collected; // guarded by mu
    // Callers raise their counter before they come here, so the sum already includes their file.
    // With n = 25 and workers arriving one by one, the progress line appears at 10, 20 and 25.
    auto collect = [&](auto add) {
        std::lock_guard lock(mu);
        add(collected);
        const std::uint64_t c = completed.load(), f = failed_n.load(), d = duplicates.load();
        if ((c + f + d) % 10 == 0 || c + f + d == n) {
            log::info(log_target, "Upload progress: " + std::to_string(c) + "/" + std::to_string(n) + " completed, " +
                                      std::to_string(f) + " failed, " + std::to_string(d) + " duplicates");
        }
    };
    // Workers call emit at the same time and without holding mu, so the sink must cope with
    // concurrent calls.
    auto worker = [&] {
        for (;;) {
            // fetch_add gives each index to one worker only, and items no longer changes, so
            // reading it needs no lock. With 12 items and 10 workers, indexes 0 to 11 are shared
            // out and each worker stops at its first index of 12 or more.
            const std::size_t i = next.fetch_add(1);
            if (i >= items.size()) return;
            const Item& item = items[i];
            const auto start = std::chrono::steady_clock::now();
            auto outcome = upload_single_photo(db, storage, locks, ledger, user_id, event_id, item.path, token);
            if (outcome) {
                // c is the value made by this worker's own increment, so no two "completed"
                // payloads carry the same count. The other two counters are merely read and may
                // move on meanwhile.
                const std::uint64_t c = ++completed;
                log::debug(log_target, "Uploaded " + item.name + " in " +
                                           elapsed_text(std::chrono::steady_clock::now() - start) + " (" +
                                           std::to_string(c) + "/" + std::to_string(n) + ")");
                (void)emit(UploadProgressPayload{item.name, "completed", 100, std::nullopt, n, c, failed_n.load(),
                                                 duplicates.load()});
                // Ids are added as uploads finish, so their order need not be that of the folder
                // listing.
                collect([&](FolderUploadResult& r) { r.photo_ids.push_back(*outcome); });
                continue;
            }
            const auto& refusal = outcome.error();
            const std::uint64_t c = completed.load();
            if (refusal.duplicate) {
                const std::uint64_t d = ++duplicates;
                log::info(log_target,
                          "Duplicate photo skipped: " + item.name + " (" + std::to_string(d) + " duplicates so far)");
                (void)emit(UploadProgressPayload{item.name, "duplicate", 100, std::string("Duplicate photo skipped"), n,
                                                 c, failed_n.load(), d});
                collect([&](FolderUploadResult& r) { r.duplicate_files.push_back(item.name); });
            } else {
                const std::uint64_t f = ++failed_n;
                const std::string text = "Upload failed: " + refusal.error.display();
                log::warn(log_target, "Failed to upload " + item.name + ": " + text);
                (void)emit(UploadProgressPayload{item.name, "failed", 0, text, n, c, f, duplicates.load()});
                collect([&](FolderUploadResult& r) { r.failed_files.push_back(item.name); });
            }
        }
    };
    {
        // Leaving this block joins the threads. That keeps the locals they hold by reference alive
        // long enough and lets collected be returned below without taking mu.
        std::vector<std::jthread> workers;
        // Three files start three threads; forty start ten.
        const std::size_t count = std::min(kFolderUploadsAtOnce, items.size());
        for (std::size_t w = 0; w < count; ++w) workers.emplace_back(worker);
    }
    log::info(log_target, "Upload complete: " + std::to_string(completed.load()) + " successful, " +
                              std::to_string(failed_n.load()) + " failed, " + std::to_string(duplicates.load()) +
                              " duplicates");
    return collected;
}

} // namespace veldana::photos
