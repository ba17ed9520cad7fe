/*
 * Turns the current session into a permission: require_auth needs a session, and the other two
 * checks build on it, so a missing session is reported before anything else.
 */
#include "auth/guard.hpp"

namespace veldana::auth {

Result<SessionUser> require_auth(const AuthService& auth) {
    auto session = auth.current_session();
    if (!session) return AppError::unauthorized();
    return std::move(*session);
}

Result<SessionUser> require_admin(const AuthService& auth) {
    VELDANA_TRY_ASSIGN(auto user, require_auth(auth));
    // The flag is the one copied into the session at login or restore; a later change in the
    // account does not show here until the next one.
    if (!user.is_admin) return AppError::forbidden();
    return user;
}

Result<std::pair<SessionUser, bson::ObjectId>> require_event_access(const AuthService& auth, const db::Database& db,
                                                                    std::string_view event_id) {
    VELDANA_TRY_ASSIGN(auto user, require_auth(auth));
    auto id = bson::ObjectId::from_hex(event_id);
    if (!id) return AppError::validation("invalid event id: " + std::string(event_id));
    VELDANA_TRY_ASSIGN(auto found,
                       db.collection("events").find_one(bson::Document{{"_id", *id}, {"user_id", user.user_id}}));
    if (!found) return AppError::not_found("event " + std::string(event_id));
    return std::pair{std::move(user), *id};
}

} // namespace veldana::auth
