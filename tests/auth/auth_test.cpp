/*
 * Exercises login, the session, the access guards and account administration against the fixture's
 * database, and at the end the reader that turns JSON into a create-user request. The service has
 * one current session, which a successful login replaces and logout clears, so the order of logins
 * in a test decides for whom the later calls act. The larger tests are tables in which a null kind
 * or cause means success. Documents inserted straight into a collection supply odd stored shapes,
 * such as an account without a hash.
 */
#include "auth/guard.hpp"
#include "auth/password.hpp"
#include "commands/auth.hpp"
#include "fixture.hpp"

#include <regex>

namespace veldana {
namespace {

using test::AuthFixture;

// Hashing the same text twice must give different strings, yet verify still accepts the password,
// because the salt is part of the stored string. A stored value that is no hash at all gives a
// Failure, not false.
TEST(Password, BcryptTwoBCostTenWithFreshSalt) {
    auto a = std::get<std::string>(auth::password::hash("secret"));
    auto b = std::get<std::string>(auth::password::hash("secret"));
    // Seven characters of version and cost plus 53 of salt and digest make up the 60 of a bcrypt
    // string.
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\$2b\$10\$[./A-Za-z0-9]{53})"))) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(std::get<bool>(auth::password::verify("secret", a)), true);
    EXPECT_EQ(std::get<bool>(auth::password::verify("Secret", a)), false);
    EXPECT_TRUE(std::holds_alternative<auth::password::Failure>(auth::password::verify("x", "plain-text")));
}

struct LoginRow {
    const char* typed_name;
    const char* typed_password;
    const char* kind; // nullptr: success
};

// Only the first row of the table logs in, so the session examined after the loop must still be
// the admin's.
TEST_F(AuthFixture, LoginCases) {
    add_user("admin", "pw", {{"display_name", "Studio Admin"}, {"is_admin", true}});
    add_user("off", "pw", {{"is_active", false}});
    add_user("plain", "pw");
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "broken"}, {"password_hash", "not-bcrypt"}}).ok());
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "nohash"}}).ok());

    // "Admin" matches because case is ignored, while " admin" fails because spaces are not
    // trimmed. "off" with a wrong password gives forbidden, so the inactive flag counts before the
    // password does. A missing hash looks like a wrong login; an unusable one is an error of its
    // own kind.
    const LoginRow rows[] = {
        {"Admin", "pw", nullptr},          {" admin", "pw", "unauthorized"}, {"admin", "PW", "unauthorized"},
        {"ghost", "pw", "unauthorized"},   {"off", "wrong", "forbidden"},    {"broken", "pw", "unknown"},
        {"nohash", "pw", "unauthorized"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed_name);
        auto r = auth_->login(row.typed_name, row.typed_password);
        if (!row.kind) {
            ASSERT_TRUE(r.ok()) << r.error().debug();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), row.kind);
        }
    }
    auto broken = auth_->login("broken", "pw");
    // A search with rfind from position 0 can match only at the start, so this tests the prefix
    // and leaves the detail after it open.
    EXPECT_EQ(broken.error().display().rfind("Unknown error: bcrypt verify failed: ", 0), 0u);

    // Failed logins left the first session in place.
    auto session = auth_->current_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->username, "admin");
    EXPECT_EQ(session->display_name, "Studio Admin");
    EXPECT_TRUE(session->is_admin);

    // This account has no display name, so the session falls back on the stored "plain", not on
    // the "PLAIN" that was typed.
    auto plain = auth_->login("PLAIN", "pw");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->display_name, "plain");
    EXPECT_FALSE(plain->is_admin);
    EXPECT_EQ(plain->to_json().dump(), auth::session_to_json(auth_->current_session()).dump());
    EXPECT_EQ(plain->to_json().begin().key(), "user_id");

    auth_->logout();
    EXPECT_FALSE(auth_->current_session());
    auth_->logout(); // nothing to end
    EXPECT_EQ(auth::session_to_json(auth_->current_session()).dump(), "null");
}

