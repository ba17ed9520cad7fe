#pragma once

#include "auth/service.hpp"

#include <nlohmann/json.hpp>

// The login session across restarts: the session store "auth.json" keeps the
// user's id and a random secret whose hash the account keeps. A restore needs
// both, so editing the file cannot log anyone in; a logout or a password change
// makes the kept secret useless.
namespace veldana::auth {

inline constexpr std::string_view session_store_name = "auth.json";
inline constexpr std::string_view session_user_key = "user_id";
inline constexpr std::string_view session_secret_key = "session_secret";

// What the remembered session needs of the file that keeps it: JSON values by
// key, saved as a whole. The window shell's key-value store provides it.
class SessionFile {
public:
    virtual ~SessionFile() = default;
    virtual std::optional<nlohmann::ordered_json> get(std::string_view key) const = 0;
    virtual void set(std::string_view key, nlohmann::ordered_json value) = 0;
    // Whether the key was there.
    virtual bool erase(std::string_view key) = 0;
    virtual Status save() = 0;
};

// Opens session files by name; every caller of one name shares one file.
class SessionFiles {
public:
    virtual ~SessionFiles() = default;
    virtual Result<std::shared_ptr<SessionFile>> open_session_file(std::string_view name) = 0;
};

// userId must be the session user's id (Unauthorized with no session, Forbidden otherwise).
Result<nlohmann::ordered_json> persist_session_user_id(AuthService& auth, SessionFiles& stores,
                                                       std::string_view user_id);
Result<nlohmann::ordered_json> clear_persisted_session(SessionFiles& stores);
// The restored user's JSON, or null when nobody can be restored.
Result<nlohmann::ordered_json> restore_persisted_session(AuthService& auth, SessionFiles& stores);

} // namespace veldana::auth
