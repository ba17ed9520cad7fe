#pragma once

#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over SQLite: connections with a cache of prepared
// statements, and a bounded pool of them.
namespace veldana::db::store {

class Connection;

// SQLite's own words when an error says the file itself is bad (not a database,
// or a page that does not read as one); none for any other error.
std::optional<std::string> damage_of(const AppError& error);

// True when an error says the store cannot write for now (its disk full, the
// file read-only, locked or failing to write), as opposed to a refused
// command: the work waits for it, as for an outage.
bool cannot_write(const AppError& error);

// A prepared statement borrowed from its connection's cache; reset on release.
class Statement {
public:
    Statement(Statement&& other) noexcept : conn_(other.conn_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind_blob(int index, std::string_view bytes);

    // true: a row is ready; false: done.
    Result<bool> step();
    Status run(); // steps to the end
    // Back to before the first step, for new bindings.
    void reset();

    std::int64_t column_int64(int i) const;
    std::span<const std::uint8_t> column_blob(int i) const;
    std::string column_text(int i) const;
    // Steps SQLite spent walking a table or index from end to end since the last call.
    std::uint64_t take_full_scan_steps();

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    Connection* conn_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // `path` ":memory:" opens a private in-memory database.
    static Result<std::unique_ptr<Connection>> open(const std::string& path);
    ~Connection();

    Status exec(std::string_view sql);
    // One statement through the cache: what runs on every operation (transaction
    // control, savepoints) is parsed once per connection.
    Status run(const std::string& sql);
    Result<Statement> prepare(const std::string& sql);
    AppError error(std::string_view context) const;
    std::int64_t last_insert_rowid() const;
    // Copies every write of the write-ahead log into the main file and empties the log.
    Status checkpoint();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Connections handed to one thread at a time; at most `capacity` exist.
class ConnectionPool {
public:
    ConnectionPool(std::string path, std::size_t capacity) : path_(std::move(path)), capacity_(capacity) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        ~Lease();
        Connection& operator*() const { return *conn_; }
        Connection* operator->() const { return conn_.get(); }

    private:
        ConnectionPool* pool_;
        std::unique_ptr<Connection> conn_;
    };

    // Fails once the pool is closed.
    Result<Lease> acquire();
    // Closes the idle connections now and the leased ones as they come back;
    // acquire fails from here on.
    void close();

private:
    void release(std::unique_ptr<Connection> conn);

    std::string path_;
    std::size_t capacity_;
    rt::Mutex mu_;
    std::size_t open_ VELDANA_GUARDED_BY(mu_) = 0;
    bool closed_ VELDANA_GUARDED_BY(mu_) = false;
    std::condition_variable_any cv_;
    std::vector<std::unique_ptr<Connection>> idle_ VELDANA_GUARDED_BY(mu_);
};

// BEGIN … COMMIT, rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, bool write);
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

} // namespace veldana::db::store
