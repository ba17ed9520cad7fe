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
