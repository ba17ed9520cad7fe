#pragma once

#include "auth/login_throttle.hpp"
#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one login session of the process and the accounts in "users".
namespace veldana::auth {

struct SessionUser {
    bson::ObjectId user_id;
    std::string username;
    std::string display_name;
    bool is_admin = false;

    // {user_id, username, display_name, is_admin}, user_id as 24 lower-case hex digits.
    nlohmann::ordered_json to_json() const;
    bool operator==(const SessionUser&) const = default;
};

// The user, or JSON null.
nlohmann::ordered_json session_to_json(const std::optional<SessionUser>& user);

// The built-in administrator account. No password is built in: it comes only
// from the installation's settings.
struct DefaultAccount {
    std::string username = "kestrane";
    std::string display_name = "Kestrane";
    std::optional<std::string> password;
};

struct CreateUserRequest {
    std::string username;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<bool> is_admin;
};

struct UserInfo {
    std::string id;
    std::string username;
    std::string display_name;
    bool is_admin = false;
    bool is_active = true;

    nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view log_target = "veldana_lib::auth::service";

class AuthService {
public:
    // `login_sleeper` waits out the delay after repeated failures (tests pass their own).
    explicit AuthService(db::Database db, LoginThrottle::Sleeper login_sleeper = {});

    // A copy of the session; a command that passed its guard keeps acting as
    // that user even if the session changes meanwhile.
    std::optional<SessionUser> current_session() const;

    // The unique index on users.username.
    Status init() const;
    // The default account's id, creating the account when no account has its name.
    Result<bson::ObjectId> ensure_default_user(const DefaultAccount& account) const;

    Result<SessionUser> login(std::string_view username, std::string_view password);
    void logout();

    // A restore must present the secret that `issue_session_secret` handed out
    // for this account; the persisted user id alone is not enough.
    Result<SessionUser> restore_session(const bson::ObjectId& id, std::string_view secret);
    // A fresh random secret for the session user's persisted session; its
    // SHA-256 replaces the one kept in the account, so older secrets stop working.
    Result<std::string> issue_session_secret(const bson::ObjectId& id) const;
    // Makes every persisted session of the account unusable.
    Status revoke_session_secret(const bson::ObjectId& id) const;

    Result<UserInfo> create_user(const CreateUserRequest& req) const;
    Result<std::vector<UserInfo>> list_users() const;
    Status change_password(std::string_view old_password, std::string_view new_password) const;

    const db::Database& db() const { return db_; }

private:
    struct SessionCell {
        mutable rt::SharedMutex mu;
        std::optional<SessionUser> user VELDANA_GUARDED_BY(mu);
    };

    void set_session(std::optional<SessionUser> user);
    db::Collection users() const { return db_.collection("users"); }

    std::shared_ptr<SessionCell> session_;
    std::shared_ptr<LoginThrottle> throttle_;
    db::Database db_;
};

} // namespace veldana::auth
