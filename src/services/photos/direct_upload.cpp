#include "photos/direct_upload.hpp"

#include "db/collections.hpp"
#include "db/models/photo_insert.hpp"
#include "db/sort_key.hpp"
#include "db/store/error.hpp"
#include "logging/log.hpp"
#include "photos/file_name.hpp"
#include "photos/image_probe.hpp"
#include "photos/listing.hpp"
#include "photos/object_ledger.hpp"
#include "photos/same_content.hpp"
#include "storage/file_bytes.hpp"
#include "storage/photo_size.hpp"
#include "storage/thumbnail.hpp"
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

UploadRefusal failed(AppError e) { return UploadRefusal{false, std::move(e)}; }
UploadRefusal duplicate(AppError e) { return UploadRefusal{true, std::move(e)}; }

// The owner whose folder the event's objects live in: its user, else its studio.
Result<std::optional<bson::ObjectId>> studio_of(const db::Database& db, const bson::ObjectId& event) {
    VELDANA_TRY_ASSIGN(auto doc, db.collection(db::kEventsCollection).find_one(Document{{"_id", event}}));
    if (!doc) return std::optional<bson::ObjectId>();
    for (std::string_view key : {"user_id", "studio_id"}) {
        const bson::Value* v = doc->get(key);
        if (v && v->is<bson::ObjectId>()) return std::optional(v->as_object_id());
    }
    return std::optional<bson::ObjectId>();
}

