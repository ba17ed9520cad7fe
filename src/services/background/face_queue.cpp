#include "background/face_queue.hpp"

#include "background/deletion_queue.hpp"
#include "background/outage.hpp"
#include "background/worker.hpp"
#include "db/collections.hpp"
#include "db/models/photo_writer.hpp"
#include "db/store/sqlite.hpp"
#include "face/detection.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "storage/file_bytes.hpp"
#include "text/lower_case.hpp"
#include "text/strict_json.hpp"

#include <openssl/evp.h>

#include <filesystem>
#include <limits>

namespace veldana::background {

namespace {

constexpr std::string_view kTarget = "veldana_lib::background::face_queue";

// The answer's two keys, strictly: wrong types, a negative or fractional
// count and repeated keys are decoding failures.
std::optional<std::string> decode_answer(const std::string& body, bool& success, std::uint32_t& faces) {
    if (text::has_repeated_key(body)) return "duplicate key in answer";
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return "invalid JSON";
    if (!parsed.is_object()) return "expected a JSON object";
    success = false;
    faces = 0;
    if (auto it = parsed.find("success"); it != parsed.end()) {
        if (!it->is_boolean()) return "invalid type for `success`, expected a boolean";
        success = it->get<bool>();
    }
    if (auto it = parsed.find("faces_detected"); it != parsed.end()) {
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return "invalid value for `faces_detected`, expected an unsigned 32-bit integer";
        faces = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    return std::nullopt;
}

// The upload pipeline stores SHA-256 digests, the direct uploads MD5 ones; a
// photo without a digest cannot be matched.
bool same_content(const std::vector<std::uint8_t>& bytes, const std::string& stored) {
    const EVP_MD* md = stored.size() == 64 ? EVP_sha256() : stored.size() == 32 ? EVP_md5() : nullptr;
    if (!md) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) != 1) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return text::ascii_lower(stored) == hex;
}

// "photo not found", the job gone with its photo. Vectors a request of an
// earlier attempt may have left are removed now, or, while the sidecar cannot
// be asked, by a deletion job, which never gives up.
FaceFailure drop_vectors_of_gone_photo(const ManagerDeps& deps, const FaceJob& job) {
    const std::string photo_id(job.payload.photo_id.view());
    auto dropped = deps.sidecar->delete_photos({photo_id});
    if (!dropped || !dropped->is_success()) {
        const std::string why =
            dropped ? "sidecar returned " + status_line(dropped->status) : dropped.error().display();
        const auto event = bson::ObjectId::from_hex(job.payload.event_id.view());
        const auto user = bson::ObjectId::from_hex(job.payload.user_id.view());
        auto queued = event && user && deps.db
                          ? enqueue_photo_cleanup(*deps.db, *event, *user, {}, {photo_id})
                          : Result<std::uint32_t>(AppError::unknown("no database or ids for a deletion job"));
        if (!queued) return FaceFailure{"photo not found; its vectors not removed: " + why, true};
        if (deps.wake_cleanup) deps.wake_cleanup();
        log::info(kTarget, "vectors of a removed photo left to the deletion queue",
                  {{"photo_id", photo_id}, {"error", why}});
    }
    return FaceFailure{"photo not found", false, true};
}

} // namespace

