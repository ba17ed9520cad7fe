/*
 * Keeps the one signed-in user in memory and manages the accounts in the users collection. login()
 * and restore_session() fill the session after checking a password or a kept secret, logout()
 * empties it, and the remaining commands read it to decide who is asking. The session sits behind
 * a read-write lock and is handed out as a copy. Account documents are read tolerantly through the
 * small field helpers, so a missing or mistyped optional field gets a default instead of an error.
 */
#include "auth/service.hpp"

#include "auth/guard.hpp"
#include "auth/password.hpp"
#include "db/store/error.hpp"
#include "logging/log.hpp"
#include "text/lower_case.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

namespace veldana::auth {

namespace {

// The SHA-256 of the persisted-session secret is kept in the account beside its
// password hash; the secret itself only in the session store file.
constexpr std::string_view session_secret_field = "session_secret_sha256";

std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    // The high half of each byte comes first, so 0x3f becomes "3f".
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex(digest, sizeof digest);
}

// Null both for a missing field and for one of another type. The pointer leads into doc and must
// not outlive it.
const std::string* text_field(const bson::Document& doc, std::string_view key) {
    const bson::Value* v = doc.get(key);
    return v ? v->get_if<std::string>() : nullptr;
}

// None for a missing or mistyped field lets each caller choose the default: is_admin falls back to
// false, is_active to true.
std::optional<bool> bool_field(const bson::Document& doc, std::string_view key) {
    const bson::Value* v = doc.get(key);
    if (!v) return std::nullopt;
    if (const bool* b = v->get_if<bool>()) return *b;
    return std::nullopt;
}

// Comparing an empty optional with false gives false, so an account is inactive only when the
// field is present and false.
bool is_inactive(const bson::Document& doc) { return bool_field(doc, "is_active") == false; }

// The session user from an account document, with the fallbacks login and
// restore share: username "" when not a text, display name the username.
SessionUser session_user_from(const bson::ObjectId& id, const bson::Document& doc) {
    SessionUser user;
    user.user_id = id;
    if (const auto* u = text_field(doc, "username")) user.username = *u;
    const auto* d = text_field(doc, "display_name");
    user.display_name = d ? *d : user.username;
    user.is_admin = bool_field(doc, "is_admin").value_or(false);
    return user;
}

// "field is not present" / "field does not have the expected type", as the id readers word it.
std::optional<std::string> object_id_problem(const bson::Document& doc, const bson::ObjectId*& out) {
    // When no problem is returned, out points into doc, so doc must stay alive while the id is
    // used.
    const bson::Value* v = doc.get("_id");
    if (!v) return std::string("field is not present");
    out = v->get_if<bson::ObjectId>();
    if (!out) return std::string("field does not have the expected type");
    return std::nullopt;
}

constexpr std::size_t kMaxUsernameBytes = 64;

// A name that cannot be told apart from another one when shown, or is no name.
std::optional<std::string> username_problem(std::string_view name) {
    if (name.empty()) return "username must not be empty";
    // Counts bytes, not characters: 33 two-byte letters make 66 bytes and are refused.
    if (name.size() > kMaxUsernameBytes) return "username is longer than 64 bytes";
    for (unsigned char c : name) {
        // Bytes from 0x80 up pass, so letters outside ASCII are allowed in UTF-8.
        if (c < 0x20 || c == 0x7f) return "username must not contain control characters";
    }
    if (name.front() == ' ' || name.back() == ' ') return "username must not begin or end with a blank";
    return std::nullopt;
}

UserInfo user_info(const bson::ObjectId& id, const std::string& username, const std::string& display_name,
                   bool is_admin, bool is_active) {
    return UserInfo{id.to_hex(), username, display_name, is_admin, is_active};
}

} // namespace

nlohmann::ordered_json SessionUser::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["user_id"] = user_id.to_hex();
    j["username"] = username;
    j["display_name"] = display_name;
    j["is_admin"] = is_admin;
    return j;
}

nlohmann::ordered_json session_to_json(const std::optional<SessionUser>& user) {
    return user ? user->to_json() : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json UserInfo::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = id;
    j["username"] = username;
    j["display_name"] = display_name;
    j["is_admin"] = is_admin;
    j["is_active"] = is_active;
    return j;
}

