// The program's own files damaged while it was stopped, and its answer at the
// next start, against the real executable: refused in one sentence with the
// documented exit code, or recovered with what could be read, and never an
// empty start in silence. After each clean exit the store's main file alone is
// a whole copy of the database.
#include "support/files.hpp"
#include "support/process_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/composition_root.hpp"
#include "bson/object_id.hpp"
#include "db/connection.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using veldana::bson::Document;
using veldana::bson::ObjectId;

namespace {

const char* kDb = "facial_recognition";

std::map<std::string, std::string> settings() {
    return {{"MONGODB_URI", "embedded:"}, {"R2_ENDPOINT", "http://127.0.0.1:1"},
            {"R2_ACCESS_KEY_ID", "id"},   {"R2_SECRET_ACCESS_KEY", "secret"},
            {"R2_BUCKET_NAME", "bucket"}, {"DEFAULT_USER_PASSWORD", "damaged-files-test-password"}};
}

RunResult start_until(const Scratch& scratch, const std::string& logged) {
    return run_veldana(scratch, RunOptions().with_env(settings()).terminate_when_logged(logged));
}

// Whether the folder holds a file whose name starts with `prefix`.
bool kept_aside(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().starts_with(prefix)) return true;
    return false;
}

std::string log_text(const Scratch& scratch) {
    std::string all;
    for (const auto& l : log_lines(scratch)) all += l + "\n";
    return all;
}

std::vector<std::string> collections_in(const fs::path& folder) {
    auto conn = veldana::db::DatabaseConnection::connect("embedded:" + folder.string(), kDb, {});
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) return {};
    auto names = conn->database().list_collection_names();
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
}

// A copy of the main file alone, as a user makes a backup, holds every table of the store.
void expect_main_file_whole(const Scratch& scratch) {
    const fs::path db = scratch.app_data() / "db";
    const fs::path copy = scratch.root() / "backup-copy";
    fs::remove_all(copy);
    fs::create_directories(copy);
    fs::copy_file(db / "store.sqlite3", copy / "store.sqlite3");
    const auto from_copy = collections_in(copy);
    EXPECT_FALSE(from_copy.empty()) << "the main file alone holds no table";
    EXPECT_EQ(from_copy, collections_in(db));
    EXPECT_NE(std::find(from_copy.begin(), from_copy.end(), "migrations"), from_copy.end());
}

