/*
 * Carries out the administrator's wipes of records, stored objects and vectors. Each command
 * checks for an administrator, then probes the stores it cannot do without, and only then builds a
 * WipeHold, which waits for its turn and holds the job queues. The deletions follow, and the
 * hold's note is added to the answer or to the error. The full reset runs the record and object
 * wipes in sequence and then clears what is left as far as it can, naming what remained.
 */
#include "commands/maintenance.hpp"

#include "auth/guard.hpp"
#include "background/face_queue.hpp"
#include "background/manager.hpp"
#include "background/queue_hold.hpp"
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "logging/log.hpp"
#include "python_server/client.hpp"
#include "python_server/server.hpp"
#include "storage/r2_simple.hpp"

#include <mutex>

namespace veldana::commands {

namespace {

constexpr std::string_view kTarget = "veldana_lib::commands::maintenance";

using auth::AuthService;
using background::BackgroundManager;
using bson::Document;
using python_server::PythonServer;
using shell::Json;
using storage::R2Storage;

// Wipes run one at a time: one wipe resuming the queues must not let jobs
// write while another is still deleting.
struct WipeGate {
    // Locked for the whole life of a WipeHold, so a second wipe waits in that constructor until
    // the first command is done.
    std::mutex mutex;
};

// Two first calls can both find no gate and both offer one. Reading the state again, rather than
// returning the gate just made, gives both the one that stayed; two different mutexes would not
// exclude each other.
std::shared_ptr<WipeGate> gate_of(const shell::AppHandle& app) {
    if (auto gate = app.state<WipeGate>()) return gate;
    app.manage<WipeGate>(std::make_shared<WipeGate>()); // the first one managed stays
    return app.state<WipeGate>();
}

// One wipe at a time, the job queues held while it runs (background::QueueHold).
class WipeHold {
public:
    // Takes the mutex before it touches the queues, so a wipe still waiting for its turn has not
    // yet cancelled any jobs.
    explicit WipeHold(const Call& call)
        : gate_(gate_of(call.app())), lock_(gate_->mutex),
          queues_(call.app().state<BackgroundManager>(), call.token()) {}