// The session and the throttle are held by shared pointers, so a copy of the service works on the
// same login state and the same failure counts.
AuthService::AuthService(db::Database db, LoginThrottle::Sleeper login_sleeper)
    : session_(std::make_shared<SessionCell>()), throttle_(std::make_shared<LoginThrottle>(std::move(login_sleeper))),
      db_(std::move(db)) {}

// The copy is made under the lock; a login or logout afterwards does not change what the caller
// holds, so a long operation keeps the user it began with.
std::optional<SessionUser> AuthService::current_session() const {
    rt::ReadLock lock(session_->mu);
    return session_->user;
}

void AuthService::set_session(std::optional<SessionUser> user) {
    rt::WriteLock lock(session_->mu);
    session_->user = std::move(user);
}

Status AuthService::init() const {
    db::IndexModel index{bson::Document{{"username", std::int32_t{1}}}, {}};
    // create_user depends on this index: its own lookup cannot exclude a second insert of the same
    // name at the same moment.
    index.options.unique = true;
    VELDANA_TRY(users().create_index(index));
    log::info(log_target, "auth: users collection ready with unique username index");
    return {};
}

Result<bson::ObjectId> AuthService::ensure_default_user(const DefaultAccount& account) const {
    VELDANA_TRY_ASSIGN(auto existing, users().find_one(bson::Document{{"username", account.username}}));
    // An existing account is returned untouched, so a changed password or display name in the
    // environment has no effect on it, and the password may then be missing altogether.
    if (existing) {
        const bson::ObjectId* id = nullptr;
        if (auto problem = object_id_problem(*existing, id)) {
            return AppError::unknown("default user missing _id: " + *problem);
        }
        log::info(log_target, "auth: default user already exists");
        return *id;
    }
    if (!account.password) {
        return AppError::config("DEFAULT_USER_PASSWORD not set; the default account cannot be created");
    }
    // The checks of every other new password: bcrypt would cut a longer one short unseen.
    if (auto problem = password::new_password_problem(*account.password)) {
        return AppError::config("DEFAULT_USER_PASSWORD: " + *problem);
    }
    auto hashed = password::hash(*account.password);
    if (!hashed) return AppError::unknown("bcrypt hash failed: " + hashed.error().text);

    bson::Document doc{
        {"username", account.username},        {"password_hash", *hashed}, {"display_name", account.display_name},
        {"created_at", bson::DateTime::now()}, {"is_active", true},        {"is_admin", true}};
    VELDANA_TRY_ASSIGN(auto inserted, users().insert_one(std::move(doc)));
    const auto* id = inserted.inserted_id.get_if<bson::ObjectId>();
    // The id goes on to the migrations, so an insert that yields no ObjectId counts as a failure
    // although the account may now exist.
    if (!id) return AppError::unknown("default user insert returned non-ObjectId");
    log::info(log_target, "auth: default user created", {{"id", id->to_hex()}});
    return *id;
}

Result<SessionUser> AuthService::login(std::string_view username, std::string_view pass) {
    // Refused alike for every name, before any lookup: it tells nothing of accounts.
    if (auto problem = password::presented_password_problem("password", pass)) return AppError::validation(*problem);
    // create_user stores names in this lower-case form, so "Anna" and "anna" reach the same
    // account and also share one throttle entry.
    const std::string name = text::lower_case_full(username);
    // Known and unknown names alike wait their turn and their delay.
    auto attempt = throttle_->begin(name);
    // attempt lives until the function returns, so the name's turn covers the lookup and the
    // bcrypt work. A return on a database error or an inactive account records no outcome and
    // leaves the failure count as it was.
    VELDANA_TRY_ASSIGN(auto found, users().find_one(bson::Document{{"username", name}}));
    if (found && is_inactive(*found)) return AppError::forbidden();
    const auto* stored = found ? text_field(*found, "password_hash") : nullptr;
    // Without an account or a hash the same bcrypt work is done, against a
    // hash no password matches, so the answer time tells nothing.
    auto verdict = password::verify(pass, stored ? std::string_view(*stored) : password::no_account_hash);
    // A stored hash that bcrypt cannot read is reported as an error of its own and does not count
    // as a wrong password.
    if (!verdict) return AppError::unknown("bcrypt verify failed: " + verdict.error().text);
    // The test of stored also guards the code below: past this point found is known to hold a
    // document, which the id and the session user are read from.
    if (!stored || !*verdict) {
        attempt.failed();
        return AppError::unauthorized();
    }
    attempt.succeeded();
    const bson::ObjectId* id = nullptr;
    if (auto problem = object_id_problem(*found, id)) return AppError::unknown("user missing _id: " + *problem);

    SessionUser user = session_user_from(*id, *found);
    // The session changes only after every check has passed, so a failed login leaves an earlier
    // user signed in.
    set_session(user);
    log::info(log_target, "auth: login", {{"user", user.username}});
    return user;
}

