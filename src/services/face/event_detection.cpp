/*
 * Runs face detection over an event's photos, pulling records one at a time from a database cursor
 * and writing the faces back into each record. For each photo, load_photo supplies the pixels, the
 * detector finds the faces, and payload turns the outcome and the running Progress into the JSON
 * handed to the emit callback. A photo that fails to load or detect yields a "failed" payload and
 * the loop moves on. A failed count, query or cursor read, or a cancelled token, ends the run with
 * an error instead.
 */
#include "face/event_detection.hpp"

#include "db/collections.hpp"
#include "db/models/photo_writer.hpp"
#include "logging/log.hpp"
#include "rt/sleep.hpp"

namespace veldana::face::event_detection {

namespace {

using bson::Document;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "veldana_lib::commands::faces";

// Counters shared by the payloads of one run. `total` is counted once before the cursor opens, and
// `processed` grows only when detection succeeds, so five photos with one failure finish at 4 of
// 5.
struct Progress {
    std::uint64_t total = 0;
    std::uint64_t processed = 0;
};

// A missing time or error becomes JSON null rather than a missing key, so the shape is the same
// for each status. `p` is read at the moment of the call, so counters must be updated before the
// payload is built.
Json payload(const std::string& photo_id, const std::string& name, std::string_view status, std::uint64_t faces,
             std::optional<std::uint64_t> ms, std::optional<std::string> error, const Progress& p) {
    Json out = Json::object();
    out["photo_id"] = photo_id;
    out["photo_name"] = name;
    out["status"] = status;
    out["faces_detected"] = faces;
    out["processing_time"] = ms ? Json(*ms) : Json(nullptr);
    out["error"] = error ? Json(*error) : Json(nullptr);
    out["total_photos"] = p.total;
    out["processed_photos"] = p.processed;
    return out;
}

// The clock is monotonic, so the difference cannot be negative and the cast to unsigned cannot
// wrap.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The match is case-sensitive and looks at the prefix only. load_photo uses it both ways: to
// accept `s3_url` as something to fetch, and to reject an `r2_key` that holds a URL instead of a
// key.
bool is_web_url(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// The photo's pixels from the first source that answers: its URL (a record may
// hold a bare key there), the file it was uploaded from, the stored object. The
// error is the first source's, the one a reader of the record expects.
Result<storage::image::Image> load_photo(const db::models::Photo& photo, const storage::R2Storage* storage,
                                         const rt::CancellationToken& token) {
    std::optional<AppError> first;
    // Unwraps a success into an optional and remembers only the earliest failure. This lets each
    // source below be tried with a single `if` and fall through to the next one.
    auto attempt = [&](Result<storage::image::Image> r) -> std::optional<storage::image::Image> {
        if (r) return std::move(r).value();
        if (!first) first = std::move(r).error();
        return std::nullopt;
    };
    if (photo.s3_url && is_web_url(*photo.s3_url)) {
        if (auto image = attempt(detection::load_image_from_url(*photo.s3_url, token))) return std::move(*image);
    }
    if (!photo.file_path.empty()) {
        if (auto image = attempt(detection::load_image_from_file(photo.file_path))) return std::move(*image);
    }
    if (storage && !photo.r2_key.empty() && !is_web_url(photo.r2_key)) {
        auto bytes = storage->download(photo.r2_key, token);
        if (!bytes) {
            // The download's result holds bytes, not an image, so only its error is passed on. The
            // call is made for its effect on `first`; the optional it returns is empty.
            attempt(std::move(bytes).error());
        } else if (auto image = attempt(detection::decode_upright(*bytes))) {
            return std::move(*image);
        }
    }
    // `first` is empty here only when no source was tried at all, which gets the separate
    // not-found error below.
    if (first) return std::move(*first);
    return AppError::not_found("photo " + photo.filename + " has no URL, file or stored object");
}

} // namespace

Json FaceDetectionResult::to_json() const {
    Json out = Json::object();
    // A constant, because failed runs travel as the error side of Result and never reach this
    // method.
    out["success"] = true;
    out["message"] = message;
    out["faces_detected"] = faces_detected;
    return out;
}

Result<FaceDetectionResult> detect_faces_in_event(const db::Database& db, const bson::ObjectId& event,
                                                  const detection::FaceDetector& detector,
                                                  const python_server::StatusWatch& sidecar, const EmitFn& emit,
                                                  RunOptions options, const rt::CancellationToken& token) {
    Document filter{{"event_id", event}};
    // Only a successful detection sets `is_processed` here, so photos that failed in an earlier
    // run are selected again without forcing.
    if (!options.force_reprocess) filter.append("is_processed", false);
    auto photos = db::photos_collection(db);
    VELDANA_TRY_ASSIGN(auto total, photos.count_documents(filter));
    // Returns before the cursor is opened, so no payload is emitted for an empty selection.
    if (total == 0) return FaceDetectionResult{"No photos to process", 0};
    VELDANA_TRY_ASSIGN(auto cursor, photos.find(filter));

    Progress progress{static_cast<std::uint64_t>(total), 0};
    std::uint64_t faces_total = 0;
    for (;;) {
        // Tested before each read, so a cancelled run stops between photos and what was already
        // written stays.
        if (token.is_cancelled()) return AppError::cancelled();
        VELDANA_TRY_ASSIGN(auto photo, cursor.next());
        if (!photo) break;
        // A record without an id is still detected and reported, with an empty `photo_id`, but the
        // update further down has nothing to address and is skipped.
        const std::string photo_id = photo->id ? photo->id->to_hex() : std::string();
        const std::string& name = photo->filename;
        if (emit) emit(payload(photo_id, name, "processing", 0, std::nullopt, std::nullopt, progress));
        const auto started = Clock::now();

        // Captures this iteration's locals by reference, so it must not outlive the loop body. It
        // leaves `progress.processed` alone, which keeps failures out of the final count.
        auto fail = [&](const std::string& error) {
            if (emit) emit(payload(photo_id, name, "failed", 0, elapsed_ms(started), error, progress));
        };
        auto image = load_photo(*photo, options.storage, token);
        if (!image) {
            const std::string error = "Failed to load image: " + image.error().debug();
            log::error(kTarget, "Failed to load image " + name + ": " + error);
            fail(error);
        } else if (auto faces = detector.detect_faces(*image, sidecar, token); !faces) {
            const std::string error = "Face detection failed: " + faces.error().debug();
            log::error(kTarget, "Failed to detect faces in " + name + ": " + error);
            fail(error);
        } else {
            // Taken before the database write, so the reported time covers loading and detection
            // only.
            const std::uint64_t ms = elapsed_ms(started);
            const auto count = faces->size();
            faces_total += count;
            // Incremented before the "completed" payload is built, so that payload already counts
            // this photo.
            ++progress.processed;
            std::vector<db::models::Face> stored;
            for (const auto& f : *faces) stored.push_back(detection::to_stored_face(f));
            // `$set` replaces the whole `faces` array, so a forced second run does not append to
            // the faces of the first.
            const Document set{{"is_processed", true},
                               {"processed_at", bson::DateTime::now()},
                               {"face_count", static_cast<std::int32_t>(count)},
                               {"faces", db::models::faces_to_bson(stored)}};
            if (photo->id) {
                if (auto updated = photos.update_one(Document{{"_id", *photo->id}}, Document{{"$set", set}}); !updated)
                    log::warn(kTarget, "face detection: photo update failed",
                              {{"photo_id", photo_id}, {"error", updated.error().display()}});
            }
            if (emit) emit(payload(photo_id, name, "completed", count, ms, std::nullopt, progress));
            log::debug(kTarget,
                       "Processed " + name + ": " + std::to_string(count) + " faces in " + std::to_string(ms) + "ms");
        }
        // The pause also follows failed photos and the last one. A pause of zero skips the sleep,
        // and a sleep that returns false is treated as cancellation.
        if (options.pause.count() > 0 && !rt::sleep_for(options.pause, token)) return AppError::cancelled();
    }
    const std::string counts = std::to_string(progress.processed) + "/" + std::to_string(progress.total) +
                               " photos processed, " + std::to_string(faces_total) + " faces detected";
    log::info(kTarget, "Face detection complete: " + counts);
    return FaceDetectionResult{"Processed " + std::to_string(progress.processed) + "/" +
                                   std::to_string(progress.total) + " photos, detected " + std::to_string(faces_total) +
                                   " faces",
                               faces_total};
}

} // namespace veldana::face::event_detection
