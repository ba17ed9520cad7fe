/*
 * Serves the calls that queue, list, pause and cancel background jobs. A body first obtains the
 * manager and the logged-in user, through session, or with a check of the event as well, through
 * event_session or require_event_access, and only then acts. Listing, cancelling and clearing pass
 * on the scope from queue_scope, which covers everything for an admin and the user's own jobs for
 * others. Pausing and concurrency take no scope, since they act on a whole queue.
 */
#include "commands/background.hpp"

#include "auth/guard.hpp"
#include "background/event_faces.hpp"
#include "background/folder_upload.hpp"
#include "background/manager.hpp"
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "photos/image_probe.hpp"
#include "platform/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace veldana::commands {

namespace {

using background::BackgroundManager;
using background::JobKind;
using background::Scope;
using shell::Json;

// The managed states a body needs, or the rejection naming the first missing one.
template <typename T>
std::shared_ptr<T> state_of(const Call& call) {
    return call.app().state<T>();
}

Outcome missing(const Call& call) { return Outcome::rejection(call.missing_state_text(0)); }

Result<JobKind> queue_kind(const std::string& kind) {
    // Text that names no queue becomes a validation error quoting it, so the bodies below go on
    // only with a valid kind.
    if (auto k = background::parse_kind(kind)) return *k;
    return AppError::validation("unknown queue kind: " + kind);
}

// What a passed check hands to a body: holding one means that the manager exists and a user is
// logged in, so neither is tested again. The shared pointer keeps the manager alive for the length
// of the call.
struct Session {
    std::shared_ptr<BackgroundManager> bg;
    auth::SessionUser user;
};

// The manager and the logged-in user.
Result<Session> session(const Call& call) {
    auto bg = state_of<BackgroundManager>(call);
    auto auth = state_of<auth::AuthService>(call);
    // The states are tested before the login, because the login check dereferences auth.
    if (!bg || !auth) return AppError::unavailable("background jobs are not running");
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(*auth));
    return Session{std::move(bg), std::move(user)};
}

// The manager, the user and the event they own: the workers would otherwise
// file photos into another studio's event.
Result<Session> event_session(const Call& call, const std::string& event_id) {
    auto bg = state_of<BackgroundManager>(call);
    auto auth = state_of<auth::AuthService>(call);
    auto db = state_of<db::DatabaseConnection>(call);
    if (!bg || !auth || !db) return AppError::unavailable("background jobs are not running");
    VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(*auth, db->database(), event_id));
    // access pairs the user with the event's ObjectId. Only the user is kept, as the callers pass
    // the event id on as text.
    return Session{std::move(bg), std::move(access.first)};
}

Outcome enqueue_upload(Call& call) {
    const auto& a = call.args();
    // Access to the event is settled first, so a refused caller causes no read of the file.
    auto s = event_session(call, a.text("eventId"));
    if (!s) return s.error();
    // Refused here, before a job exists: what is not a photo is never queued to leave the machine.
    if (auto photo = photos::probe_photo_file(a.text("filePath")); !photo) return photo.error();
    // Filled by position, so the values must keep the order of UploadPayload's members. The folder
    // name and quality are normalised on the way in: a blank name, or a quality outside 1 to 99,
    // becomes none.
    background::UploadPayload payload{a.text("eventId"),
                                      s->user.user_id.to_hex(),
                                      a.text("filePath"),
                                      a.opt_text("fileHash"),
                                      trimmed_folder_name(a.opt_text("folderName")),
                                      kept_quality(a.opt_whole("compressionQuality")),
                                      std::nullopt};
    auto id = s->bg->enqueue_upload(std::move(payload), a.opt_text("batchId"));
    if (!id) return id.error();
    return Json(*id);
}

