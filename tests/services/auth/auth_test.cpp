#include "auth/guard.hpp"
#include "auth/password.hpp"
#include "commands/auth.hpp"
#include "fixture.hpp"
#include "shell/json_reader.hpp"
#include "support/events_fixture.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELDANA_TEST_ASAN_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VELDANA_TEST_ASAN_HEAP)
#define VELDANA_TEST_ASAN_HEAP 1
#endif
#ifdef VELDANA_TEST_ASAN_HEAP
#include <sanitizer/allocator_interface.h>
#endif

namespace veldana {
namespace {

using test::AuthFixture;

TEST(Password, BcryptTwoBCostTenWithFreshSalt) {
    auto a = auth::password::hash("secret").value();
    auto b = auth::password::hash("secret").value();
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\$2b\$10\$[./A-Za-z0-9]{53})"))) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(auth::password::verify("secret", a).value(), true);
    EXPECT_EQ(auth::password::verify("Secret", a).value(), false);
    EXPECT_FALSE(auth::password::verify("x", "plain-text").ok());
}

struct LoginRow {
    const char* typed_name;
    const char* typed_password;
    const char* kind; // nullptr: success
};

TEST_F(AuthFixture, LoginCases) {
    add_user("admin", "pw", {{"display_name", "Studio Admin"}, {"is_admin", true}});
    add_user("off", "pw", {{"is_active", false}});
    add_user("plain", "pw");
    ASSERT_TRUE(db_->collection("users")
                    .insert_one(bson::Document{{"username", "broken"}, {"password_hash", "not-bcrypt"}})
                    .ok());
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "nohash"}}).ok());

    const LoginRow rows[] = {
        {"Admin", "pw", nullptr},         {" admin", "pw", "unauthorized"}, {"admin", "PW", "unauthorized"},
        {"ghost", "pw", "unauthorized"},  {"off", "wrong", "forbidden"},    {"broken", "pw", "unknown"},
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
    EXPECT_EQ(broken.error().display().rfind("Unknown error: bcrypt verify failed: ", 0), 0u);

    // Failed logins left the first session in place.
    auto session = auth_->current_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->username, "admin");
    EXPECT_EQ(session->display_name, "Studio Admin");
    EXPECT_TRUE(session->is_admin);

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
    const auto alice = add_user("alice", "pw", {{"is_admin", true}});
    const auto bob = add_user("bob", "pw");
    auto own = db_->collection("events").insert_one(bson::Document{{"user_id", alice}, {"name", "A"}});
    auto other = db_->collection("events").insert_one(bson::Document{{"user_id", bob}, {"name", "B"}});
    const std::string own_id = own->inserted_id.as_object_id().to_hex();
    const std::string other_id = other->inserted_id.as_object_id().to_hex();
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
            if (auto r = auth::require_event_access(*auth_, *db_, row.event_id); !r)
                err = r.error();
            else
                EXPECT_EQ(r->second.to_hex(), row.event_id);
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

TEST_F(AuthFixture, DefaultAccountCreatedOnceAndNeverRewritten) {
    ASSERT_TRUE(auth_->init().ok());
    auth::DefaultAccount account;
    EXPECT_EQ(auth_->ensure_default_user(account).error().kind(), "config"); // no password setting, no account

    // The default password passes the checks of any new password, or no account is made.
    const std::pair<std::string, const char*> refused[] = {
        {std::string(73, 'p'), "Configuration error: DEFAULT_USER_PASSWORD: password is longer than 72 bytes; bcrypt "
                               "would ignore the rest"},
        {"short", "Configuration error: DEFAULT_USER_PASSWORD: password must have at least 8 characters"},
    };
    for (const auto& [password, message] : refused) {
        account.password = password;
        EXPECT_EQ(auth_->ensure_default_user(account).error().display(), message);
    }
    EXPECT_EQ(*db_->collection("users").count_documents(bson::Document{}), 0);

    account.password = "first-pass";
    auto id = auth_->ensure_default_user(account);
    ASSERT_TRUE(id.ok()) << id.error().debug();
    auto login = auth_->login("kestrane", "first-pass");
    ASSERT_TRUE(login.ok());
    EXPECT_TRUE(login->is_admin);
    EXPECT_EQ(login->display_name, "Kestrane");
    ASSERT_TRUE(auth_->change_password("first-pass", "changed-1").ok());

    account.password = "first-pass";
    auto again = auth_->ensure_default_user(account);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *id);
    EXPECT_FALSE(auth_->login("kestrane", "first-pass").ok());
    EXPECT_TRUE(auth_->login("kestrane", "changed-1").ok());

    // The unique index refuses a second account of the same name.
    auto dup = db_->collection("users").insert_one(bson::Document{{"username", "kestrane"}});
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().debug().find("11000"), std::string::npos);
}

