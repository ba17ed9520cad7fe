/*
 * Answers two command names with the same storage usage report, computed for the signed-in user.
 */
#include "commands/r2_usage.hpp"

#include "auth/guard.hpp"
#include "billing/usage_report.hpp"
#include "db/connection.hpp"

namespace veldana::commands {

namespace {

// The current time and the query settings from the environment are read on each call, so nothing
// is kept between reports. Without a signed-in user it returns before computing anything.
Result<billing::usage_report::UsageReport> compute_r2_usage(const auth::AuthService& auth,
                                                            const db::DatabaseConnection& db) {
    VELDANA_TRY_ASSIGN(auto user, auth::require_auth(auth));
    return billing::usage_report::compute_usage(db.database(), user.user_id, billing::datetime::UtcTime::now(),
                                                billing::operation_counts::QuerySettings::from_env());
}

} // namespace

Status register_r2_usage(Registry& r) {
    // Both names get an identical handler and therefore the same report. They view string
    // literals, which outlive the loop.
    for (std::string_view name : {"get_r2_usage", "get_r2_usage_detailed"}) {
        VELDANA_TRY((r.bind<auth::AuthService, db::DatabaseConnection>(
            name, [](auth::AuthService& auth, db::DatabaseConnection& db, Call&) -> Outcome {
                auto report = compute_r2_usage(auth, db);
                if (!report) return report.error();
                return shell::Json(billing::usage_report::to_json(*report));
            })));
    }
    return ok_status();
}

} // namespace veldana::commands