Outcome enqueue_folder_upload(Call& call) {
    const auto& a = call.args();
    auto s = event_session(call, a.text("eventId"));
    if (!s) return s.error();
    const std::string folder = a.text("folderPath");
    std::error_code ec;
    // With ec the test does not throw: a path that is absent or cannot be examined gives false and
    // is answered as not a directory.
    if (!std::filesystem::is_directory(folder, ec)) return AppError::validation("not a directory: " + folder);
    background::FolderRun run;
    run.event_id = a.text("eventId");
    run.user_id = s->user.user_id.to_hex();
    run.folder_path = folder;
    // The batch id is made here, before the walk starts, so that the answer can name the batch.
    run.batch_id = background::new_job_id();
    // Subfolders are included unless the caller sends false.
    run.recursive = a.opt_flag("recursive").value_or(true);
    run.compression_quality = kept_quality(a.opt_whole("compressionQuality"));
    // A name sent by the caller wins over the folder's own, and name_given records that it was
    // chosen. A blank name counts as not sent.
    if (auto name = trimmed_folder_name(a.opt_text("folderName"))) {
        run.batch_folder_name = name;
        run.name_given = true;
    } else {
        // A path ending in a separator has an empty last part, so the loop steps up until there is
        // one: "/photos/day1/" becomes "/photos/day1", which gives "day1". A root is its own
        // parent, and that comparison ends the loop there.
        std::filesystem::path p(folder);
        while (!p.empty() && p.filename().empty() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        const std::string last = p.filename().string();
        // A root yields no name, and one that is not valid UTF-8 is not used; in both cases
        // batch_folder_name stays as it was.
        if (!last.empty() && platform::utf8::is_valid(last)) run.batch_folder_name = last;
    }
    if (auto st = s->bg->start_folder_walk(run); !st) return st.error();
    Json out = Json::object();
    out["batch_id"] = run.batch_id;
    // These counts are constants and not results of the walk: the answer serves to hand over the
    // batch id.
    out["total_files"] = 0;
    out["enqueued"] = 0;
    out["duplicates"] = 0;
    out["errors"] = 0;
    out["sample_ids"] = Json::array();
    return out;
}

// The photo must be one of the event's: a job for another studio's photo
// would send its image under the caller's event and rewrite its record.
Status check_photo_of_event(const Call& call, const std::string& event_id, const std::string& photo_id) {
    auto db = state_of<db::DatabaseConnection>(call);
    if (!db) return AppError::unavailable("background jobs are not running");
    const auto event = bson::ObjectId::from_hex(event_id);
    const auto photo = bson::ObjectId::from_hex(photo_id);
    // An id that is not valid hex gets the same answer as a photo that does not exist.
    if (!event || !photo) return AppError::not_found("photo " + photo_id);
    db::FindOneOptions only_id;
    // Only the id is fetched, because all that matters is whether a record matches.
    only_id.projection = bson::Document{{"_id", std::int32_t{1}}};
    // Both ids stand in one filter, so a photo that belongs to another event is simply not found.
    VELDANA_TRY_ASSIGN(auto found, db->database()
                                       .collection(db::kPhotosCollection)
                                       .find_one(bson::Document{{"_id", *photo}, {"event_id", *event}}, only_id));
    if (!found) return AppError::not_found("photo " + photo_id);
    return ok_status();
}

Outcome enqueue_face_processing(Call& call) {
    const auto& a = call.args();
    auto s = event_session(call, a.text("eventId"));
    if (!s) return s.error();
    // event_session vouches for the event only; the photo id is sent separately and must be tied
    // to that event before a job is made.
    if (auto st = check_photo_of_event(call, a.text("eventId"), a.text("photoId")); !st) return st.error();
    auto id =
        s->bg->enqueue_face({a.text("eventId"), s->user.user_id.to_hex(), a.text("photoId")}, a.opt_text("batchId"));
    if (!id) return id.error();
    return Json(*id);
}

Outcome enqueue_event_face_processing(Call& call) {
    const auto& a = call.args();
    auto bg = state_of<BackgroundManager>(call);
    auto auth = state_of<auth::AuthService>(call);
    auto db = state_of<db::DatabaseConnection>(call);
    // An absent state is answered here with a rejection naming it, not with the unavailable error
    // that session and event_session give.
    if (!bg || !auth || !db) return missing(call);
    auto access = auth::require_event_access(*auth, db->database(), a.text("eventId"));
    if (!access) return access.error();
    // user and event_oid refer into access, which therefore has to live until the queueing call is
    // done.
    const auto& [user, event_oid] = *access;
    auto counts = background::queue_event_faces(db->database(), *bg, event_oid, user.user_id.to_hex(),
                                                a.opt_flag("forceReprocess").value_or(false));
    if (!counts) return counts.error();
    Json out = Json::object();
    out["batch_id"] = counts->batch_id;
    out["total_photos"] = counts->total;
    out["enqueued"] = counts->enqueued;
    out["duplicates"] = counts->duplicates;
    out["errors"] = counts->errors;
    return out;
}

Outcome queue_status(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    // One scope serves both the counts and the notices, so the two parts of the answer cover the
    // same user's jobs.
    const Scope scope = queue_scope(s->user);
    Json out = background::to_json(s->bg->compute_queue_stats(scope));
    out["notices"] = background::to_json(s->bg->notices(scope));
    return out;
}

// Jobs kept aside for events the database lacks, given up by the user.
Outcome discard_held_jobs(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    auto dropped = s->bg->discard_held_jobs(queue_scope(s->user));
    if (!dropped) return dropped.error();
    return Json(*dropped);
}

// What the queues hold now, so that a page loaded after the jobs were queued lists them.
Outcome get_queue_jobs(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    return s->bg->list_jobs(queue_scope(s->user));
}

// Pausing and the limits act on whole queues: any logged-in user may, as the
// tray may for whoever sits at the machine.
Outcome pause_or_resume(Call& call, bool paused) {
    // The login is checked before the kind, so a logged-out caller gets the login error even when
    // the kind is wrong too.
    auto s = session(call);
    if (!s) return s.error();
    auto kind = queue_kind(call.args().text("kind"));
    if (!kind) return kind.error();
    s->bg->set_paused(*kind, paused);
    return Json(nullptr);
}

Outcome set_concurrency(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    auto kind = queue_kind(call.args().text("kind"));
    if (!kind) return kind.error();
    const auto n = call.args().whole("n");
    // Clamped as the queue clamps it: 0 is 1, anything above the most is the most.
    const auto most = static_cast<std::int64_t>(background::kMaxConcurrency);
    // Clamped while still signed: -1 becomes 1, whereas casting it first would make a huge number
    // that ends up as the most.
    s->bg->set_queue_concurrency(*kind, static_cast<std::size_t>(std::clamp<std::int64_t>(n, 1, most)));
    return Json(nullptr);
}

Outcome cancel_job(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    const std::string id = call.args().text("jobId");
    // An unknown id is no error: a job that has just ended may be gone already. Another
    // studio's job is left alone and answered the same way, so its id tells nothing.
    s->bg->cancel_job(id, queue_scope(s->user));
    return Json(nullptr);
}

Outcome cancel_event_jobs(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    // The event id goes on as sent; the scope is what confines the call to jobs this user may act
    // on.
    return Json(s->bg->cancel_jobs_of_event(call.args().text("eventId"), queue_scope(s->user)));
}

Outcome force_abort_event(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    return Json(s->bg->force_abort_event(call.args().text("eventId"), queue_scope(s->user)));
}

Outcome clear_completed(Call& call) {
    auto s = session(call);
    if (!s) return s.error();
    return Json(s->bg->clear_completed(queue_scope(s->user)));
}

} // namespace