// Two calls with one name at once: the second's check ran before the first's insert landed. The
// unique index refuses the second, and its caller hears the check's answer, not a database failure.
TEST_F(AuthFixture, AccountsOfOneNameCreatedAtOnceGetTheSameRefusal) {
    auto conn = db::DatabaseConnection::connect("embedded::memory:", "auth_race", scratch());
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    auto faulty = std::make_shared<test::FaultyBackend>(conn->client());
    const db::Database db(faulty, "auth_race");
    auth::AuthService auth(db, [](std::chrono::milliseconds) {});
    ASSERT_TRUE(auth.init().ok());
    ASSERT_TRUE(auth.ensure_default_user({"root", "Root", "root-pass-1"}).ok());
    ASSERT_TRUE(auth.login("root", "root-pass-1").ok());
    ASSERT_TRUE(auth.create_user({"alice", "alice-pass-1", std::nullopt, std::nullopt}).ok());
    faulty->fail("miss:users");
    auto late = auth.create_user({"Alice", "other-pass-2", std::nullopt, std::nullopt});
    faulty->heal();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "Validation error: username already exists");
    EXPECT_EQ(*db.collection("users").count_documents(bson::Document{{"username", "alice"}}), 1);
}

TEST_F(AuthFixture, UserAdministration) {
    add_user("root", "pw", {{"is_admin", true}});
    add_user("staff", "pw");
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"_id", "text-id"}, {"username", "skipped"}}).ok());
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "bare"}}).ok());

    auth::CreateUserRequest req{"Alice", "alice-pass-1", std::nullopt, std::nullopt};
    EXPECT_EQ(auth_->create_user(req).error().kind(), "unauthorized");
    ASSERT_TRUE(auth_->login("staff", "pw").ok());
    EXPECT_EQ(auth_->create_user(req).error().kind(), "forbidden");
    EXPECT_EQ(auth_->list_users().error().kind(), "forbidden");

    ASSERT_TRUE(auth_->login("root", "pw").ok());
    auto alice = auth_->create_user(req);
    ASSERT_TRUE(alice.ok()) << alice.error().debug();
    EXPECT_EQ(alice->username, "alice");
    EXPECT_EQ(alice->display_name, "alice");
    EXPECT_FALSE(alice->is_admin);
    EXPECT_TRUE(alice->is_active);
    EXPECT_EQ(alice->to_json().dump().substr(0, 6), "{\"id\":");

    auto dup = auth_->create_user({"ALICE", "another-pass", std::nullopt, std::nullopt});
    EXPECT_EQ(dup.error().display(), "Validation error: username already exists");
    auto bo = auth_->create_user({"Bo", "bo-pass-123", std::string(""), true});
    ASSERT_TRUE(bo.ok());
    EXPECT_EQ(bo->username, "bo");
    EXPECT_EQ(bo->display_name, "");
    EXPECT_TRUE(bo->is_admin);

    auto list = auth_->list_users();
    ASSERT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const auto& u : *list) names.push_back(u.username);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "staff", "bare", "alice", "bo"}));
    EXPECT_EQ((*list)[2].display_name, ""); // no fallback here, unlike login
    EXPECT_TRUE((*list)[2].is_active);

    ASSERT_TRUE(auth_->login("alice", "alice-pass-1").ok());
    EXPECT_EQ(auth_->change_password("wrong", "new-pass-1").error().kind(), "unauthorized");
    const auto before = db_->collection("users").find_one(bson::Document{{"username", "alice"}});
    ASSERT_TRUE(auth_->change_password("alice-pass-1", "alice-pass-1").ok());
    const auto after = db_->collection("users").find_one(bson::Document{{"username", "alice"}});
    EXPECT_NE((*before)->get("password_hash")->as_string(), (*after)->get("password_hash")->as_string());
    ASSERT_TRUE(db_->collection("users").delete_one(bson::Document{{"username", "alice"}}).ok());
    EXPECT_EQ(auth_->change_password("alice-pass-1", "new-pass-1").error().kind(), "unauthorized");
}