    // What the answer adds about the hold: the jobs it cancelled, and an
    // attempt still running as the wipe began.
    std::string note() const {
        // Starts with a space so that it can be appended directly. With three jobs cancelled and
        // the queues idle it is " (job queues held: 3 jobs cancelled)"; with none cancelled and
        // the queues idle it is empty.
        std::string n;
        if (const std::size_t c = queues_.cancelled(); c > 0)
            n = " (job queues held: " + std::to_string(c) + " job" + (c == 1 ? "" : "s") + " cancelled)";
        if (!queues_.idle()) n += " (some jobs were still running \u2014 see logs)";
        return n;
    }

private:
    // The order of these three members matters. They are built from top to bottom and destroyed in
    // reverse, so the queues are released before the mutex is unlocked, and the gate that owns the
    // mutex outlives the lock.
    std::shared_ptr<WipeGate> gate_;
    std::unique_lock<std::mutex> lock_;
    background::QueueHold queues_;
};

// The ending for a count: 1 gives "event", while 0 and 2 give "events".
std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

struct RecordCounts {
    std::int64_t events = 0, photos = 0;
};

// The error with a note added to its message.
AppError with_note(const AppError& e, const std::string& note) {
    // The error is rebuilt below with the factory of its own variant, so a caller that tests the
    // variant sees no change.
    if (note.empty()) return e;
    // Only the display text gets the note; the debug text stays as it was.
    if (e.is(AppError::Variant::Database) && e.lower())
        return AppError::database(LowerError{e.lower()->display + note, e.lower()->debug});
    if (e.is(AppError::Variant::S3)) return AppError::s3(e.text() + note);
    if (e.is(AppError::Variant::Unknown)) return AppError::unknown(e.text() + note);
    if (e.is(AppError::Variant::Unavailable)) return AppError::unavailable(e.text() + note);
    // Other variants, Cancelled among them, come back without the note. A further variant that
    // should carry it needs a line of its own above.
    return e;
}

// A wipe that stops part-way says what it had deleted by then.
AppError after_deleting(const AppError& e, std::string_view what) {
    return with_note(e, " (already deleted: " + std::string(what) + ")");
}

// What can be checked before the queues are held, so that a wipe that cannot
// run costs no studio its queued work.
Status database_reachable(const db::Database& db) {
    // Fetches no more than one _id, as only the success of the query counts. What it found is not
    // looked at.
    db::FindOneOptions only_id;
    only_id.projection = Document{{"_id", std::int32_t{1}}};
    VELDANA_TRY(db.collection(db::kEventsCollection).find_one(Document{}, only_id));
    return ok_status();
}

Status store_reachable(const R2Storage& storage, const rt::CancellationToken& token) {
    // Asks for a single key under the empty prefix. Only a failed request counts, so an empty
    // bucket passes.
    auto page = storage.client().list_objects_v2(storage.bucket(), "", std::nullopt, 1, token);
    if (!page) return AppError::s3("Failed to list objects: " + page.error().display());
    return ok_status();
}

// "events" first: a failure on "photos" leaves the events deleted.
Result<RecordCounts> delete_events_and_photos(const db::Database& db) {
    // The empty filter matches every document, so this covers the events of all users. If this
    // first delete fails, its error goes back without an "already deleted" note.
    VELDANA_TRY_ASSIGN(auto events, db::events_collection(db).delete_many(Document{}));
    auto photos = db::photos_collection(db).delete_many(Document{});
    if (!photos) return after_deleting(photos.error(), "events");
    return RecordCounts{events.deleted_count, photos->deleted_count};
}

// The sidecar's answer as the wipes report it.
Result<std::string> vector_answer(Result<http::Response> response) {
    // A cancelled request keeps its variant so that it is still recognised as a cancellation.
    // Other transport failures and unsuccessful statuses become Unknown errors, the latter with
    // the status line and the body in the text.
    if (!response) {
        if (response.error().is(AppError::Variant::Cancelled)) return response.error();
        return AppError::unknown("python server request failed: " + response.error().text());
    }
    if (!response->is_success())
        return AppError::unknown("python server responded " + background::status_line(response->status) + ": " +
                                 response->body);
    return std::move(response->body);
}

// The vector store answers its status: checked before the queues are held.
Status vectors_reachable(const PythonServer& server, const rt::CancellationToken& token) {
    python_server::SidecarClient client(server.watch());
    if (!client.endpoint()) return AppError::unknown("Python server is not running; cannot reach Qdrant");
    VELDANA_TRY(vector_answer(client.qdrant_status(token)));
    return ok_status();
}

// DELETE /api/qdrant/clear-all on the sidecar that runs now; its answer text.
Result<std::string> clear_vectors(const PythonServer& server, const rt::CancellationToken& token) {
    python_server::SidecarClient client(server.watch());
    // Tested again although vectors_reachable does the same: the sidecar can stop while the hold
    // waits for its turn, and reset_all_data comes here without that earlier check.
    if (!client.endpoint()) return AppError::unknown("Python server is not running; cannot reach Qdrant");
    return vector_answer(client.clear_all(token));
}

// Removes events and photo records only; faces, pending deletion jobs and stored objects are
// covered by reset_all_data. One event and two photos give "Deleted 1 event and 2 photo docs",
// followed by the hold's note.
Outcome clear_mongodb_data(AuthService& auth, db::DatabaseConnection& db, Call& call) {
    if (auto admin = auth::require_admin(auth); !admin) return admin.error();
    log::warn(kTarget, "[admin] clearing MongoDB collections (events + photos)");
    if (auto st = database_reachable(db.database()); !st) return st.error();
    // Lives until the function returns, so the note is read and the answer built while the queues
    // are still held.
    WipeHold hold(call);
    auto counts = delete_events_and_photos(db.database());
    if (!counts) return with_note(counts.error(), hold.note());
    return Json("Deleted " + std::to_string(counts->events) + " event" + plural(counts->events) + " and " +
                std::to_string(counts->photos) + " photo doc" + plural(counts->photos) + hold.note());
}

Outcome clear_all_r2_data(AuthService& auth, R2Storage& storage, Call& call) {
    if (auto admin = auth::require_admin(auth); !admin) return admin.error();
    log::warn(kTarget, "[admin] clearing all data from R2 bucket");
    if (auto st = store_reachable(storage, call.token()); !st) return st.error();
    WipeHold hold(call);
    // Listed only once the hold is in place, so that queued jobs do not add objects between the
    // listing and the deletion.
    auto keys = storage.list_all_keys("", call.token());
    if (!keys) return with_note(keys.error(), hold.note());
    // Parts of unfinished uploads are stored and billed, yet no object listing shows them.
    auto uploads = storage.abort_open_uploads("", call.token());
    if (!uploads) return with_note(uploads.error(), hold.note());
    if (keys->empty() && uploads->deleted == 0 && uploads->failed == 0)
        return Json("R2 bucket is already empty" + hold.note());
    log::info(kTarget, "found " + std::to_string(keys->size()) + " objects to delete");
    auto counts = storage.delete_keys_in_chunks(*keys, call.token());
    // Uploads that could not be aborted count as failures, but aborted ones are not added to the
    // deleted objects. Ten deleted keys and two failed aborts give "Deleted 10 objects from R2 (2
    // failed", then the pointer to the logs.
    counts.failed += uploads->failed;
    if (counts.failed == 0) return Json("Deleted " + std::to_string(counts.deleted) + " objects from R2" + hold.note());
    log::warn(kTarget, "R2 wipe finished with failures", {{"deleted", counts.deleted}, {"failed", counts.failed}});
    return Json("Deleted " + std::to_string(counts.deleted) + " objects from R2 (" + std::to_string(counts.failed) +
                " failed \u2014 see logs)" + hold.note());
}

Outcome clear_qdrant_data(AuthService& auth, PythonServer& server, Call& call) {
    if (auto admin = auth::require_admin(auth); !admin) return admin.error();
    log::warn(kTarget, "[admin] clearing Qdrant collection via python server");
    if (auto st = vectors_reachable(server, call.token()); !st) return st.error();
    WipeHold hold(call);
    auto answer = clear_vectors(server, call.token());
    if (!answer) return with_note(answer.error(), hold.note());
    // The sidecar's response body is passed on as it came, with only the note added.
    return Json(*answer + hold.note());
}

// What the wiped records leave behind: their faces, their pending deletion
// jobs and their vectors. Names what could not be cleared.
std::vector<std::string> clear_leftovers(const db::Database& db, const Call& call) {
    std::vector<std::string> left;
    // A failure here is logged and its name kept, and the loop goes on, because the events and
    // photos are already gone and stopping would leave more behind.
    for (std::string_view name : {db::kFacesCollection, db::kDeletionJobsCollection}) {
        if (auto st = db.collection(name).delete_many(Document{}); !st) {
            log::warn(kTarget, "reset could not clear a collection",
                      {{"collection", name}, {"error", st.error().display()}});
            left.emplace_back(name);
        }
    }
    auto server = call.app().state<PythonServer>();
    // A missing sidecar is turned into an error so that it takes the same path as a failed request
    // and is reported as "vectors".
    auto cleared =
        server ? clear_vectors(*server, call.token()) : Result<std::string>(AppError::unknown("no sidecar is managed"));
    if (!cleared) {
        log::warn(kTarget, "reset could not clear the vectors", {{"error", cleared.error().display()}});
        left.emplace_back("vectors");
    }
    return left;
}

// Only the database and the object store are probed before the hold. The sidecar is not, since
// failing to clear the vectors is reported in the answer and does not stop the reset.
Outcome reset_all_data(AuthService& auth, db::DatabaseConnection& db, R2Storage& storage, Call& call) {
    if (auto admin = auth::require_admin(auth); !admin) return admin.error();
    log::warn(kTarget, "[admin] RESETTING ALL DATA \u2014 MongoDB + R2");
    if (auto st = database_reachable(db.database()); !st) return st.error();
    if (auto st = store_reachable(storage, call.token()); !st) return st.error();
    WipeHold hold(call);
    auto counts = delete_events_and_photos(db.database());
    if (!counts) return with_note(counts.error(), hold.note());
    auto keys = storage.list_all_keys("", call.token());
    // The inner call says what is already gone and the outer one adds the hold, so the message can
    // end in " (already deleted: events, photos) (job queues held: 2 jobs cancelled)".
    if (!keys) return with_note(after_deleting(keys.error(), "events, photos"), hold.note());
    auto uploads = storage.abort_open_uploads("", call.token());
    if (!uploads) return with_note(after_deleting(uploads.error(), "events, photos"), hold.note());
    auto r2 = storage.delete_keys_in_chunks(*keys, call.token());
    r2.failed += uploads->failed;
    // Runs even when some object deletions failed, as those failures are only counted.
    const auto left = clear_leftovers(db.database(), call);
    std::string suffix;
    if (r2.failed > 0) {
        log::warn(kTarget, "reset finished with R2 failures", {{"r2_deleted", r2.deleted}, {"r2_failed", r2.failed}});
        suffix = " (" + std::to_string(r2.failed) + " R2 deletions failed \u2014 see logs)";
    }
    if (!left.empty()) {
        std::string names;
        for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
        // Appended rather than assigned, so that a note about failed object deletions set just
        // above is kept.
        suffix += " (not cleared: " + names + " \u2014 see logs)";
    }
    return Json("Reset complete: " + std::to_string(counts->events) + " events, " + std::to_string(counts->photos) +
                " photos, " + std::to_string(r2.deleted) + " R2 objects deleted" + suffix + hold.note());
}

} // namespace

Status register_maintenance(Registry& r) {
    // The template arguments must stand in the order of the handler's parameters, with Call last
    // and not listed.
    VELDANA_TRY((r.bind<AuthService, db::DatabaseConnection>("clear_mongodb_data", clear_mongodb_data)));
    VELDANA_TRY((r.bind<AuthService, R2Storage>("clear_all_r2_data", clear_all_r2_data)));
    VELDANA_TRY((r.bind<AuthService, PythonServer>("clear_qdrant_data", clear_qdrant_data)));
    VELDANA_TRY((r.bind<AuthService, db::DatabaseConnection, R2Storage>("reset_all_data", reset_all_data)));
    return ok_status();
}

} // namespace veldana::commands
