#include "bson/codec.hpp"
#include "db/connection.hpp"
#include "fixture.hpp"

#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    auto conn = DatabaseConnection::connect("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300",
                                            "facial_recognition", {});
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

// Raw documents decoded one by one as they are asked for, as the MongoDB
// driver's cursor hands them over.
class RawSource final : public CursorSource {
public:
    explicit RawSource(std::vector<std::vector<std::uint8_t>> raw) : raw_(std::move(raw)) {}
    Result<std::optional<bson::Document>> next() override {
        if (pos_ >= raw_.size()) return std::optional<bson::Document>{};
        VELDANA_TRY_ASSIGN(auto doc, bson::decode(raw_[pos_++]));
        return std::optional<bson::Document>(std::move(doc));
    }

private:
    std::vector<std::vector<std::uint8_t>> raw_;
    std::size_t pos_ = 0;
};

TEST(Cursor, ADocumentThatDoesNotDecodeSkipsOnlyItself) {
    // {"a": <element of the unassigned type 0x20>}
    const std::vector<std::uint8_t> undecodable{12, 0, 0, 0, 0x20, 'a', 0, 1, 0, 0, 0, 0};
    auto doc = [](int id) { return *bson::encode(bson::Document{{"_id", id}}); };
    Cursor cursor(std::make_unique<RawSource>(std::vector{doc(1), undecodable, doc(3)}));
    auto first = cursor.next();
    ASSERT_TRUE(first && first->has_value());
    auto second = cursor.next();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(AppError::Variant::BsonDeserialize)) << second.error().debug();
    auto third = cursor.next();
    ASSERT_TRUE(third && third->has_value()) << "the cursor went on after the refused document";
    EXPECT_EQ(*(*third)->get("_id"), bson::Value(3));
    auto end = cursor.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

// The first message a client sends to a listener on 127.0.0.1: its handshake.
class HandshakeRecorder {
public:
    HandshakeRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            char buf[4096];
            // The message starts with its own little-endian length.
            while (received_.size() < 4 || received_.size() < message_length()) {
                pollfd c{conn, POLLIN, 0};
                if (::poll(&c, 1, 10000) != 1) break;
                const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(conn);
        });
    }
    ~HandshakeRecorder() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Waits for the handshake; empty when none came.
    std::string take() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    std::size_t message_length() const {
        const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
        return std::size_t(b[0]) | std::size_t(b[1]) << 8 | std::size_t(b[2]) << 16 | std::size_t(b[3]) << 24;
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string received_;
};

// The program sets no client option of its own: the handshake carries the
// driver's metadata and no application name.
TEST(MongoStore, TheHandshakeCarriesNoApplicationName) {
    HandshakeRecorder server;
    ASSERT_NE(server.port(), 0);
    auto backend = open_backend("mongodb://127.0.0.1:" + std::to_string(server.port()) +
                                    "/?serverSelectionTimeoutMS=2000&connectTimeoutMS=2000",
                                {});
    ASSERT_TRUE(backend) << backend.error().debug();
    Database db(*backend, "facial_recognition");
    EXPECT_FALSE(db.run_command(bson::Document{{"ping", 1}}));
    const std::string hello = server.take();
    ASSERT_NE(hello.find("mongoc"), std::string::npos) << "no handshake came";
    EXPECT_EQ(hello.find("application"), std::string::npos);
    EXPECT_EQ(hello.find("veldana"), std::string::npos);
}

TEST(MongoStore, AMalformedUriIsRefused) {
    auto backend = open_backend("mongodb://user:hunter2@", {});
    ASSERT_FALSE(backend);
    EXPECT_TRUE(backend.error().is(AppError::Variant::Database));
    EXPECT_EQ(backend.error().debug().find("hunter2"), std::string::npos) << backend.error().debug();
}

} // namespace
} // namespace veldana::db