// The event is still there: a photo of a deleted one would be an orphan no
// clean-up names.
Status event_exists(const db::Database& db, const bson::ObjectId& event, std::string_view event_id) {
    db::FindOneOptions only_id;
    only_id.projection = Document{{"_id", std::int32_t{1}}};
    VELDANA_TRY_ASSIGN(auto doc, db.collection(db::kEventsCollection).find_one(Document{{"_id", event}}, only_id));
    if (!doc) return AppError::not_found("event " + std::string(event_id));
    return ok_status();
}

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
                                  std::string_view event_id, const std::string& file_path,
                                  const rt::CancellationToken& token) {
    const auto name = last_component(file_path);
    if (!name) return failed(AppError::unknown("Invalid file name"));
    const auto event = bson::ObjectId::from_hex(event_id);
    if (!event) return failed(AppError::unknown("Invalid event ID"));
    if (!ledger) return failed(AppError::unavailable("no object ledger"));
    const auto photos = db::photos_collection(db);

    if (auto st = event_exists(db, *event, event_id); !st) return failed(std::move(st).error());
    auto studio = studio_of(db, *event);
    if (!studio) return failed(std::move(studio).error());
    auto name_taken = [&]() -> Expected<bool, UploadRefusal> {
        auto same_name = photos.raw().find_one(Document{{"event_id", *event}, {"filename", *name}});
        if (!same_name) return unexpected(failed(std::move(same_name).error()));
        return same_name->has_value();
    };
    const auto same_name_message = [&] {
        return AppError::unknown("Photo '" + *name + "' already exists in this event");
    };
    // A taken name is refused before the file is read at all.
    auto taken = name_taken();
    if (!taken) return unexpected(std::move(taken).error());
    if (*taken) return duplicate(same_name_message());

    // One read: what is hashed, decoded and sent are the same bytes.
    std::vector<std::uint8_t> bytes;
    if (const std::string why = storage::file_bytes::read_regular_file(file_path, bytes); !why.empty())
        return failed(AppError::io({why, debug_quote(why)}));
    if (token.is_cancelled()) return failed(AppError::cancelled());
    const auto digests = same_content::digest_bytes(bytes);
    if (digests.sha256.empty()) return failed(AppError::io({"digest unavailable", debug_quote("digest unavailable")}));

    // From the checks to the record, no other upload of this name or these bytes
    // to the event runs, queued or direct: neither stores a twin nor writes over
    // the object of the other. Whoever takes both takes the name first, so no
    // two uploads wait on each other crosswise.
    const auto name_turn = locks.name(*event, *name, token);
    if (!name_turn) return failed(AppError::cancelled());
    const auto content_turn = locks.content(*event, digests.sha256, token);
    if (!content_turn) return failed(AppError::cancelled());
    taken = name_taken();
    if (!taken) return unexpected(std::move(taken).error());
    if (*taken) return duplicate(same_name_message());
    // Only this event is searched: another studio's copy of the same bytes is no
    // duplicate here, and its file name is not this caller's to see.
    db::FindOneOptions first_name;
    first_name.projection = Document{{"filename", std::int32_t{1}}};
    auto same = photos.raw().find_one(same_content::filter(*event, digests), first_name);
    if (!same) return failed(std::move(same).error());
    if (*same) {
        const bson::Value* existing = (*same)->get("filename");
        return duplicate(AppError::unknown("Duplicate found: Photo already exists as '" +
                                           (existing && existing->is_string() ? existing->as_string() : *name) + "'"));
    }

    const auto content_type = sniff_content_type(digests.head);
    if (!content_type) return failed(AppError::validation("not an image file: " + *name));
    // Decoded before anything is sent: a photo is stored with its thumbnail and
    // size, or not at all.
    auto thumb = storage::thumbnail::checked_thumbnail(bytes);
    if (!thumb) return failed(AppError::validation("cannot decode " + *name + ": " + thumb.error().text()));
    auto pixels = read_pixel_size(bytes);
    if (!pixels) {
        if (auto upright = storage::photo_size::read_size(bytes)) pixels = PixelSize{upright->width, upright->height};
    }
    if (!pixels) return failed(AppError::validation("cannot decode " + *name + ": no pixel size"));

    // One letter case for the event in every key, whatever case the caller used;
    // the record's own id in it, so that no two writes share an object.
    const bson::ObjectId photo_id = bson::ObjectId::generate();
    const std::string event_hex = event->to_hex();
    const std::string folder = *studio ? "studios/" + (*studio)->to_hex() + "/events/" + event_hex + "/photos/"
                                       : "events/" + event_hex + "/photos/";
    const std::string key = folder + photo_id.to_hex() + "/" + *name;
    const std::string thumb_key = storage::thumbnail::thumbnail_key(key);
    const bson::ObjectId owner = *studio ? **studio : *event;
    auto claim = ledger.claim(*event, owner, {key, thumb_key});
    if (!claim) return failed(std::move(claim).error());
    auto stored = [&]() -> UploadOutcome {
        const std::uint64_t size = bytes.size();
        auto url =
            storage.upload_bytes(std::move(bytes), key, *content_type, token, {}, false, ledger.uploads_of(*claim));
        if (!url) {
            log::error(log_target, "S3 upload failed: " + url.error().debug());
            return failed(std::move(url).error());
        }
        log::info(log_target, "Photo uploaded to R2: " + *url);
        auto thumb_url = storage.upload_bytes(std::move(*thumb), thumb_key, "image/jpeg", token);
        if (!thumb_url) {
            log::warn(log_target, "thumbnail upload failed", {{"photo", key}, {"error", thumb_url.error().display()}});
            return failed(std::move(thumb_url).error());
        }

        db::models::Photo photo;
        photo.id = photo_id;
        photo.event_id = *event;
        photo.studio_id = *studio;
        photo.filename = *name;
        photo.original_filename = *name;
        photo.file_path = file_path;
        photo.r2_key = key;
        photo.file_size = size;
        photo.mime_type = *content_type;
        photo.width = pixels->width;
        photo.height = pixels->height;
        photo.hash = digests.md5;
        photo.uploaded_at = bson::DateTime::now().millis;
        photo.is_processed = false;
        photo.face_count = 0;
        photo.s3_url = *url;
        photo.thumbnail_r2_key = thumb_key;
        photo.thumbnail_s3_url = std::move(*thumb_url);
        photo.sort_name = db::natural_sort_key(*name);
        // The event may have been deleted while the objects went up.
        if (auto st = event_exists(db, *event, event_id); !st) return failed(std::move(st).error());
        auto id = db::models::insert_photo(photos, photo);
        if (!id) return failed(std::move(id).error());
        auto listed = db.collection(db::kEventsCollection)
                          .update_one(Document{{"_id", *event}},
                                      Document{{"$push", Document{{"photos", *id}}},
                                               {"$set", Document{{"updated_at", bson::DateTime::now()}}}});
        if (!listed) return failed(std::move(listed).error());
        if (listed->matched_count == 0) {
            // Deleted between the check and the insert.
            (void)photos.raw().delete_one(Document{{"_id", *id}});
            return failed(AppError::not_found("event " + std::string(event_id)));
        }
        return id->to_hex();
    }();
    if (stored) {
        // A claim left behind only costs a check at the next start.
        (void)ledger.settle(*claim);
    } else if (auto abandoned = ledger.abandon(*claim); !abandoned) {
        log::warn(log_target, "objects of a failed upload left to the next start",
                  {{"key", key}, {"error", abandoned.error().display()}});
    }
    return stored;
}