std::string status_line(long code) {
    static const std::pair<long, const char*> kReasons[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Payload Too Large"},
        {415, "Unsupported Media Type"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [c, phrase] : kReasons)
        if (c == code) return std::to_string(code) + " " + phrase;
    return std::to_string(code) + " <unknown status code>";
}

void run_face_worker(JobQueue& queue, JobStore& store, const WorkContext& ctx, const rt::CancellationToken& token) {
    run_worker(queue, store, ctx, &run_face_job, token);
}

void dead_letter_face_job(JobStore& store, const WorkContext& ctx, const std::string& job_id, const std::string& error,
                          const std::string& key) {
    auto& jobs = store.faces.jobs();
    set_status(jobs, job_id, JobStatus::Deadlettered, std::optional<std::string>(error));
    store.faces.keys().release(key);
    if (auto job = jobs.get(job_id))
        ctx.broadcast(progress::FaceFailed{job_id, job->payload.event_id, job->payload.photo_id, error, job->attempts,
                                           false, job->payload.user_id});
}

FaceResult process_face_job(JobStore& store, const WorkContext& ctx, const FaceJob& job, RunningJob& running,
                            const rt::CancellationToken& token) {
    const auto& deps = ctx.deps;
    if (!deps.sidecar || !deps.sidecar->endpoint()) return FaceFailure{std::string(python_server::kNotRunning), true};
    const auto photo_id = bson::ObjectId::from_hex(job.payload.photo_id);
    if (!photo_id) return FaceFailure{"bad photo id: expected 24 hexadecimal digits", false};
    if (!deps.db) return FaceFailure{"mongo: no database", true};
    const db::Database& database = *deps.db;
    const auto event_oid = bson::ObjectId::from_hex(job.payload.event_id);
    if (!event_oid) return FaceFailure{"bad event id: expected 24 hexadecimal digits", false};
    auto photos = db::photos_collection(database);
    // By id and event: a job never works on a photo of another event, whoever queued it.
    const bson::Document this_photo{{"_id", *photo_id}, {"event_id", *event_oid}};
    auto found = photos.find_one(this_photo);
    if (!found) return FaceFailure{"mongo: " + found.error().text(), true};
    // A photo removed while a request of an earlier attempt (or run) was inside
    // the sidecar may have left its vectors there.
    if (!found.value()) return drop_vectors_of_gone_photo(deps, job);
    const auto& photo = *found.value();
    running.touch();
    if (token.is_cancelled()) return FaceFailure{"cancelled", true};

    std::vector<std::uint8_t> image;
    std::error_code ec;
    if (!photo.file_path.empty() && std::filesystem::exists(std::filesystem::status(photo.file_path, ec))) {
        const std::string why = storage::file_bytes::read_regular_file(photo.file_path, image);
        if (!why.empty()) return FaceFailure{"read local file: " + why, true};
        // The file at the path may have been changed or replaced since it was
        // uploaded: only the stored photo's own bytes are sent.
        if (!same_content(image, photo.hash)) image.clear();
    }
    if (image.empty()) {
        if (!deps.storage) return FaceFailure{"r2 download: no object store", true};
        auto got = deps.storage->download(photo.r2_key, token, [&](std::uint64_t, std::uint64_t) { running.touch(); });
        if (!got) return FaceFailure{"r2 download: " + got.error().display(), true};
        image = std::move(got).value();
    }
    running.touch();

    // The sidecar takes bodies up to 64 MiB, so a file whose base64 text would
    // not fit goes as the copy detection needs, its boxes scaled back after.
    // The copy is turned upright as the sidecar turns a whole file, and carries
    // no orientation of its own.
    face::detection::ImageSize sent{photo.width, photo.height}, original = sent;
    if (image.size() > ctx.options.settings.max_image_sent) {
        auto scaled = face::detection::detection_jpeg(std::span<const std::uint8_t>(image));
        if (!scaled) {
            return FaceFailure{
                "photo of " + std::to_string(image.size()) +
                    " bytes is too large to send and cannot be read to scale it down: " + scaled.error().text(),
                false};
        }
        image = std::move(scaled->bytes);
        sent = scaled->sent;
        original = scaled->original;
    }
    running.touch();

    std::optional<bson::ObjectId> studio = photo.studio_id;
    if (!studio) {
        if (auto event_id = bson::ObjectId::from_hex(job.payload.event_id)) {
            auto event = db::events_collection(database).find_one(bson::Document{{"_id", *event_id}});
            if (!event) {
                log::warn(kTarget, "studio_id lookup failed; will retry",
                          {{"error", event.error().text()}, {"event_id", job.payload.event_id.view()}});
                return FaceFailure{"studio_id lookup: " + event.error().text(), true};
            }
            if (event.value()) studio = event.value()->studio_id ? event.value()->studio_id : event.value()->user_id;
        }
        if (!studio) return FaceFailure{"missing studio_id on photo and parent event", false};
    }

    python_server::ProcessImageRequest request{
        std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), studio->to_hex(),
        job.payload.event_id, job.payload.photo_id};
    Result<http::Response> answer = AppError::unknown("not sent");
    {
        // A request with its own time-out is alive however long the sidecar thinks.
        CallAlive alive(running);
        // Not cut short by a cancel: the sidecar would store the vectors after
        // the attempt had ended, unseen by a deletion waiting for the event's
        // work. It ends with its own time-out or the manager.
        answer = deps.sidecar->process_image(request, ctx.token);
    }
    image.clear();
    image.shrink_to_fit();
    if (!answer) return FaceFailure{"python POST: " + answer.error().display(), true};
    const http::Response& resp = *answer;
    if (!resp.is_success()) return FaceFailure{"python returned " + status_line(resp.status), true};
    bool success = false;
    std::uint32_t faces = 0;
    if (auto err = decode_answer(resp.body, success, faces)) return FaceFailure{"decode python resp: " + *err, true};
    if (!success) return FaceFailure{"python reported failure", true};

    bson::Document set{{"is_processed", true},
                       {"processed_at", bson::DateTime::now()},
                       {"face_count", static_cast<std::int32_t>(faces)}};
    // The faces themselves (box, confidence, embedding) are what face grouping reads, with their
    // boxes in the photo's own pixels.
    auto read = face::detection::read_python_face_response(resp.body);
    if (read) {
        std::vector<db::models::Face> stored;
        for (const auto& f : read->faces)
            stored.push_back(face::detection::to_stored_face(face::detection::to_detected_face(f, sent, original)));
        set.append("faces", db::models::faces_to_bson(stored));
    } else {
        log::warn(kTarget, "face list of the answer not stored",
                  {{"photo_id", job.payload.photo_id.view()}, {"error", read.error()}});
    }
    // The job is done only once its result is written; a store that cannot
    // write for now is waited for, without asking the sidecar again.
    const bson::Document update{{"$set", std::move(set)}};
    auto written = photos.raw().update_one(this_photo, update);
    while (!written && db::store::cannot_write(written.error()) &&
           uncounted_while(store, ctx, store.faces.jobs(), job.id, [&] {
               return outlast_unwritable_store(database, running, ctx.options.store_outage, token);
           }))
        written = photos.raw().update_one(this_photo, update);
    if (!written) return FaceFailure{"mongo update: " + written.error().text(), true};
    // Removed while the sidecar worked: the vectors it just stored go too.
    if (written->matched_count == 0) return drop_vectors_of_gone_photo(deps, job);
    return faces;
}

