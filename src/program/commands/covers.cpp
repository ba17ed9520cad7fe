/*
 * Binds three commands that set or remove an event's cover image to the photos functions that do
 * the work. Each body takes its managed services, reads the decoded arguments and passes on a
 * cleanup callback, which queues the keys of objects no longer needed and wakes the sweeper. A
 * failed result is answered as its error and a good one as JSON. Registration stops at the first
 * bind that fails.
 */
#include "commands/covers.hpp"

#include "background/deletion_queue.hpp"
#include "commands/object_ledger.hpp"
#include "db/connection.hpp"
#include "photos/covers.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using db::DatabaseConnection;
using shell::Json;
using storage::R2Storage;

// Objects of replaced and removed covers go to the deletion sweeper.
photos::ObjectCleanup cleanup_of(const Call& call) {
    auto db = call.app().state<DatabaseConnection>();
    auto sweeper = call.app().state<background::DeletionSweeper>();
    // With either service missing the callback is empty and the command still runs. Otherwise the
    // lambda holds both shared pointers, so the services live as long as the callback does.
    if (!db || !sweeper) return {};
    return [db, sweeper](const bson::ObjectId& event, const bson::ObjectId& user,
                         std::vector<std::string> keys) -> Status {
        // The empty braces fill the place of the photo ids, since only object keys are queued
        // here. A failed enqueue returns at once, so the sweeper is woken only after the keys are
        // queued.
        VELDANA_TRY(background::enqueue_photo_cleanup(db->db(), event, user, keys, {}));
        sweeper->wake();
        return ok_status();
    };
}

} // namespace

Status register_covers(Registry& r) {
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, R2Storage>(
        "upload_cover_image", [](DatabaseConnection& db, AuthService& auth, R2Storage& storage, Call& call) -> Outcome {
            auto url = photos::upload_cover_image(db.db(), auth, storage, call.args().text("eventId"),
                                                  call.args().text("imageData"), call.args().text("orientation"),
                                                  ledger_of(call), cleanup_of(call), call.token());
            if (!url) return url.error();
            return Json(*url);
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, R2Storage>(
        "upload_cover_image_to_r2",
        [](DatabaseConnection& db, AuthService& auth, R2Storage& storage, Call& call) -> Outcome {
            auto out = photos::upload_cover_image_to_r2(db.db(), auth, storage, call.args().text("eventId"),
                                                        call.args().text("imagePath"), call.args().text("imageType"),
                                                        ledger_of(call), cleanup_of(call), call.token());
            if (!out) return out.error();
            return Json(std::move(*out));
        })));
    // The table gives delete_cover_image no storage state; the public base URL
    // (for turning the stored URL back into a key) comes from the managed store client.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "delete_cover_image", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto storage = call.app().state<R2Storage>();
            // A missing bound state is rejected before decoding, but this one is found inside the
            // body and answered as an error object.
            if (!storage) return AppError::unavailable("object store not configured");
            auto done = photos::delete_cover_image(db.db(), auth, *storage, call.args().text("eventId"),
                                                   call.args().text("orientation"), cleanup_of(call));
            if (!done) return done.error();
            return Json(*done);
        })));
    return ok_status();
}

} // namespace veldana::commands
