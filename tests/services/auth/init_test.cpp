/*
 * Runs the app's database initialisation and checks what it leaves behind: the default account,
 * backfilled fields, indexes and migration records. Tests seed documents or change account_ first,
 * call run(), then look at the database through count() and index_names(). Calling run() again on
 * the same database plays the part of a later start.
 */
#include "app/composition_root.hpp"
#include "auth/init.hpp"
#include "db/migrations.hpp"
#include "fixture.hpp"

namespace veldana {
namespace {

class InitRoutine : public test::AuthFixture {
protected:
    // The branding service is built anew for each call, while the auth service, the database and
    // account_ are shared by all calls within a test.
    Status run() {
        branding::BrandingService branding(*db_, storage::R2Storage(storage::r2_simple::R2Settings{}));
        return app::composition_root::init_database(*auth_, branding, *db_, account_);
    }

    std::vector<std::string> index_names(const char* collection) {
        std::vector<std::string> out;
        auto indexes = db_->collection(collection).list_indexes();
        EXPECT_TRUE(indexes.ok());
        for (const auto& ix : *indexes) out.push_back(ix.get("name")->as_string());
        return out;
    }

    std::int64_t count(const char* collection, bson::Document filter = {}) {
        return *db_->collection(collection).count_documents(filter);
    }

    // A member rather than a constant, so that a test can alter it before run().
    auth::DefaultAccount account_{"kestrane", "Kestrane", "studio-secret"};
};

TEST_F(InitRoutine, FirstStartPreparesEverythingAndSecondChangesNothing) {
    // An id that belongs to no account here. The event carrying it must not be handed to the
    // default user.
    const auto stray = bson::ObjectId::generate();
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"name", "unowned"}}).ok());
    ASSERT_TRUE(
        db_->collection("events").insert_one(bson::Document{{"name", "null owner"}, {"user_id", nullptr}}).ok());
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"name", "owned"}, {"user_id", stray}}).ok());
    ASSERT_TRUE(db_->collection("photos").insert_one(bson::Document{{"filename", "IMG_10.jpg"}}).ok());

    auto st = run();
    ASSERT_TRUE(st.ok()) << st.error().debug();

    auto login = auth_->login("kestrane", "studio-secret");
    ASSERT_TRUE(login.ok());
    EXPECT_TRUE(login->is_admin);
    const auto owner = login->user_id;
    // Of the three events, one lacks user_id, one holds null and one holds stray. The first alone
    // gets the owner, hence 1.
    EXPECT_EQ(count("events", {{"user_id", owner}}), 1); // only the event without the field
    // In MongoDB queries null also matches an absent field, so the name is needed to pick out this
    // event.
    EXPECT_EQ(count("events", {{"user_id", nullptr}, {"name", "null owner"}}), 1);
    // The photo was inserted with just a filename, so sort_name must have come from run().
    EXPECT_EQ(count("photos", {{"sort_name", bson::Document{{"$exists", true}}}}), 1);
    // One record per applied migration. A migration added to the start-up sequence changes this
    // number.
    EXPECT_EQ(count("migrations"), 5);

    const std::vector<std::string> users_ix = index_names("users");
    EXPECT_NE(std::find(users_ix.begin(), users_ix.end(), "username_1"), users_ix.end());
    const auto photo_ix = index_names("photos");
    // The name joins each key with its direction: event_id, folder_name, sort_name and _id, all
    // ascending. The double underscore comes from the leading one in _id. Another key order would
    // give another name and fail here.
    EXPECT_NE(std::find(photo_ix.begin(), photo_ix.end(), "event_id_1_folder_name_1_sort_name_1__id_1"),
              photo_ix.end());
    const auto dj_ix = index_names("deletion_jobs");
    EXPECT_NE(std::find(dj_ix.begin(), dj_ix.end(), "status_1_next_attempt_at_1_created_at_1"), dj_ix.end());

    // Unique partial token indexes: any number of events without a token, no two with the same one.
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"share_token", "t"}}).ok());
    // The first "t" is accepted beside several events without a token, and the second is refused.
    EXPECT_FALSE(db_->collection("events").insert_one(bson::Document{{"share_token", "t"}}).ok());
    const auto branding_ix = index_names("studio_settings");
    EXPECT_NE(std::find(branding_ix.begin(), branding_ix.end(), "user_id_1"), branding_ix.end());

    // Second start: a new event without owner stays untouched, since 002 ran already.
    ASSERT_TRUE(db_->collection("events").insert_one(bson::Document{{"name", "later"}}).ok());
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(count("events", {{"name", "later"}, {"user_id", bson::Document{{"$exists", false}}}}), 1);
    // Still one user, so the second start found the default account and did not add it again.
    EXPECT_EQ(count("users"), 1);
}

TEST_F(InitRoutine, ForgottenMigrationRunsAgain) {
    ASSERT_TRUE(run().ok());
    // Removes just the record. Whatever 003 built in the first run is still in place, so the
    // migration has to succeed on top of its own results.
    ASSERT_TRUE(db_->collection("migrations").delete_one(bson::Document{{"_id", "003-gallery-indexes"}}).ok());
    EXPECT_FALSE(*db::is_migration_applied(*db_, "003-gallery-indexes"));
    auto st = run();
    ASSERT_TRUE(st.ok()) << st.error().debug();
    EXPECT_TRUE(*db::is_migration_applied(*db_, "003-gallery-indexes"));
}

TEST_F(InitRoutine, NoPasswordSettingMeansNoAccountAndNoMigrations) {
    // With no password the run must stop before it inserts the user or records a migration, which
    // the two zero counts confirm.
    account_.password.reset();
    auto st = run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), "config");
    EXPECT_EQ(count("users"), 0);
    EXPECT_EQ(count("migrations"), 0);
}

} // namespace
} // namespace veldana
