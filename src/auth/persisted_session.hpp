#pragma once

#include "auth/service.hpp"
#include "shell/plugins/store.hpp"

#include <nlohmann/json.hpp>

// The login session across restarts: the session store "auth.json" keeps the
// user's id and a random secret whose hash the account keeps. A restore needs
// both, so editing the file cannot log anyone in; a logout or a password change
// makes the kept secret useless.
namespace veldana::auth {

inline constexpr std::string_view session_store_name = "auth.json";
inline constexpr std::string_view session_user_key = "user_id";
inline constexpr std::string_view session_secret_key = "session_secret";

// userId must be the session user's id (Unauthorized with no session, Forbidden otherwise).
Result<nlohmann::ordered_json> persist_session_user_id(AuthService& auth, shell::plugins::store::StoreCollection& stores,
                                                       std::string_view user_id);
Result<nlohmann::ordered_json> clear_persisted_session(shell::plugins::store::StoreCollection& stores);
// The restored user's JSON, or null when nobody can be restored.
Result<nlohmann::ordered_json> restore_persisted_session(AuthService& auth,
                                                         shell::plugins::store::StoreCollection& stores);

} // namespace veldana::auth