// Names and passwords that cannot be told apart, or that bcrypt would cut, are
// refused when set; signing in with a hash made earlier is not checked.
TEST_F(AuthFixture, AccountTextsAreValidatedWhenSet) {
    add_user("root", "pw", {{"is_admin", true}});
    const std::string long75(75, 'p');
    add_user("legacy", long75);
    ASSERT_TRUE(auth_->login("root", "pw").ok());
    struct Row {
        std::string name;
        std::string password;
        const char* problem; // nullptr: created
    };
    const Row rows[] = {
        {"", "good-pass-1", "username must not be empty"},
        {"eve", "", "password must have at least 8 characters"},
        {"eve", "seven-7", "password must have at least 8 characters"},
        {"eve", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "password must have at least 8 characters"}, // 14 bytes, 7 characters
        {"eve", std::string(73, 'p'), "password is longer than 72 bytes; bcrypt would ignore the rest"},
        {"eve", std::string("good\0pass-1", 11), "password must not contain a NUL character"},
        {std::string("ro\0ot", 5), "good-pass-1", "username must not contain control characters"},
        {"root\t", "good-pass-1", "username must not contain control characters"},
        {"root ", "good-pass-1", "username must not begin or end with a blank"},
        {" root", "good-pass-1", "username must not begin or end with a blank"},
        {std::string(1 << 20, 'n'), "good-pass-1", "username is longer than 64 bytes"},
        {std::string(65, 'n'), "good-pass-1", "username is longer than 64 bytes"},
        {std::string(64, 'n'), std::string(72, 'p'), nullptr},
        {"eve", "eight-8c", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name.substr(0, 20) + "/" + row.password.substr(0, 20));
        auto r = auth_->create_user({row.name, row.password, std::nullopt, std::nullopt});
        if (!row.problem) {
            EXPECT_TRUE(r.ok()) << r.error().debug();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), std::string("Validation error: ") + row.problem);
        }
    }

    ASSERT_TRUE(auth_->login("eve", "eight-8c").ok());
    EXPECT_EQ(auth_->change_password("eight-8c", "x").error().display(),
              "Validation error: password must have at least 8 characters");
    EXPECT_EQ(auth_->change_password("eight-8c", std::string(73, 'q')).error().kind(), "validation");
    EXPECT_TRUE(auth_->change_password("eight-8c", std::string(72, 'q')).ok());
    EXPECT_TRUE(auth_->login("eve", std::string(72, 'q')).ok());

    // The old hash of a 75-character password still signs in.
    EXPECT_TRUE(auth_->login("legacy", long75).ok());

    // A password longer than any hash can be made of is the caller's mistake, named as such.
    const std::string huge(10 << 20, 'p');
    EXPECT_EQ(auth_->login("legacy", huge).error().display(), "Validation error: password is longer than 511 bytes");
    EXPECT_EQ(auth_->login("ghost", huge).error().display(), "Validation error: password is longer than 511 bytes");
    EXPECT_TRUE(auth_->login("eve", std::string(72, 'q')).ok());
    EXPECT_EQ(auth_->change_password(huge, "good-pass-2").error().display(),
              "Validation error: oldPassword is longer than 511 bytes");
    // The longest password still checked is checked: a wrong one is no validation error.
    EXPECT_EQ(auth_->login("legacy", std::string(511, 'x')).error().kind(), "unauthorized");
}

// A name without an account costs a bcrypt check as a wrong password does.
// The fastest of three tries of each is compared, so a busy machine can only
// make the known name look slower; without the check the ratio is about 0.01.
TEST_F(AuthFixture, AnUnknownNameDoesTheSameWork) {
    add_user("known", "right-password");
    add_user("nohash-twin", "x");
    ASSERT_TRUE(db_->collection("users").insert_one(bson::Document{{"username", "nohash"}}).ok());
    auto fastest = [&](const char* name) {
        auto best = std::chrono::nanoseconds::max();
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(auth_->login(name, "wrong").error().kind(), "unauthorized");
            best = std::min(best, std::chrono::steady_clock::now() - t0);
        }
        return double(best.count());
    };
    // Without the dummy hash an unknown name answers in well under 1 % of the
    // time; the margin below leaves room for a loaded machine's noise.
    const double known = fastest("known");
    EXPECT_GT(fastest("nobody") / known, 0.1);
    EXPECT_GT(fastest("nohash") / known, 0.1);
}