// One table for the three guards: session state × command kind.
TEST_F(AuthFixture, GuardTable) {
    // Each user owns one event and only alice is an admin, so the rows can tell ownership from
    // admin rights.
    const auto alice = add_user("alice", "pw", {{"is_admin", true}});
    const auto bob = add_user("bob", "pw");
    auto own = db_->collection("events").insert_one(bson::Document{{"user_id", alice}, {"name", "A"}});
    auto other = db_->collection("events").insert_one(bson::Document{{"user_id", bob}, {"name", "B"}});
    const std::string own_id = own->inserted_id.as_object_id().to_hex();
    const std::string other_id = other->inserted_id.as_object_id().to_hex();
    // A well-formed id that belongs to no event. Its error has the same form as the one for
    // another user's event, so a caller cannot tell the two apart.
    const std::string missing_id = bson::ObjectId::generate().to_hex();

    enum class Who { Nobody, Admin, User, Inactive };
    enum class Guard { Auth, Admin, Event };
    struct Row {
        Who who;
        Guard guard;
        std::string event_id;
        const char* kind; // nullptr: passes
        std::string message;
    };
    // "abc" gives unauthorized without a session and a validation error with one, so the session
    // is checked before the id is parsed. Being an admin does not open bob's event to alice.
    const Row rows[] = {
        {Who::Nobody, Guard::Auth, "", "unauthorized", "Unauthorized"},
        {Who::Nobody, Guard::Admin, "", "unauthorized", "Unauthorized"},
        {Who::Nobody, Guard::Event, "abc", "unauthorized", "Unauthorized"},
        {Who::User, Guard::Auth, "", nullptr, ""},
        {Who::User, Guard::Admin, "", "forbidden", "Forbidden"},
        {Who::Admin, Guard::Admin, "", nullptr, ""},
        {Who::Admin, Guard::Event, "abc", "validation", "Validation error: invalid event id: abc"},
        {Who::Admin, Guard::Event, own_id, nullptr, ""},
        {Who::Admin, Guard::Event, other_id, "not_found", "Not found: event " + other_id},
        {Who::Admin, Guard::Event, missing_id, "not_found", "Not found: event " + missing_id},
        {Who::User, Guard::Event, own_id, "not_found", "Not found: event " + own_id},
        {Who::User, Guard::Event, other_id, nullptr, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.who)) + "/" + std::to_string(static_cast<int>(row.guard)) +
                     "/" + row.event_id);
        // Ends the session of the row before, so that no row's result depends on its place in the
        // table.
        auth_->logout();
        if (row.who == Who::Admin) {
            ASSERT_TRUE(auth_->login("alice", "pw").ok());
        }
        if (row.who == Who::User) {
            ASSERT_TRUE(auth_->login("bob", "pw").ok());
        }
        std::optional<AppError> err;
        switch (row.guard) {
        case Guard::Auth:
            if (auto r = auth::require_auth(*auth_); !r) err = r.error();
            break;
        case Guard::Admin:
            if (auto r = auth::require_admin(*auth_); !r) err = r.error();
            break;
        case Guard::Event:
            // On success the second part of the result is the parsed event id, which must turn
            // back into the text that was passed.
            if (auto r = auth::require_event_access(*auth_, *db_, row.event_id); !r) err = r.error();
            else EXPECT_EQ(r->second.to_hex(), row.event_id);
            break;
        }
        if (!row.kind) {
            EXPECT_FALSE(err) << err->debug();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->kind(), row.kind);
            EXPECT_EQ(err->display(), row.message);
        }
    }
}

// ensure_default_user may be called again once the account exists: it returns the same id and
// leaves the password alone. The password is changed in between because a rewrite would bring
// "first" back, which the last two logins would show.
TEST_F(AuthFixture, DefaultAccountCreatedOnceAndNeverRewritten) {
    ASSERT_TRUE(auth_->init().ok());
    auth::DefaultAccount account;
    EXPECT_EQ(auth_->ensure_default_user(account).error().kind(), "config"); // no password setting, no account

    account.password = "first";
    auto id = auth_->ensure_default_user(account);
    ASSERT_TRUE(id.ok()) << id.error().debug();
    auto login = auth_->login("kestrane", "first");
    ASSERT_TRUE(login.ok());
    EXPECT_TRUE(login->is_admin);
    EXPECT_EQ(login->display_name, "Kestrane");
    ASSERT_TRUE(auth_->change_password("first", "changed").ok());

    account.password = "first";
    auto again = auth_->ensure_default_user(account);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
    EXPECT_FALSE(auth_->login("kestrane", "first").ok());
    EXPECT_TRUE(auth_->login("kestrane", "changed").ok());

    // The unique index refuses a second account of the same name.
    auto dup = db_->collection("users").insert_one(bson::Document{{"username", "kestrane"}});
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().debug().find("11000"), std::string::npos);
}

