/*
 * Checks how a login is carried across restarts by auth.json, which holds a user id and a session
 * secret, and what stops it from being restored. Tests log in, persist the session, then use
 * restart() or write_file() to build a new store and service over the same database. They compare
 * the restore result, the session in memory and the file afterwards. An ok result holding JSON
 * null means that nobody was logged in, while an inactive account gives an error.
 */
#include "auth/persisted_session.hpp"
#include "fixture.hpp"
#include "shell/plugins/store.hpp"

#include <fstream>

namespace veldana {
namespace {

using shell::plugins::store::StoreCollection;

class PersistedSession : public test::AuthFixture {
protected:
    void SetUp() override {
        // The base must run first, since add_user needs the open database.
        AuthFixture::SetUp();
        dir_ = scratch() / "shell-data";
        // Cleared before the store is built, so that the test begins without an auth.json.
        std::filesystem::remove_all(dir_);
        stores_ = std::make_unique<StoreCollection>(dir_);
        alice_ = add_user("alice", "pw", {{"display_name", "Alice"}});
        bob_ = add_user("bob", "pw");
    }

    // What a restart sees: a new process with the file as it is on disk.
    void restart() {
        stores_ = std::make_unique<StoreCollection>(dir_);
        // The session in memory is lost, but db_ stays, so accounts and whatever the service
        // stored there survive. This service gets no delay callback, so delays_ records nothing
        // from it.
        auth_ = std::make_unique<auth::AuthService>(*db_);
    }

    nlohmann::json file() {
        std::ifstream in(dir_ / "auth.json");
        // A missing file gives JSON null, which tests can tell from an existing file with an empty
        // object.
        if (!in) return nullptr;
        return nlohmann::json::parse(in);
    }

    void write_file(const nlohmann::json& j) {
        std::filesystem::create_directories(dir_);
        // The temporary stream closes at the end of this statement, so the content is written out
        // before restart() builds the new store.
        std::ofstream(dir_ / "auth.json") << j.dump();
        restart();
    }

    std::filesystem::path dir_;
    std::unique_ptr<StoreCollection> stores_;
    bson::ObjectId alice_, bob_;
};

TEST_F(PersistedSession, LoginSurvivesRestartUntilLogout) {
    auto first = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->is_null()); // first start: no file at all

    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    ASSERT_TRUE(auth::persist_session_user_id(*auth_, *stores_, alice_.to_hex()).ok());
    EXPECT_EQ(file()["user_id"], alice_.to_hex());

    restart();
    auto restored = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_TRUE(restored.ok()) << restored.error().debug();
    EXPECT_EQ((*restored)["username"], "alice");
    EXPECT_EQ((*restored)["display_name"], "Alice");
    EXPECT_EQ(auth_->current_session()->user_id, alice_);

    // Logout revokes the secret: a file kept from before no longer logs in.
    const auto kept = file();
    // kept was read before this call, so it still has both the id and the secret that logout makes
    // useless.
    auth_->logout();
    ASSERT_TRUE(auth::clear_persisted_session(*stores_).ok());
    EXPECT_FALSE(file().contains("user_id"));
    write_file(kept);
    auto after_logout = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_TRUE(after_logout.ok());
    EXPECT_TRUE(after_logout->is_null());
    EXPECT_FALSE(auth_->current_session());
    EXPECT_FALSE(file().contains("user_id")); // forgotten
}

TEST_F(PersistedSession, EditedFileCannotLogAnyoneIn) {
    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    ASSERT_TRUE(auth::persist_session_user_id(*auth_, *stores_, alice_.to_hex()).ok());
    auto forged = file();
    forged["user_id"] = bob_.to_hex(); // another account, alice's secret
    // write_file also restarts, which drops alice's live session. A session found below could thus
    // come from the restore alone.
    write_file(forged);
    auto r = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(auth_->current_session());

    write_file({{"user_id", bob_.to_hex()}}); // the id alone
    r = auth::restore_persisted_session(*auth_, *stores_);
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(auth_->current_session());
}

TEST_F(PersistedSession, StoredValueCases) {
    // key_remains says whether user_id is still in auth.json after the restore.
    struct Row {
        const char* name;
        nlohmann::json stored;
        bool key_remains;
    };
    // Values that are not strings, 42 and null, are ignored and left in the file. A string that
    // leads to no user, be it "abc" or a fresh id, is removed. All four rows end in ok with null.
    const Row rows[] = {
        {"number", {{"user_id", 42}}, true},
        {"null", {{"user_id", nullptr}}, true},
        {"not an id", {{"user_id", "abc"}, {"session_secret", "s"}}, false},
        {"deleted user", {{"user_id", bson::ObjectId::generate().to_hex()}, {"session_secret", "s"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(row.stored);
        auto r = auth::restore_persisted_session(*auth_, *stores_);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(file().contains("user_id"), row.key_remains);
    }
}

TEST_F(PersistedSession, InactiveUserKeepsKeyAndSession) {
    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    ASSERT_TRUE(auth::persist_session_user_id(*auth_, *stores_, alice_.to_hex()).ok());
    // Written straight to the database, so the stored id and secret stay as they were and the
    // account's state alone decides.
    ASSERT_TRUE(
        db_->collection("users")
            .update_one(bson::Document{{"_id", alice_}}, bson::Document{{"$set", bson::Document{{"is_active", false}}}})
            .ok());
    // Makes bob the current user, to show below that a refused restore leaves a running session
    // alone.
    ASSERT_TRUE(auth_->login("bob", "pw").ok());
    auto r = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), "forbidden");
    // Unlike the id of a deleted user, that of an inactive one is kept.
    EXPECT_EQ(file()["user_id"], alice_.to_hex());
    EXPECT_EQ(auth_->current_session()->username, "bob");
}

TEST_F(PersistedSession, PersistChecksTheSessionUser) {
    // Nobody is logged in yet, which gives "unauthorized". After the login, an id other than the
    // session's gives "forbidden", and the malformed "abc" is treated the same way.
    EXPECT_EQ(auth::persist_session_user_id(*auth_, *stores_, alice_.to_hex()).error().kind(), "unauthorized");
    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    EXPECT_EQ(auth::persist_session_user_id(*auth_, *stores_, bob_.to_hex()).error().kind(), "forbidden");
    EXPECT_EQ(auth::persist_session_user_id(*auth_, *stores_, "abc").error().kind(), "forbidden");
    EXPECT_TRUE(file().is_null());                             // nothing stored
    ASSERT_TRUE(auth::clear_persisted_session(*stores_).ok()); // saves even with nothing stored
    EXPECT_TRUE(file().is_object());
}

TEST_F(PersistedSession, PasswordChangeEndsPersistedSessions) {
    ASSERT_TRUE(auth_->login("alice", "pw").ok());
    ASSERT_TRUE(auth::persist_session_user_id(*auth_, *stores_, alice_.to_hex()).ok());
    // The call is given no store, so auth.json keeps the id and secret from before. The refusal
    // after the restart has to come from what the database now holds.
    ASSERT_TRUE(auth_->change_password("pw", "new-pass-1").ok());
    restart();
    auto r = auth::restore_persisted_session(*auth_, *stores_);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
}

} // namespace
} // namespace veldana