void AuthService::logout() {
    std::optional<SessionUser> previous;
    {
        rt::WriteLock lock(session_->mu);
        // Taking the user out in one step under the lock means that, of two logouts at once, just
        // one sees the user and revokes the secret. The database call comes after the lock is
        // released, so readers of the session do not wait for it.
        previous.swap(session_->user);
    }
    if (!previous) return;
    log::info(log_target, "auth: logout", {{"user", previous->username}});
    // A logout also ends the persisted session of the account.
    if (auto revoked = revoke_session_secret(previous->user_id); !revoked) {
        // The session in memory is already gone, so a failure here is logged and the logout still
        // stands; the kept hash then remains in the account.
        log::warn(log_target, "auth: could not revoke the persisted session", {{"error", revoked.error().display()}});
    }
}

Result<SessionUser> AuthService::restore_session(const bson::ObjectId& id, std::string_view secret) {
    // The account is read afresh, so a new display name or a changed admin right takes effect with
    // the restore.
    VELDANA_TRY_ASSIGN(auto found, users().find_one(bson::Document{{"_id", id}}));
    if (!found) return AppError::unauthorized();
    if (is_inactive(*found)) return AppError::forbidden();
    const auto* kept = text_field(*found, session_secret_field);
    const std::string presented = sha256_hex(secret);
    // Without a kept hash, after a logout for example, no secret is accepted. The sizes are
    // compared before the bytes because CRYPTO_memcmp reads the same length from both; presented
    // is always 64 characters, the hex form of 32 bytes.
    if (!kept || secret.empty() || kept->size() != presented.size() ||
        CRYPTO_memcmp(kept->data(), presented.data(), presented.size()) != 0) {
        // The same error as for a missing account; restore_persisted_session takes it as the sign
        // to forget the stored session.
        return AppError::unauthorized();
    }
    SessionUser user = session_user_from(id, *found);
    set_session(user);
    log::info(log_target, "auth: session restored", {{"user", user.username}});
    return user;
}