UploadPhotosResult upload_photos(const db::Database& db, const storage::R2Storage& storage,
                                 same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                 std::string_view event_id, const std::vector<std::string>& file_paths,
                                 const rt::CancellationToken& token) {
    UploadPhotosResult result;
    for (const auto& path : file_paths) {
        auto outcome = upload_single_photo(db, storage, locks, ledger, event_id, path, token);
        if (outcome) {
            result.photo_ids.push_back(std::move(outcome).value());
            continue;
        }
        auto refusal = std::move(outcome).error();
        if (refusal.duplicate) {
            log::info(log_target, "Duplicate photo skipped", {{"file", path}, {"error", refusal.error.display()}});
            result.duplicates.push_back({path, std::move(refusal.error)});
        } else {
            log::warn(log_target, "Failed to upload photo", {{"file", path}, {"error", refusal.error.display()}});
            result.failed.push_back({path, std::move(refusal.error)});
        }
    }
    return result;
}

nlohmann::ordered_json UploadPhotosResult::to_json() const {
    auto refusals = [](const std::vector<Refused>& list) {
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
        std::error_code type_ec;
        // Links are passed over: only files of the chosen folder itself leave the machine.
        if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
        const auto ext = extension_of(it->path().filename().string());
        if (!ext) continue;
        const std::string lower = text::lower_case_full(*ext);
        for (auto accepted : kExtensions) {
            if (lower == accepted) {
                out.push_back(it->path().string());
                break;
            }
        }
    }
    if (ec) return AppError::io_errno(ec.value());
    return out;
}

Result<FolderUploadResult> upload_photos_from_folder(const db::Database& db, const storage::R2Storage& storage,
                                                     same_content::UploadLocks& locks, const ObjectLedger& ledger,
                                                     std::string_view event_id, const std::string& folder,
                                                     const ProgressSink& emit, const rt::CancellationToken& token) {
    log::info(log_target, "Starting folder upload from: " + folder);
    VELDANA_TRY(emit(UploadProgressPayload{folder, "scanning", std::nullopt, std::nullopt, 0, 0, 0, 0}));
    VELDANA_TRY_ASSIGN(auto files, list_folder_images(folder));
    const std::uint64_t n = files.size();
    log::info(log_target, "Found " + std::to_string(n) + " image files to upload");
    FolderUploadResult result;
    if (n == 0) return result;

    struct Item {
        std::string path;
        std::string name;
    };
    std::vector<Item> items;
    for (const auto& path : files) {
        const std::string name = fs::path(path).filename().string();
        if (!is_valid_utf8(name)) continue;
        VELDANA_TRY(emit(UploadProgressPayload{name, "pending", 0, std::nullopt, n, 0, 0, 0}));
    }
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
    auto collect = [&](auto add) {
        std::lock_guard lock(mu);
        add(collected);
        const std::uint64_t c = completed.load(), f = failed_n.load(), d = duplicates.load();
        if ((c + f + d) % 10 == 0 || c + f + d == n) {
            log::info(log_target, "Upload progress: " + std::to_string(c) + "/" + std::to_string(n) + " completed, " +
                                      std::to_string(f) + " failed, " + std::to_string(d) + " duplicates");
        }
    };
    auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= items.size()) return;
            const Item& item = items[i];
            const auto start = std::chrono::steady_clock::now();
            auto outcome = upload_single_photo(db, storage, locks, ledger, event_id, item.path, token);
            if (outcome) {
                const std::uint64_t c = ++completed;
                log::debug(log_target, "Uploaded " + item.name + " in " +
                                           elapsed_text(std::chrono::steady_clock::now() - start) + " (" +
                                           std::to_string(c) + "/" + std::to_string(n) + ")");
                (void)emit(UploadProgressPayload{item.name, "completed", 100, std::nullopt, n, c, failed_n.load(),
                                                 duplicates.load()});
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
        std::vector<std::jthread> workers;
        const std::size_t count = std::min(kFolderUploadsAtOnce, items.size());
        for (std::size_t w = 0; w < count; ++w) workers.emplace_back(worker);
    }
    log::info(log_target, "Upload complete: " + std::to_string(completed.load()) + " successful, " +
                              std::to_string(failed_n.load()) + " failed, " + std::to_string(duplicates.load()) +
                              " duplicates");
    return collected;
}

} // namespace veldana::photos