void run_face_job(JobQueue& queue, JobStore& store, const WorkContext& ctx, const std::string& job_id,
                  std::uint64_t serial, const rt::CancellationToken& task_token) {
    const RetryPolicy policy = queue.retry();
    auto& jobs = store.faces.jobs();
    const rt::CancellationToken token = task_token.child();
    auto claimed = claim_registered(store, ctx, jobs, JobKind::Face, job_id, serial, token);
    if (!claimed) return;
    if (claimed->bad_id) return dead_letter_face_job(store, ctx, job_id, *claimed->bad_id, dedup_key(claimed->job));
    const auto* copy = &claimed->job;
    const std::string key = dedup_key(*copy);
    auto running = claimed->running;
    const auto& p = copy->payload;
    ctx.broadcast(progress::FaceStarted{job_id, p.event_id, p.photo_id, p.user_id});
    FaceResult result = process_face_job(store, ctx, *copy, *running, token);
    const bool cancelled = token.is_cancelled();
    store.unregister_running(job_id, running, serial);
    if (running->settled.exchange(true)) return;

    if (cancelled || (!result && result.error().gone)) {
        if (cancelled) {
            set_status(jobs, job_id, JobStatus::Cancelled);
        } else {
            set_status(jobs, job_id, JobStatus::Cancelled, std::optional<std::string>(result.error().error));
            ctx.broadcast(progress::JobCancelled{job_id, JobKind::Face, std::string(p.user_id.view())});
        }
        store.faces.keys().release(key);
        return;
    }
    if (result) {
        set_status(jobs, job_id, JobStatus::Completed, std::optional<std::string>());
        store.faces.keys().release(key);
        ctx.broadcast(progress::FaceCompleted{job_id, p.event_id, p.photo_id, *result, p.user_id});
        return;
    }
    const auto& failure = result.error();
    auto attempts = jobs.with(job_id, [&](FaceJob* j) -> std::optional<std::uint32_t> {
        if (!j) return std::nullopt;
        j->last_error = failure.error;
        j->status =
            failure.retryable && j->attempts < policy.max_attempts ? JobStatus::Failed : JobStatus::Deadlettered;
        return j->attempts;
    });
    if (!attempts) return;
    const bool will_retry = failure.retryable && *attempts < policy.max_attempts;
    // Released before the event, as on completion: whoever the final failure prompts to queue the photo again
    // must find it free.
    if (!will_retry) store.faces.keys().release(key);
    ctx.broadcast(
        progress::FaceFailed{job_id, p.event_id, p.photo_id, failure.error, *attempts, will_retry, p.user_id});
    if (!will_retry) return;
    const std::uint64_t delay = retry_delay_ms(policy, *attempts);
    queue.requeue_after(job_id, std::chrono::milliseconds(static_cast<std::int64_t>(delay + retry_jitter_ms(delay))));
}

} // namespace veldana::background
