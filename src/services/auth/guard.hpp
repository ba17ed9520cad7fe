#pragma once

#include "auth/service.hpp"

#include <utility>

// Checks that command bodies make before they touch data.
namespace veldana::auth {

// The session user, or Unauthorized.
Result<SessionUser> require_auth(const AuthService& auth);
// A logged-in administrator: Unauthorized without a session, Forbidden for others.
Result<SessionUser> require_admin(const AuthService& auth);
// The session user and the event's id when the user owns that event. Another
// user's event is reported exactly like a missing one.
Result<std::pair<SessionUser, bson::ObjectId>> require_event_access(const AuthService& auth, const db::Database& db,
                                                                    std::string_view event_id);

} // namespace veldana::auth
