/*
 * Binds two administrator commands, one reading statistics from the database and one from the
 * vector store through the Python server. Each handler checks the caller first and returns that
 * error at once, so nothing is queried for anyone else. An error from the query itself goes back
 * unchanged.
 */
#include "commands/stats.hpp"

#include "auth/guard.hpp"
#include "billing/stats.hpp"
#include "db/connection.hpp"
#include "python_server/server.hpp"

namespace veldana::commands {

using Json = nlohmann::ordered_json;

Status register_stats(Registry& r) {
    VELDANA_TRY((r.bind<db::DatabaseConnection, auth::AuthService>(
        "get_mongo_stats", [](db::DatabaseConnection& db, auth::AuthService& auth, Call&) -> Outcome {
            auto user = auth::require_admin(auth);
            if (!user) return user.error();
            auto stats = billing::stats::mongo_stats(db.database(), user->user_id);
            if (!stats) return stats.error();
            return Json(std::move(*stats));
        })));
    // Reached only when the first binding succeeded; otherwise its error has already been
    // returned.
    VELDANA_TRY((r.bind<auth::AuthService, python_server::PythonServer>(
        "get_qdrant_stats", [](auth::AuthService& auth, python_server::PythonServer& server, Call& call) -> Outcome {
            auto user = auth::require_admin(auth);
            if (!user) return user.error();
            auto status = billing::stats::qdrant_status(server, call.token());
            if (!status) return status.error();
            return Json(billing::stats::qdrant_stats_from(*status));
        })));
    return ok_status();
}

} // namespace veldana::commands
