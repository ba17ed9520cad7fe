/*
 * Gives each test a fresh store with two logged-in users, plus ways to cause failures and to read
 * what was logged. SetUp wraps the embedded store's client in FaultyBackend and builds db_ on the
 * wrapper, so the helpers here, the session services and code given db_ all pass through its
 * switches. A test arms a switch with fail(), runs the code it is testing, and looks at the
 * result, the stored records or logs(). The log capture is one object for the whole process, so
 * SetUp empties it once the logins are done.
 */
#pragma once

#include "auth/password.hpp"
#include "auth/service.hpp"
#include "db/collections.hpp"
#include "db/connection.hpp"
#include "db/store/backend.hpp"
#include "logging/pipeline.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Two studios on one embedded in-memory store, each logged in through its own
// session service, and helpers that write records as other parts of the system
// (or older versions of it) leave them.
namespace veldana::test {

// The embedded store with switches that make chosen operations fail as a
// database client would, to reach the failure paths of the commands.
class FaultyBackend : public db::Backend {
public:
    // Shares ownership of the real store. A call whose switch is not armed is forwarded with its
    // arguments unchanged.
    explicit FaultyBackend(std::shared_ptr<db::Backend> inner) : inner_(std::move(inner)) {}

    // "aggregate:photos", "insert_many:deletion_jobs", "remove:photos", ...;
    // "aggregate-row:photos" answers the aggregation with rows that fail to read;
    // "miss:users" answers every find with nothing, as a read taken just before
    // another caller's write does.
    void fail(std::string op) {
        // A switch stays armed for every matching call until heal(). Names are compared exactly
        // and only by the methods that call fails(), so "count_documents:photos" would change
        // nothing.
        std::lock_guard lock(mu_);
        failing_.insert(std::move(op));
    }
    void heal() {
        // Disarms all switches at once; there is no way to disarm a single one.
        std::lock_guard lock(mu_);
        failing_.clear();
    }

    Result<db::InsertOneResult> insert_one(std::string_view d, std::string_view c, bson::Document doc) override {
        // The switch is tested before the inner call, so a failed insert leaves the store
        // untouched.
        if (fails("insert_one", c)) return error();
        return inner_->insert_one(d, c, std::move(doc));
    }
    Result<db::InsertManyResult> insert_many(std::string_view d, std::string_view c, std::vector<bson::Document> docs,
                                             const db::InsertManyOptions& o) override {
        // The batch is refused as a whole: none of its documents is stored.
        if (fails("insert_many", c)) return error();
        return inner_->insert_many(d, c, std::move(docs), o);
    }
    Result<db::Cursor> find(std::string_view d, std::string_view c, const bson::Document& f,
                            const db::FindOptions& o) override {
        // With both "find" and "miss" armed for a collection, the error wins.
        if (fails("find", c)) return error();
        // Every stored document has an _id, so this filter matches none. The caller gets an
        // ordinary empty cursor, not an error, and takes the path for a record that does not
        // exist.
        if (fails("miss", c)) return inner_->find(d, c, bson::Document{{"_id", bson::Document{{"$exists", false}}}}, o);
        return inner_->find(d, c, f, o);
    }
    Result<std::optional<bson::Document>> find_one_and_update(std::string_view d, std::string_view c,
                                                              const bson::Document& f, const bson::Document& u,
                                                              const db::FindOneAndUpdateOptions& o) override {
        // Has no switch: neither a "find" nor an "update" fault on the collection affects this
        // call.
        return inner_->find_one_and_update(d, c, f, u, o);
    }
    Result<db::UpdateResult> update(std::string_view d, std::string_view c, const bson::Document& f,
                                    const bson::Document& u, const db::UpdateOptions& o, bool many) override {
        // One switch covers updates of one document and of many.
        if (fails("update", c)) return error();
        return inner_->update(d, c, f, u, o, many);
    }
    Result<db::DeleteResult> remove(std::string_view d, std::string_view c, const bson::Document& f,
                                    bool many) override {
        // A refused remove deletes nothing, so the records are still there for a test to check.
        if (fails("remove", c)) return error();
        return inner_->remove(d, c, f, many);
    }
    Result<std::int64_t> count_documents(std::string_view d, std::string_view c, const bson::Document& f,
                                         const db::CountOptions& o) override {
        // Has no switch, so counts stay correct while other operations on the collection fail.
        return inner_->count_documents(d, c, f, o);
    }
    Result<db::Cursor> aggregate(std::string_view d, std::string_view c,
                                 const std::vector<bson::Document>& p) override {
        // "aggregate" fails the call itself. "aggregate-row" lets the real pipeline run and fails
        // only when rows are read, which reaches the error handling inside a caller's read loop.
        if (fails("aggregate", c)) return error();
        VELDANA_TRY_ASSIGN(auto rows, inner_->aggregate(d, c, p));
        if (fails("aggregate-row", c)) return db::Cursor(std::make_unique<FailingRows>(std::move(rows)));
        return rows;
    }
    Result<std::vector<std::string>> create_indexes(std::string_view d, std::string_view c,
                                                    const std::vector<db::IndexModel>& i) override {
        return inner_->create_indexes(d, c, i);
    }
    Result<std::vector<bson::Document>> list_indexes(std::string_view d, std::string_view c) override {
        return inner_->list_indexes(d, c);
    }
    Status drop_collection(std::string_view d, std::string_view c) override { return inner_->drop_collection(d, c); }
    Result<bson::Document> run_command(std::string_view d, const bson::Document& cmd) override {
        return inner_->run_command(d, cmd);
    }
    Result<std::vector<std::string>> list_collection_names(std::string_view d) override {
        return inner_->list_collection_names(d);
    }
    Status drop_database(std::string_view d) override { return inner_->drop_database(d); }

private:
    // A cursor each of whose rows reads as an error, as undecodable rows do.
    class FailingRows : public db::CursorSource {
    public:
        // Takes over the real cursor, which decides how many errors are handed out.
        explicit FailingRows(db::Cursor inner) : inner_(std::move(inner)) {}
        // Gives one error per real row and then a normal end: three rows read as three errors
        // followed by nullopt. An aggregation that matches nothing therefore shows no error at
        // all, so a test needs at least one matching record.
        Result<std::optional<bson::Document>> next() override {
            VELDANA_TRY_ASSIGN(auto row, inner_.next());
            if (!row) return std::nullopt;
            return error();
        }

