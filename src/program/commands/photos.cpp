/*
 * Binds the upload, listing and folder commands to the functions in photos. The two uploads check
 * event access here, because they need the user id from the access pair, and also take the
 * storage, the upload locks and the object ledger. The other five pass the auth service and the
 * event id on to the photos function they call. Results return as JSON objects, arrays or plain
 * counts.
 */
#include "commands/photos.hpp"

#include "auth/guard.hpp"
#include "background/manager.hpp"
#include "commands/object_ledger.hpp"
#include "db/connection.hpp"
#include "photos/direct_upload.hpp"
#include "photos/folders.hpp"
#include "photos/listing.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using background::BackgroundManager;
using db::DatabaseConnection;
using shell::Json;
using storage::R2Storage;

// The folder changes answer with a bare number, the count their function returns, or with its
// error.
Outcome count(const Result<std::uint64_t>& r) {
    if (!r) return r.error();
    return Json(*r);
}

} // namespace

Status register_photos(Registry& r) {
    VELDANA_TRY((r.bind<DatabaseConnection, R2Storage, AuthService, BackgroundManager>(
        "upload_photos",
        [](DatabaseConnection& db, R2Storage& storage, AuthService& auth, BackgroundManager& bg,
           Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            auto access = auth::require_event_access(auth, db.db(), event_id);
            if (!access) return access.error();
            // The locks come from the shared BackgroundManager in both upload commands; locks made
            // per call would not exclude another upload. This function returns its result
            // directly, so there is no error to test, unlike in the folder upload below.
            return Json(photos::upload_photos(db.db(), storage, bg.direct_upload_locks(), ledger_of(call),
                                              access->first.user_id, event_id, call.args().texts("filePaths"),
                                              call.token())
                            .to_json());
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, R2Storage, AuthService, BackgroundManager>(
        "upload_photos_from_folder",
        [](DatabaseConnection& db, R2Storage& storage, AuthService& auth, BackgroundManager& bg,
           Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            auto access = auth::require_event_access(auth, db.db(), event_id);
            if (!access) return access.error();
            // The progress callback captures this by reference, which holds as long as the
            // callback is used only while upload_photos_from_folder runs.
            const auto& app = call.app();
            // The callback returns what emit returns, so the upload gets to see whether a progress
            // event was delivered.
            auto result = photos::upload_photos_from_folder(
                db.db(), storage, bg.direct_upload_locks(), ledger_of(call), access->first.user_id, event_id,
                call.args().text("folderPath"),
                [&app](const photos::UploadProgressPayload& p) { return app.emit("upload-progress", p.to_json()); },
                call.token());
            if (!result) return result.error();
            return Json(result->to_json());
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_photos", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto list = photos::get_photos(db.db(), auth, call.args().text("eventId"));
            if (!list) return list.error();
            // Starts as an explicit array, so an event without photos answers [] and not null.
            Json out = Json::array();
            for (const auto& p : *list) out.push_back(p.to_json());
            return out;
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_event_folders", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto list = photos::get_event_folders(db.db(), auth, call.args().text("eventId"));
            if (!list) return list.error();
            // Made an array up front for the same reason as in get_photos: no folders must still
            // give a list.
            Json out = Json::array();
            for (const auto& f : *list) out.push_back(f.to_json());
            return out;
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "rename_event_folder", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            // Both names are required arguments, read in the order old, then new; swapping them
            // would still compile, as both are text.
            return count(photos::rename_event_folder(db.db(), auth, call.args().text("eventId"),
                                                     call.args().text("oldName"), call.args().text("newName")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "delete_event_folder", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return count(photos::delete_event_folder(db.db(), auth, call.args().text("eventId"),
                                                     call.args().text("folderName")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "move_photos_to_folder", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            // The folder name is optional, unlike in the rename and delete commands, and its
            // absence is handed on for move_photos_to_folder to interpret.
            return count(photos::move_photos_to_folder(db.db(), auth, call.args().text("eventId"),
                                                       call.args().texts("photoIds"),
                                                       call.args().opt_text("folderName")));
        })));
    return ok_status();
}

} // namespace veldana::commands
