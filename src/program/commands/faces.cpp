/*
 * Binds five face commands to their handlers. Each handler resolves the event id through
 * require_event_access and leaves with that error when it fails, so the face code runs only for an
 * event the caller may use. The second half of the access pair is then handed on as the event, and
 * the outcome goes back as JSON or as the error. Clustering and detection also read options from
 * the call, and detection gathers the sidecar, the storage and a progress callback from the
 * application state first.
 */
#include "commands/faces.hpp"

#include "auth/guard.hpp"
#include "db/connection.hpp"
#include "face/clustering.hpp"
#include "face/detection.hpp"
#include "face/event_detection.hpp"
#include "face/matching.hpp"
#include "face/statistics.hpp"
#include "logging/log.hpp"
#include "python_server/server.hpp"

#include <cmath>
#include <limits>

namespace veldana::commands {

namespace {

using auth::AuthService;
using db::DatabaseConnection;
using face::detection::FaceDetector;
using face::matching::FaceRecognizer;
using shell::Json;

constexpr std::string_view kTarget = "veldana_lib::commands::faces";

// Taken by value so that the document can be moved into the answer; an error passes through
// unchanged.
Outcome json_result(Result<nlohmann::ordered_json> r) {
    if (!r) return r.error();
    return Json(std::move(r).value());
}

} // namespace

Status register_faces(Registry& r) {
    // The second pair of parentheses keeps the preprocessor from splitting the macro argument at
    // the comma between the template arguments. The macro returns on the first bind that fails, so
    // the commands after it are then not bound.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_event_stats", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            VELDANA_TRY_ASSIGN(auto access,
                               auth::require_event_access(auth, db.database(), call.args().text("eventId")));
            return json_result(face::statistics::event_stats(db.database(), access.second));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_processing_status", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db.database(), event_id));
            return json_result(face::statistics::processing_status(db.database(), access.second, event_id));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_processed_photos", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            log::info(kTarget, "Getting processed photos for event " + event_id);
            VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db.database(), event_id));
            return json_result(face::statistics::processed_photos(db.database(), access.second));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, FaceRecognizer>(
        "cluster_faces_in_event",
        [](DatabaseConnection& db, AuthService& auth, FaceRecognizer&, Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            log::info(kTarget, "Starting face clustering for event " + event_id);
            VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db.database(), event_id));
            // The range test below is a negated <= rather than a >, because a comparison with NaN
            // is false and NaN is therefore refused as well. 1e39 is refused too, since the
            // largest float is about 3.4e38, while 0 and negative numbers pass.
            const auto threshold = call.args().opt_number("similarityThreshold");
            // Used unchanged, but only as the 32-bit float it is used as: a number
            // beyond that range has no such value.
            if (threshold && !(std::abs(*threshold) <= std::numeric_limits<float>::max()))
                return AppError::validation("similarityThreshold out of range: " + std::to_string(*threshold));
            // The cast is well defined only because the range test has already run. Without an
            // argument the default applies.
            const float t = threshold ? static_cast<float>(*threshold) : face::matching::kDefaultSimilarityThreshold;
            return json_result(face::clustering::cluster_event_faces(db.database(), access.second, t));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, FaceDetector, FaceRecognizer>(
        "detect_faces_in_event",
        [](DatabaseConnection& db, AuthService& auth, FaceDetector& detector, FaceRecognizer&, Call& call) -> Outcome {
            const std::string event_id = call.args().text("eventId");
            log::info(kTarget, "Starting face detection for event " + event_id);
            VELDANA_TRY_ASSIGN(auto access, auth::require_event_access(auth, db.database(), event_id));
            // The sidecar the supervisor runs now, whatever port it got.
            auto server = call.app().state<python_server::PythonServer>();
            // With no sidecar managed, a default-constructed watch is passed on, so this handler
            // does not fail by itself and leaves that case to the detection.
            const auto watch = server ? server->watch() : python_server::StatusWatch();
            const auto app = call.app();
            // Captures its own copy of the app handle. The result of the emit is dropped on
            // purpose, so a progress event that cannot be delivered does not stop the detection.
            auto emit = [app](const nlohmann::ordered_json& payload) {
                (void)app.emit(face::event_detection::kProgressEvent, payload);
            };
            face::event_detection::RunOptions options;
            options.force_reprocess = call.args().flag("forceReprocess");
            // The options hold only a raw pointer, so this local owner has to stay in scope until
            // detect_faces_in_event returns. Null means that no storage is managed.
            const auto storage = call.app().state<storage::R2Storage>();
            options.storage = storage ? &*storage : nullptr;
            auto result = face::event_detection::detect_faces_in_event(db.database(), access.second, detector, watch,
                                                                       emit, options, call.token());
            if (!result) return result.error();
            return Json(result->to_json());
        })));
    return ok_status();
}

} // namespace veldana::commands