// Decides in one place whose jobs a user reaches. The id is given in the hex form that the enqueue
// bodies put into their jobs; the two must stay the same, or users would lose sight of their own
// jobs.
Scope queue_scope(const auth::SessionUser& user) {
    return user.is_admin ? Scope::all() : Scope::of_user(user.user_id.to_hex());
}

// Strips Unicode white space from both ends and gives none for an absent or blank name. For "  Day
// 1 " start becomes 2 and end 7, which leaves "Day 1" with its inner space.
std::optional<std::string> trimmed_folder_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const std::string& s = *name;
    std::size_t start = 0, end = s.size();
    // Code point by code point from the front, then from the back.
    for (std::size_t pos = 0; pos < s.size();) {
        // The position is saved because decode moves pos past the code point it reads. A byte that
        // cannot be decoded counts as text, so the name starts there.
        std::size_t at = pos;
        auto cp = platform::utf8::decode(s, pos);
        if (!cp || !u_isUWhiteSpace(static_cast<UChar32>(*cp))) {
            start = at;
            break;
        }
        // When everything is white space, start ends at the size of the text, the second loop does
        // not run, and the result is none.
        start = pos;
    }
    std::size_t pos = start;
    // This pass also runs forward: end moves just past each code point that is not white space, so
    // trailing space is never taken in, while inner space is as soon as text follows it.
    end = start;
    while (pos < s.size()) {
        auto cp = platform::utf8::decode(s, pos);
        if (!cp) {
            // Steps over a single undecodable byte by hand, without which the loop would not
            // advance, and keeps it as part of the name.
            ++pos;
            end = pos;
            continue;
        }
        if (!u_isUWhiteSpace(static_cast<UChar32>(*cp))) end = pos;
    }
    if (end <= start) return std::nullopt;
    return s.substr(start, end - start);
}

std::optional<std::uint8_t> kept_quality(std::optional<std::int64_t> quality) {
    // Both ends are left out: 0 and 100 give none, as does a negative number, while 85 is kept.
    // The range also makes the cast to eight bits lossless.
    if (!quality || *quality < 1 || *quality > 99) return std::nullopt;
    return static_cast<std::uint8_t>(*quality);
}

Status register_background(Registry& r) {
    // Added without a bound service: each body looks up its own states, and so chooses its own
    // answer when one is absent.
    VELDANA_TRY(r.add("enqueue_upload", enqueue_upload));
    VELDANA_TRY(r.add("enqueue_folder_upload", enqueue_folder_upload));
    VELDANA_TRY(r.add("enqueue_face_processing", enqueue_face_processing));
    VELDANA_TRY(r.add("enqueue_event_face_processing", enqueue_event_face_processing));
    VELDANA_TRY(r.add("queue_status", queue_status));
    VELDANA_TRY(r.add("get_queue_jobs", get_queue_jobs));
    // Pause and resume share one body, and the lambda fixes the flag that tells them apart.
    VELDANA_TRY(r.add("pause_queue", [](Call& c) { return pause_or_resume(c, true); }));
    VELDANA_TRY(r.add("resume_queue", [](Call& c) { return pause_or_resume(c, false); }));
    VELDANA_TRY(r.add("set_concurrency", set_concurrency));
    VELDANA_TRY(r.add("cancel_job", cancel_job));
    VELDANA_TRY(r.add("cancel_event_jobs", cancel_event_jobs));
    VELDANA_TRY(r.add("force_abort_event", force_abort_event));
    VELDANA_TRY(r.add("clear_completed", clear_completed));
    VELDANA_TRY(r.add("discard_held_jobs", discard_held_jobs));
    return ok_status();
}

} // namespace veldana::commands
