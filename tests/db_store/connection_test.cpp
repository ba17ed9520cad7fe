#include "db/connection.hpp"
#include "fixture.hpp"

namespace veldana::db {
namespace {

TEST(DatabaseConnection, PlainEmbeddedPutsTheStoreUnderTheAppDataFolder) {
    testing::TempDir dir;
    auto conn = DatabaseConnection::connect("embedded:", "", dir.path());
    ASSERT_TRUE(conn) << conn.error().debug();
    EXPECT_EQ(conn->database().name(), "facial_recognition");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "db" / "store.sqlite3"));
    ASSERT_TRUE(conn->database().collection("events").insert_one({{"a", 1}}));
}

TEST(DatabaseConnection, UriForms) {
    testing::TempDir dir;
    auto folder = DatabaseConnection::connect("embedded:" + (dir.path() / "elsewhere").string(), "studio", {});
    ASSERT_TRUE(folder) << folder.error().debug();
    EXPECT_EQ(folder->database().name(), "studio");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "elsewhere" / "store.sqlite3"));

    auto memory = DatabaseConnection::connect("embedded::memory:", "facial_recognition", {});
    ASSERT_TRUE(memory) << memory.error().debug();

    auto bad = DatabaseConnection::connect("postgres://user:secret@host/db", "x", {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(AppError::Variant::Database));
    EXPECT_EQ(bad.error().debug().find("secret"), std::string::npos);
}

TEST(DatabaseConnection, AServerThatDoesNotAnswerFailsThePing) {
    auto conn = DatabaseConnection::connect(
        "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300", "facial_recognition", {});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(AppError::Variant::Database));
    EXPECT_EQ(conn.error().display().rfind("Database error: ", 0), 0u) << conn.error().display();
    EXPECT_NE(conn.error().debug().find("code: "), std::string::npos) << conn.error().debug();
}

} // namespace
} // namespace veldana::db

namespace veldana::db {
namespace {

// Without a server every MongoDB operation fails as a Database error; none crashes.
TEST(MongoStore, EveryOperationReportsAnUnreachableServer) {
    auto backend = open_backend("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200&connectTimeoutMS=200", {});
    ASSERT_TRUE(backend) << backend.error().debug();
    Database db(*backend, "facial_recognition");
    auto coll = db.collection("photos");
    auto expect_db_error = [](const AppError& e) {
        EXPECT_TRUE(e.is(AppError::Variant::Database));
        EXPECT_NE(e.debug().find("code: "), std::string::npos) << e.debug();
    };
    auto inserted = coll.insert_one({{"a", 1}});
    ASSERT_FALSE(inserted);
    expect_db_error(inserted.error());
    auto cursor = coll.find({{"a", 1}});
    if (cursor) {
        auto first = cursor->next();
        ASSERT_FALSE(first);
        expect_db_error(first.error());
    } else {
        expect_db_error(cursor.error());
    }
    auto n = coll.count_documents({});
    ASSERT_FALSE(n);
    expect_db_error(n.error());
    auto updated = coll.update_one({{"a", 1}}, {{"$set", bson::Document{{"b", 2}}}});
    ASSERT_FALSE(updated);
    expect_db_error(updated.error());
    auto names = db.list_collection_names();
    ASSERT_FALSE(names);
    expect_db_error(names.error());
}

TEST(MongoStore, AMalformedUriIsRefused) {
    auto backend = open_backend("mongodb://user:hunter2@", {});
    ASSERT_FALSE(backend);
    EXPECT_TRUE(backend.error().is(AppError::Variant::Database));
    EXPECT_EQ(backend.error().debug().find("hunter2"), std::string::npos) << backend.error().debug();
}

} // namespace
} // namespace veldana::db