TEST(LoginThrottle, DelayGrowsAfterAFewFailures) {
    using ms = std::chrono::milliseconds;
    const ms expected[] = {ms(0), ms(0), ms(0), ms(250), ms(500), ms(1000), ms(2000), ms(4000), ms(4000)};
    for (unsigned n = 0; n < std::size(expected); ++n) EXPECT_EQ(auth::LoginThrottle::delay_after(n), expected[n]) << n;
    EXPECT_EQ(auth::LoginThrottle::delay_after(1000), ms(4000));
}

// Wrong passwords for a name slow its later answers, known and unknown names
// alike; the right password still signs in and resets the name.
TEST_F(AuthFixture, RepeatedFailuresSlowTheNameUntilASuccess) {
    add_user("admin", "right-password");
    using ms = std::chrono::milliseconds;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(auth_->login("Admin", "wrong").ok());
    EXPECT_EQ(delays(), (std::vector<ms>{ms(250), ms(500)}));
    // Not locked: the right password signs in after the delay it earned.
    EXPECT_TRUE(auth_->login("admin", "right-password").ok());
    EXPECT_EQ(delays().back(), ms(1000));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(auth_->login("admin", "wrong").ok());
    EXPECT_EQ(delays().size(), 3u); // reset: three free failures again

    for (int i = 0; i < 4; ++i) EXPECT_FALSE(auth_->login("ghost", "wrong").ok());
    EXPECT_EQ(delays().back(), ms(250));
}

// What the heap holds for the program: the sanitizer's count of live bytes
// (its quarantine aside), else glibc's, with the blocks large enough to be
// mapped on their own (a name of a megabyte is one).
std::size_t heap_in_use() {
#ifdef VELDANA_TEST_ASAN_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A stranger's failed sign-ins with huge distinct names are remembered at a
// fixed cost each, not with the names themselves.
TEST(LoginThrottle, HugeNamesAreNotKept) {
    auth::LoginThrottle throttle([](std::chrono::milliseconds) {});
    std::string name(1u << 20, 'n');
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 40; ++i) {
        name.back() = char('A' + i);
        throttle.begin(name).failed();
    }
    EXPECT_LT(heap_in_use() - before, std::size_t(1) << 20);
}

// Attempts for one name run one at a time, so parallel clients gain nothing:
// while one waits out its delay, no other attempt for the name gets to its own.
TEST_F(AuthFixture, AttemptsForOneNameTakeTurns) {
    std::mutex m;
    std::condition_variable changed;
    int delayed = 0, queued = 0;
    bool released = false;
    auto throttle = std::make_shared<auth::LoginThrottle>(
        [&](std::chrono::milliseconds) {
            std::unique_lock lock(m);
            const bool first = delayed++ == 0;
            changed.notify_all();
            if (first) changed.wait(lock, [&] { return released; });
        },
        [&] {
            std::lock_guard lock(m);
            ++queued;
            changed.notify_all();
        });
    for (int i = 0; i < 3; ++i) throttle->begin("admin").failed();
    ASSERT_EQ(delayed, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) clients.emplace_back([&] { throttle->begin("admin").failed(); });
    {
        // Either the three others wait for the turn, or one of them got to its delay beside the first.
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return queued == 3 || delayed > 1; });
        EXPECT_EQ(delayed, 1);
        EXPECT_EQ(queued, 3);
    }
    // Another name is not held up.
    auto other = throttle->begin("someone-else");
    other.succeeded();
    {
        std::lock_guard lock(m);
        released = true;
        changed.notify_all();
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(delayed, 4);
}

} // namespace
} // namespace veldana

namespace veldana {
namespace {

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
        {R"({"username":"a","password":"p","username":"b"})", "duplicate field `username`"},
        {R"({"username":"a","password":"p","is_admin":null,"is_admin":true})", "duplicate field `is_admin`"},
        {R"({"username":"a","password":"p","extra":1,"extra":2})", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        // Parsed as the invoke channel parses, which keeps repeated keys.
        auto parsed = shell::parse_keeping_repeats(row.json);
        ASSERT_TRUE(parsed);
        auto got = commands::read_create_user_request(*parsed);
        if (!row.cause) {
            EXPECT_TRUE(got.ok());
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), row.cause);
        }
    }
}

} // namespace
} // namespace veldana