    private:
        db::Cursor inner_;
    };

    // Builds the same "operation:collection" text that fail() stores. The database name plays no
    // part.
    bool fails(std::string_view op, std::string_view coll) {
        std::lock_guard lock(mu_);
        return failing_.contains(std::string(op) + ":" + std::string(coll));
    }
    // The fixed message and the name "TestFault" let a test tell this failure from a real one.
    static AppError error() { return AppError::database({"connection reset by test", "TestFault"}); }

    std::shared_ptr<db::Backend> inner_;
    std::mutex mu_;
    std::set<std::string> failing_; // guarded by mu_
};

// The lines of the event commands' log target.
class LogCapture : public logging::Pipeline {
public:
    // The parse result is dereferenced unchecked, so the filter text must be valid.
    LogCapture() : Pipeline(*logging::Filter::parse("veldana_lib::commands=debug")) {}
    void emit(log::Level, std::string_view, std::string_view message, log::Fields fields) override {
        // Each line is a flat JSON object: the message and the fields side by side, with values
        // keeping their types, so numbers compare as numbers. A field called "message" would
        // replace the text that with_message() searches.
        nlohmann::json line{{"message", std::string(message)}};
        for (const auto& f : fields) std::visit([&](const auto& v) { line[std::string(f.name)] = v; }, f.value);
        // Taken only once the line is built, so threads that log at the same time wait just for
        // the append.
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    // emit() stores lines at once, so there is nothing to flush.
    void flush(std::chrono::milliseconds) override {}
    // Matches the whole message, not a part of it. The lines are copied, so the result stays valid
    // after clear() or further logging.
    std::vector<nlohmann::json> with_message(std::string_view message) {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& l : lines_)
            if (l["message"] == message) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

    static LogCapture& instance() {
        // The static's initialiser runs once, even with several threads, so the pipeline is
        // installed a single time. Lines logged before the first call are not captured.
        static std::shared_ptr<LogCapture> c = [] {
            auto p = std::make_shared<LogCapture>();
            logging::install(p);
            return p;
        }();
        return *c;
    }

private:
    std::mutex mu_;
    std::vector<nlohmann::json> lines_; // guarded by mu_
};

class EventsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "events_test", scratch());
        // A failed ASSERT in SetUp makes the test framework skip the test body, so db_ is never
        // used while empty.
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        // The wrapper holds its own shared pointer to the client, which keeps it alive after conn
        // goes out of scope.
        faulty_ = std::make_shared<FaultyBackend>(conn->client());
        db_.emplace(faulty_, "events_test");
        // Needs db_, because login() inserts the user there before logging in.
        a_ = login("studio-a");
        b_ = login("studio-b");
        // Drops the lines of earlier tests and of the two logins. The first call also installs the
        // capture.
        logs().clear();
    }

    static std::filesystem::path scratch() { return test_scratch_dir("veldana-events"); }

    // Adds the user and logs in through a new service, so a_ and b_ hold separate sessions. A
    // login that fails marks the test as failed but still returns the service, now without a
    // session.
    std::unique_ptr<auth::AuthService> login(const std::string& name) {
        // The cheapest bcrypt cost: these suites test events, not hashing.
        static const std::string hashed = auth::password::hash("pw", 4).value();
        auto r = db_->collection("users").insert_one(bson::Document{{"username", name}, {"password_hash", hashed}});
        EXPECT_TRUE(r.ok());
        auto service = std::make_unique<auth::AuthService>(*db_);
        auto user = service->login(name, "pw");
        EXPECT_TRUE(user.ok()) << user.error().debug();
        return service;
    }

    // The service must be logged in: the session is dereferenced unchecked.
    static bson::ObjectId user_of(const auth::AuthService& auth) { return auth.current_session()->user_id; }

    // An event document as stored by create_event, with `extra` set over it.
    bson::ObjectId add_event(const auth::AuthService& owner, const std::string& name, bson::Document extra = {}) {
        // One id fills both user_id and studio_id; pass either in `extra` to make them differ.
        const auto user = user_of(owner);
        bson::Document doc{{"user_id", user},
                           {"studio_id", user},
                           {"name", name},
                           {"description", nullptr},
                           {"date", bson::DateTime{1714521600000}},
                           {"location", nullptr},
                           {"photos", bson::Array{}},
                           {"people", bson::Array{}},
                           {"created_at", bson::DateTime{1714521600000}},
                           {"updated_at", bson::DateTime{1714521600000}},
                           {"cover_photo", nullptr},
                           {"portrait_cover_url", nullptr},
                           {"landscape_cover_url", nullptr},
                           {"tags", bson::Array{}},
                           {"is_live", false}};
        // Replaces a default or adds a new field: {"is_live", true} overrides the false above, and
        // the other defaults stay.
        for (auto& e : extra) doc.set(e.key, e.value);
        auto r = db_->collection("events").insert_one(std::move(doc));
        EXPECT_TRUE(r.ok());
        // The id is read back as an ObjectId, so an "_id" given in `extra` has to be one.
        return r->inserted_id.as_object_id();
    }

    // Nothing checks that the event exists, so a test can also store a photo of a missing event.
    // The defaults hold no thumbnail key and no processing state; a test that needs them passes
    // them in `extra`.
    bson::ObjectId add_photo(const bson::ObjectId& event, const std::string& filename, bson::Document extra = {}) {
        // Path, key and hash are derived from the filename: "a.jpg" gets the hash "h-a.jpg". The
        // same filename in two events gives different keys but equal hashes, unless `extra` sets
        // another hash.
        bson::Document doc{{"event_id", event},
                           {"filename", filename},
                           {"original_filename", filename},
                           {"file_path", "/photos/" + filename},
                           {"r2_key", "studios/x/events/" + event.to_hex() + "/photos/" + filename},
                           {"file_size", std::int64_t{1000}},
                           {"mime_type", "image/jpeg"},
                           {"width", std::int64_t{10}},
                           {"height", std::int64_t{10}},
                           {"hash", "h-" + filename},
                           {"faces", bson::Array{}},
                           {"uploaded_at", bson::DateTime{1714521600000}},
                           {"tags", bson::Array{}}};
        for (auto& e : extra) doc.set(e.key, e.value);
        auto r = db_->collection("photos").insert_one(std::move(doc));
        EXPECT_TRUE(r.ok());
        return r->inserted_id.as_object_id();
    }

    // Reads through the faulty backend like everything else, so call heal() first if reads of
    // events were made to fail.
    bson::Document stored_event(const bson::ObjectId& id) {
        auto doc = db_->collection("events").find_one(bson::Document{{"_id", id}});
        EXPECT_TRUE(doc.ok() && doc->has_value());
        // After a failed read the test is already marked as failed; the empty document lets it run
        // on to its other checks.
        return doc.ok() && doc->has_value() ? **doc : bson::Document{};
    }

    static LogCapture& logs() { return LogCapture::instance(); }

    // Kept so that tests can call fail() and heal() on the backend db_ already uses.
    std::shared_ptr<FaultyBackend> faulty_;
    // Empty until SetUp has a backend to build it on. Members are destroyed in reverse order, so
    // the two services go before the database and the backend.
    std::optional<db::Database> db_;
    std::unique_ptr<auth::AuthService> a_;
    std::unique_ptr<auth::AuthService> b_;
};

} // namespace veldana::test