// Three face vectors of the sidecar's snapshot format, cut through the third.
void write_torn_vector_snapshot(const fs::path& folder) {
    nlohmann::json points = nlohmann::json::array();
    for (int i = 1; i <= 3; ++i) {
        std::vector<float> v(512, 0.f);
        v[i] = 1.f;
        nlohmann::json::binary_t bytes(std::vector<std::uint8_t>(v.size() * sizeof(float)));
        std::memcpy(bytes.data(), v.data(), bytes.size());
        points.push_back(
            {{"l", i}, {"s", "studio"}, {"e", "event"}, {"p", "photo" + std::to_string(i)}, {"i", 0}, {"v", bytes}});
    }
    const auto cbor = nlohmann::json::to_cbor({{"generation", 1}, {"next_label", 4}, {"points", points}});
    fs::create_directories(folder);
    std::ofstream(folder / "snapshot.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(cbor.data()), std::streamsize(cbor.size() - 1000));
}

struct Case {
    const char* name;
    // Runs before the first start, on a folder with no store yet; may be empty.
    std::function<void(const Scratch&)> before_first_start;
    // Damages the files of a store the program closed cleanly; may be empty.
    std::function<void(const Scratch&)> damage;
    int exit_code;
    // Found in the log of the two starts (and, for a refusal, on standard error).
    std::vector<std::string> said;
    std::string run_until = "migrations: complete";
    bool refused = false;
    // What the recovery kept of the damaged file; may be empty.
    std::function<void(const Scratch&)> check = {};
};

TEST(DamagedFiles, EachIsRefusedOrRecoveredAndSaidSo) {
    const auto store_file = [](const Scratch& s) { return s.app_data() / "db" / "store.sqlite3"; };
    const auto connect = [](const Scratch& s) {
        return veldana::db::DatabaseConnection::connect("embedded:" + (s.app_data() / "db").string(), kDb, {});
    };
    const int refused = veldana::app::composition_root::kDamagedStoreExitCode;
    const ObjectId bad_event = ObjectId::generate();
    std::vector<Case> cases{
        {"store truncated",
         {},
         [&](const Scratch& s) { fs::resize_file(store_file(s), fs::file_size(store_file(s)) / 2 + 100); },
         refused,
         {"store.sqlite3 is damaged (", "Veldana has left it untouched: restore it from a backup copy"},
         "",
         true},
        {"flipped bytes in a page",
         {},
         [&](const Scratch& s) { veldana::test::overwrite_at(store_file(s), 4096, std::string(8, '\x55')); },
         refused,
         {"store.sqlite3 is damaged (", "or move it aside to start with an empty database."},
         "",
         true},
        {"a bad document",
         [&](const Scratch& s) {
             // Two events before the first start, whose migrations read every event.
             {
                 auto conn = connect(s);
                 ASSERT_TRUE(conn);
                 auto events = conn->database().collection("events");
                 ASSERT_TRUE(events.insert_one(Document{{"_id", bad_event}, {"name", "bad"}}));
                 ASSERT_TRUE(events.insert_one(Document{{"_id", ObjectId::generate()}, {"name", "good"}}));
                 ASSERT_TRUE(conn->close());
             }
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(store_file(s).c_str(), &db), SQLITE_OK);
             // The type byte of the element after `_id` becomes one BSON does not have.
             EXPECT_EQ(sqlite3_exec(db,
                                    "UPDATE c1 SET doc = substr(doc, 1, 21) || x'55' || substr(doc, 23) WHERE id = 1",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         {},
         0,
         {"skipping unreadable stored document collection=facial_recognition.events _id=" + bad_event.to_hex()}},
        {"store deleted beside its log",
         {},
         [&](const Scratch& s) {
             // A store stopped without its close keeps its last writes in the log.
             const fs::path kept = s.root() / "kept-wal";
             {
                 auto conn = connect(s);
                 ASSERT_TRUE(conn);
                 ASSERT_TRUE(conn->database().collection("events").insert_one(Document{{"name", "only in the log"}}));
                 fs::copy_file(store_file(s).string() + "-wal", kept);
             }
             fs::remove(store_file(s));
             fs::copy_file(kept, store_file(s).string() + "-wal", fs::copy_options::overwrite_existing);
         },
         0,
         {"the embedded store file is missing or empty beside its write-ahead log",
          "The database facial_recognition is empty, but files of an earlier run remain (",
          "The migrations now run over the empty database"},
         "migrations: complete",
         false,
         [](const Scratch& s) { EXPECT_TRUE(kept_aside(s.app_data() / "db", "store.sqlite3-wal.orphan-")); }},
        {"vector snapshot torn",
         {},
         [&](const Scratch& s) { write_torn_vector_snapshot(s.app_data() / "face-data" / "vectors"); },
         0,
         {"is damaged; recovered 2 face vectors from its readable part and the journal"},
         "python server is healthy",
         false,
         [](const Scratch& s) {
             EXPECT_TRUE(kept_aside(s.app_data() / "face-data" / "vectors", "snapshot.bin.damaged-"));
         }},
        {"queue snapshot truncated",
         {},
         [&](const Scratch& s) {
             const fs::path q = s.app_data() / "queues" / "queue.json";
             ASSERT_TRUE(fs::exists(q));
             fs::resize_file(q, fs::file_size(q) / 2);
         },
         0,
         {"queue snapshot corrupt; starting empty"},
         // The replay runs beside the migrations: stopped at their end, it may not have read the file yet.
         "queue snapshot corrupt; starting empty",
         false,
         [](const Scratch& s) { EXPECT_TRUE(kept_aside(s.app_data() / "queues", "queue.json.corrupt-")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch(std::string("damaged-") + std::to_string(&c - cases.data()));
        if (c.before_first_start) c.before_first_start(scratch);
        auto first = start_until(scratch, "migrations: complete");
        ASSERT_EQ(first.exit_code, 0) << first.err;
        std::string logged = log_text(scratch);
        expect_main_file_whole(scratch);
        if (c.damage) c.damage(scratch);

        // The stop is sent on what this start logs, not the first one.
        fs::remove_all(scratch.log_dir());
        auto r = start_until(scratch, c.refused ? "never logged" : c.run_until);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        logged += log_text(scratch);
        for (const auto& text : c.said) {
            EXPECT_NE(logged.find(text), std::string::npos) << text << "\n" << logged;
            if (c.refused) {
                EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
            }
        }
        EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
        if (c.check) c.check(scratch);
        if (c.refused) {
            // The damaged file stays as it was, for the user to restore or look at.
            EXPECT_TRUE(fs::exists(store_file(scratch)));
        } else {
            expect_main_file_whole(scratch);
        }
    }
}

} // namespace