TEST_F(AuthFixture, UserAdministration) {
    add_user("root", "pw", {{"is_admin", true}});
    add_user("staff", "pw");
    // The _id here is text and not an ObjectId; the listing below leaves this account out instead
    // of failing.
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"_id", "text-id"}, {"username", "skipped"}}).ok());
    // An account with nothing but a name, which the listing shows as active and with an empty
    // display name.
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "bare"}}).ok());

    auth::CreateUserRequest req{"Alice", "pw", std::nullopt, std::nullopt};
    EXPECT_EQ(auth_->create_user(req).error().kind(), "unauthorized");
    ASSERT_TRUE(auth_->login("staff", "pw").ok());
    EXPECT_EQ(auth_->create_user(req).error().kind(), "forbidden");
    EXPECT_EQ(auth_->list_users().error().kind(), "forbidden");

    ASSERT_TRUE(auth_->login("root", "pw").ok());
    // The missing display name is filled from the lower-cased username, so "Alice" gives "alice"
    // for both, and a missing admin flag means false.
    auto alice = auth_->create_user(req);
    ASSERT_TRUE(alice.ok()) << alice.error().debug();
    EXPECT_EQ(alice->username, "alice");
    EXPECT_EQ(alice->display_name, "alice");
    EXPECT_FALSE(alice->is_admin);
    EXPECT_TRUE(alice->is_active);
    EXPECT_EQ(alice->to_json().dump().substr(0, 6), "{\"id\":");

    // "ALICE" collides with the stored "alice", since the name is lower-cased before it is
    // compared.
    auto dup = auth_->create_user({"ALICE", "x", std::nullopt, std::nullopt});
    EXPECT_EQ(dup.error().display(), "Validation error: username already exists");
    // Only an absent display name is replaced: the empty one stays empty. The username keeps its
    // outer spaces and loses only its capital.
    auto blanks = auth_->create_user({" Bo ", "x", std::string(""), true});
    ASSERT_TRUE(blanks.ok());
    EXPECT_EQ(blanks->username, " bo ");
    EXPECT_EQ(blanks->display_name, "");
    EXPECT_TRUE(blanks->is_admin);

    auto list = auth_->list_users();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const auto& u : *list) names.push_back(u.username);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "staff", "bare", "alice", " bo "}));
    EXPECT_EQ((*list)[2].display_name, ""); // no fallback here, unlike login
    EXPECT_TRUE((*list)[2].is_active);

    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    EXPECT_EQ(auth_->change_password("wrong", "new").error().kind(), "unauthorized");
    const auto before = db_->collection("users").find_one(bson::Document{{"username", "alice"}});
    // Changing to the same password is allowed and hashes it again with a new salt, so the stored
    // text must differ.
    ASSERT_TRUE(auth_->change_password("pw", "pw").ok());
    const auto after = db_->collection("users").find_one(bson::Document{{"username", "alice"}});
    EXPECT_NE((*before)->get("password_hash")->as_string(), (*after)->get("password_hash")->as_string());
    // The session outlives the deleted account, so the call after this has to notice that the
    // stored user is gone.
    ASSERT_TRUE(db_->collection("users").delete_one(bson::Document{{"username", "alice"}}).ok());
    EXPECT_EQ(auth_->change_password("pw", "x").error().kind(), "unauthorized");
}

} // namespace
} // namespace veldana

namespace veldana {
namespace {

// The reader takes an object, or an array of exactly four values in the order username, password,
// display name, admin flag. Null counts as absent for the last two, and unknown keys are ignored.
// Error texts are compared whole, so any change of wording in the reader shows up here.
TEST(CreateUserRequestReader, FormsAndRefusals) {
    using nlohmann::ordered_json;
    struct Row {
        const char* json;
        const char* cause; // nullptr: accepted
    };
    const Row rows[] = {
        {R"({"username":"a","password":"p"})", nullptr},
        {R"({"username":"a","password":"p","display_name":null,"is_admin":null,"extra":1})", nullptr},
        {R"(["a","p",null,true])", nullptr},
        {R"(["a","p"])", "invalid length 2, expected struct CreateUserRequest with 4 elements"},
        {R"({"password":"p"})", "missing field `username`"},
        {R"({"username":"a"})", "missing field `password`"},
        {R"({"username":5,"password":"p"})", "invalid type: integer `5`, expected a string"},
        {R"({"username":"a","password":"p","is_admin":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"("alice")", "invalid type: string \"alice\", expected struct CreateUserRequest"},
        {R"(null)", "invalid type: null, expected struct CreateUserRequest"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto got = commands::read_create_user_request(shell::Json::parse(row.json));
        if (!row.cause) {
            EXPECT_TRUE(std::holds_alternative<auth::CreateUserRequest>(got));
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), row.cause);
        }
    }
}

} // namespace
} // namespace veldana
