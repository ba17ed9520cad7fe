/*
 * Registers the commands that upload and delete event cover images. Each handler reads its
 * arguments from the call by name, passes them with the database and auth service to a function in
 * photos, and turns the result into JSON or hands its error back as the command's outcome.
 */
#include "commands/covers.hpp"

#include "db/connection.hpp"
#include "photos/covers.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using db::DatabaseConnection;
using shell::Json;
using storage::R2Storage;

// Objects of replaced and removed covers.
photos::ObjectCleanup cleanup_of(const Call &) {
    return {};
}

} // namespace

Status register_covers(Registry &r) {
    // The inner parentheses keep the commas of the template argument list inside one macro
    // argument.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, R2Storage>(
        "upload_cover_image",
        [](DatabaseConnection &db, AuthService &auth, R2Storage &storage, Call &call) -> Outcome {
            auto url = photos::upload_cover_image(
                db.db(), auth, storage, call.args().text("eventId"), call.args().text("imageData"),
                call.args().text("orientation"), cleanup_of(call), call.token());
            if (!url)
                return url.error();
            return Json(*url);
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, R2Storage>(
        "upload_cover_image_to_r2",
        [](DatabaseConnection &db, AuthService &auth, R2Storage &storage, Call &call) -> Outcome {
            // Unlike the command above, which passes the image itself as `imageData`, this one
            // passes an `imagePath` and an `imageType`.
            auto out = photos::upload_cover_image_to_r2(
                db.db(), auth, storage, call.args().text("eventId"), call.args().text("imagePath"),
                call.args().text("imageType"), cleanup_of(call), call.token());
            if (!out)
                return out.error();
            return Json(std::move(*out));
        })));
    // The table gives delete_cover_image no storage state; the public base URL
    // (for turning the stored URL back into a key) comes from the managed store client.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "delete_cover_image", [](DatabaseConnection &db, AuthService &auth, Call &call) -> Outcome {
            // The store is looked up on each call, so the command can be registered without one; a
            // call made while there is none fails as unavailable before anything is deleted.
            auto storage = call.app().state<R2Storage>();
            if (!storage)
                return AppError::unavailable("object store not configured");
            auto done = photos::delete_cover_image(db.db(), auth, *storage, call.args().text("eventId"),
                                                   call.args().text("orientation"), cleanup_of(call));
            if (!done)
                return done.error();
            return Json(*done);
        })));
    return ok_status();
}

} // namespace veldana::commands
