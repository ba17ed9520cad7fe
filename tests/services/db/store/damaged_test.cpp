// The embedded store over files that went wrong on the disk: refused at open
// with a sentence naming the file, a damaged document left out of answers, and
// a close that leaves the main file whole on its own, and a start that reads
// every page of any file but the one its last clean close left untouched.
#include "db/store/clean_close.hpp"
#include "db/store/embedded_store.hpp"
#include "db/store/error.hpp"
#include "fixture.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

#include <sqlite3.h>

#include <fstream>

namespace veldana::db {
namespace {

namespace fs = std::filesystem;
using bson::Document;
using bson::ObjectId;
using testing::all;
using testing::TempDir;

// Runs one statement on the store's file with SQLite itself, as a damaged disk would leave it.
void with_sqlite(const fs::path& file, const std::function<void(sqlite3*)>& body) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    body(db);
    sqlite3_close(db);
}

// A closed store of a few hundred documents over several pages.
void fill(const fs::path& dir) {
    auto engine = store::EmbeddedStore::open(dir);
    ASSERT_TRUE(engine) << engine.error().debug();
    auto photos = Database(*engine, "t").collection("photos");
    std::vector<Document> docs;
    for (int i = 0; i < 300; ++i) docs.push_back({{"n", i}, {"name", std::string(400, 'a' + i % 26)}});
    ASSERT_TRUE(photos.insert_many(docs));
    ASSERT_TRUE((*engine)->close());
}

TEST(EmbeddedStoreDamage, ADamagedFileIsRefusedInOneSentenceNamingIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"cut short", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2 + 100); }},
        {"a page header overwritten", [](const fs::path& f) { test::overwrite_at(f, 4096, std::string(8, '\x55')); }},
        {"not a database", [](const fs::path& f) { test::overwrite_at(f, 0, "this is no database file"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fill(dir.path());
        const fs::path file = dir.path() / "store.sqlite3";
        c.damage(file);
        auto opened = store::EmbeddedStore::open(dir.path());
        ASSERT_FALSE(opened);
        EXPECT_TRUE(is_damaged_store(opened.error())) << opened.error().debug();
        const std::string text = opened.error().text();
        EXPECT_TRUE(text.starts_with("The database file " + file.string() + " is damaged (")) << text;
        EXPECT_NE(text.find("restore it from a backup copy"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(EmbeddedStoreDamage, AnUnreadableDocumentIsLeftOutWithAWarningNamingIt) {
    auto& logs = log_capture::capture("veldana_lib::db=warn");
    TempDir dir;
    const ObjectId bad = ObjectId::generate();
    {
        auto engine = store::EmbeddedStore::open(dir.path());
        ASSERT_TRUE(engine);
        auto events = Database(*engine, "t").collection("events");
        ASSERT_TRUE(events.insert_one({{"_id", ObjectId::generate()}, {"name", "first"}, {"user", 1}}));
        ASSERT_TRUE(events.insert_one({{"_id", bad}, {"name", "second"}, {"user", 1}}));
        ASSERT_TRUE(events.insert_one({{"_id", ObjectId::generate()}, {"name", "third"}, {"user", 1}}));
        ASSERT_TRUE((*engine)->close());
    }
    // The second document's later element gets a type byte BSON does not have.
    with_sqlite(dir.path() / "store.sqlite3", [](sqlite3* db) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, "UPDATE c1 SET doc = substr(doc, 1, 21) || x'55' || substr(doc, 23) WHERE id = 2",
                               nullptr, nullptr, &err),
                  SQLITE_OK)
            << (err ? err : "");
    });
    logs.clear();
    auto engine = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(engine) << engine.error().debug();
    auto events = Database(*engine, "t").collection("events");
    std::vector<std::string> names;
    for (const auto& d : all(events.find({{"user", 1}}))) names.push_back(d.get("name")->as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(*events.count_documents({}), 2);
    auto grouped =
        all(events.aggregate({Document{{"$group", Document{{"_id", "$user"}, {"n", Document{{"$sum", 1}}}}}}}));
    ASSERT_EQ(grouped.size(), 1u);
    EXPECT_EQ(grouped[0].get("n")->number_as_double(), 2);
    auto warned = logs.with_message("skipping unreadable stored document");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].fields["_id"], bad.to_hex());
    EXPECT_EQ(warned[0].fields["collection"], "t.events");
    EXPECT_NE(warned[0].fields["error"].find("corrupt BSON"), std::string::npos) << warned[0].fields["error"];
}

TEST(EmbeddedStoreDamage, CloseLeavesEveryWriteInTheMainFileAlone) {
    TempDir dir, copy;
    auto engine = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(engine);
    Database db(*engine, "t");
    ASSERT_TRUE(db.collection("users").insert_one({{"_id", 1}, {"username", "admin"}}));
    ASSERT_TRUE(db.collection("events").create_index({{{"date", -1}}, {}}));
    ASSERT_TRUE(db.collection("events").insert_one({{"_id", 2}, {"date", 3}}));
    ASSERT_TRUE((*engine)->close());
    auto late = db.collection("users").insert_one({{"_id", 3}});
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().text().find("closed"), std::string::npos) << late.error().text();
    EXPECT_FALSE(db.collection("users").find({}));

    // A backup copy of the main file alone, as a user makes one.
    fs::copy_file(dir.path() / "store.sqlite3", copy.path() / "store.sqlite3");
    auto reopened = store::EmbeddedStore::open(copy.path());
    ASSERT_TRUE(reopened) << reopened.error().debug();
    Database backup(*reopened, "t");
    EXPECT_EQ(*backup.list_collection_names(), (std::vector<std::string>{"events", "users"}));
    EXPECT_EQ(*backup.collection("users").count_documents({}), 1);
    EXPECT_EQ(*backup.collection("events").count_documents({{"date", 3}}), 1);
    EXPECT_EQ(backup.collection("events").list_indexes()->size(), 2u);
}

// The damage cases above are each a file changed after a clean close: they are
// refused because the mark no longer vouches for the file.
TEST(EmbeddedStoreDamage, OnlyAFileAsItsCleanCloseLeftItIsSparedThePageCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change; // may be empty
        bool spared;
    } cases[] = {
        {"untouched since the close", {}, true},
        {"cut short by a page", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 4096); }, false},
        {"a log beside it", [](const fs::path& f) { std::ofstream(f.string() + "-wal") << "frames"; }, false},
        {"another file put in its place",
         [](const fs::path& f) {
             fs::copy_file(f, f.string() + ".copy");
             fs::rename(f.string() + ".copy", f);
         },
         false},
        {"the mark already used by a start", [](const fs::path& f) { EXPECT_TRUE(store::clean_close::take(f)); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fill(dir.path());
        const fs::path file = dir.path() / "store.sqlite3";
        if (c.change) c.change(file);
        EXPECT_EQ(store::clean_close::take(file), c.spared);
        EXPECT_FALSE(fs::exists(file.string() + "-closed"));
    }
    // A start uses the mark and the close after it writes a new one.
    TempDir dir;
    fill(dir.path());
    auto engine = store::EmbeddedStore::open(dir.path());
    ASSERT_TRUE(engine) << engine.error().debug();
    EXPECT_FALSE(fs::exists(dir.path() / "store.sqlite3-closed"));
    ASSERT_TRUE((*engine)->close());
    EXPECT_TRUE(store::clean_close::take(dir.path() / "store.sqlite3"));
}

} // namespace
} // namespace veldana::db