// The 32 random bytes become a text of 64 hex characters, which goes to the caller, while the
// account gets only the hash of that text. restore_session hashes the same text, so the encoding
// must stay the same in both places. There is one field per account, so a new secret replaces the
// one before.
Result<std::string> AuthService::issue_session_secret(const bson::ObjectId& id) const {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return AppError::unknown("random source failed");
    std::string secret = hex(raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    VELDANA_TRY(users().update_one(
        bson::Document{{"_id", id}},
        bson::Document{{"$set", bson::Document{{std::string(session_secret_field), sha256_hex(secret)}}}}));
    return secret;
}

Status AuthService::revoke_session_secret(const bson::ObjectId& id) const {
    // With the field gone, restore_session finds no kept hash and refuses whatever secret is
    // presented.
    VELDANA_TRY(
        users().update_one(bson::Document{{"_id", id}},
                           bson::Document{{"$unset", bson::Document{{std::string(session_secret_field), ""}}}}));
    return {};
}

Result<UserInfo> AuthService::create_user(const CreateUserRequest& req) const {
    // Comes before the request is looked at, so callers without the right learn nothing about
    // names in use.
    VELDANA_TRY(require_admin(*this));
    // Lower-cased before the checks, so the length limit and the lookup apply to the name as it
    // will be stored.
    const std::string name = text::lower_case_full(req.username);
    if (auto problem = username_problem(name)) return AppError::validation(*problem);
    if (auto problem = password::new_password_problem(req.password)) return AppError::validation(*problem);
    // Spares the bcrypt work for a name that is already taken; the final decision lies with the
    // unique index at the insert.
    VELDANA_TRY_ASSIGN(auto existing, users().find_one(bson::Document{{"username", name}}));
    if (existing) return AppError::validation("username already exists");
    auto hashed = password::hash(req.password);
    if (!hashed) return AppError::unknown("bcrypt hash failed: " + hashed.error().text);
    // Without a display name the lower-cased user name is shown, not the spelling in the request.
    const std::string display = req.display_name.value_or(name);
    const bool is_admin = req.is_admin.value_or(false);
    bson::Document doc{{"username", name},        {"password_hash", *hashed},
                       {"display_name", display}, {"created_at", bson::DateTime::now()},
                       {"is_active", true},       {"is_admin", is_admin}};
    auto inserted = users().insert_one(std::move(doc));
    // Another call with the same name got in between the check and the insert: the unique index
    // refuses this one, which is the same refusal as the check's, not a database failure.
    if (!inserted && db::is_duplicate_key(inserted.error())) return AppError::validation("username already exists");
    if (!inserted) return std::move(inserted).error();
    const auto* id = inserted->inserted_id.get_if<bson::ObjectId>();
    if (!id) return AppError::unknown("inserted user missing _id");
    return user_info(*id, name, display, is_admin, true);
}

Result<std::vector<UserInfo>> AuthService::list_users() const {
    VELDANA_TRY(require_admin(*this));
    VELDANA_TRY_ASSIGN(auto cursor, users().find(bson::Document{}));
    std::vector<UserInfo> out;
    for (;;) {
        // An error in the middle of the cursor ends the call with that error; the users read so
        // far are not returned.
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        const bson::Value* idv = doc->get("_id");
        const auto* id = idv ? idv->get_if<bson::ObjectId>() : nullptr;
        // An account without an ObjectId is left out, so one odd document does not hide the
        // others; login reports such a document as an error.
        if (!id) continue;
        const auto* u = text_field(*doc, "username");
        const auto* d = text_field(*doc, "display_name");
        // A missing display name stays empty here, whereas the session user falls back to the user
        // name. A missing is_active counts as active, in agreement with is_inactive.
        out.push_back(user_info(*id, u ? *u : "", d ? *d : "", bool_field(*doc, "is_admin").value_or(false),
                                bool_field(*doc, "is_active").value_or(true)));
    }
    return out;
}

// Works on the session's own account and asks for the old password again, since a session alone
// does not prove who is at the keyboard. The session in memory stays signed in afterwards. The new
// hash and the removal of the kept secret go into one update of one document, so neither takes
// effect without the other.
Status AuthService::change_password(std::string_view old_password, std::string_view new_password) const {
    auto session = current_session();
    if (!session) return AppError::unauthorized();
    if (auto problem = password::presented_password_problem("oldPassword", old_password)) {
        return AppError::validation(*problem);
    }
    // Both passwords are checked for form before the database is asked, so a new password that is
    // too short is reported even when the old one is wrong.
    if (auto problem = password::new_password_problem(new_password)) return AppError::validation(*problem);
    VELDANA_TRY_ASSIGN(auto found, users().find_one(bson::Document{{"_id", session->user_id}}));
    // The account can have been deleted since the login; the session then no longer counts.
    if (!found) return AppError::unauthorized();
    const auto* stored = text_field(*found, "password_hash");
    if (!stored) return AppError::unauthorized();
    auto verdict = password::verify(old_password, *stored);
    if (!verdict) return AppError::unknown("bcrypt: " + verdict.error().text);
    if (!*verdict) return AppError::unauthorized();
    auto hashed = password::hash(new_password);
    if (!hashed) return AppError::unknown("bcrypt: " + hashed.error().text);
    // A new password also ends every persisted session of the account.
    VELDANA_TRY(
        users().update_one(bson::Document{{"_id", session->user_id}},
                           bson::Document{{"$set", bson::Document{{"password_hash", *hashed}}},
                                          {"$unset", bson::Document{{std::string(session_secret_field), ""}}}}));
    return {};
}

} // namespace veldana::auth
