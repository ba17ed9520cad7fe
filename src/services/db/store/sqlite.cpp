/*
 * Wraps SQLite in owning types that nest: the pool lends a Connection through a Lease, the
 * Connection lends cached statements, and a Transaction runs its control commands through that
 * cache. Statements and Transactions hold a bare pointer to their Connection, so they must be gone
 * before the Lease is. SQLite failures become AppErrors with the result code inside, which
 * damage_of and cannot_write read back.
 */
#include "db/store/sqlite.hpp"

#include "db/store/error.hpp"
#include "db/store/write_fault.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace veldana::db::store {

std::optional<std::string> damage_of(const AppError& error) {
    const auto code = error_code(error);
    if (!code) return std::nullopt;
    // The low byte of an extended code is its primary code: SQLITE_IOERR_FSYNC, 1034, gives 10,
    // which is SQLITE_IOERR.
    const int primary = *code & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return std::nullopt;
    return std::string(sqlite3_errstr(primary));
}

bool cannot_write(const AppError& error) {
    const auto code = error_code(error);
    // Only this engine's errors carry SQLite's codes; a server's codes mean other things.
    if (!code || error.lower()->debug.find("message: \"embedded store ") == std::string::npos) return false;
    switch (*code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return true;
    default: return false;
    }
}

// The statement stays in the connection's cache, so it is reset, not finalized. A statement left
// mid-way would keep its read open, and old bindings would reach the next borrower. A moved-from
// Statement holds null and does nothing.
Statement::~Statement() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
    // away afterwards.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A null pointer would bind SQL NULL; a pointer to "" with length 0 binds an empty blob
    // instead.
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
    return *this;
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return conn_->error("step");
}

void Statement::reset() { sqlite3_reset(stmt_); }

Status Statement::run() {
    while (true) {
        VELDANA_TRY_ASSIGN(bool row, step());
        if (!row) return ok_status();
    }
}

std::int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

// The bytes belong to SQLite and last only until the next step, reset or release of this
// statement; copy them to keep them.
std::span<const std::uint8_t> Statement::column_blob(int i) const {
    const void* data = sqlite3_column_blob(stmt_, i);
    int len = sqlite3_column_bytes(stmt_, i);
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
}

std::string Statement::column_text(int i) const {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    int len = sqlite3_column_bytes(stmt_, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len)) : std::string();
}

// The final 1 sets SQLite's counter back to zero, so each call reports only the steps since the
// one before.
std::uint64_t Statement::take_full_scan_steps() {
    return static_cast<std::uint64_t>(sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    const auto layer = write_fault::vfs_name();
    // NOMUTEX turns off SQLite's own locking of the connection, so only one thread may use it at a
    // time; the pool's leases provide that.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             layer ? layer->c_str() : nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails. The message is read from it
        // before it is closed, and closing null is harmless.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return store_error(ErrorKind::Connection, rc, "cannot open the embedded store at " + path + ": " + msg);
    }
    std::unique_ptr<Connection> conn(new Connection(db));
    // A locked database is retried for up to 30000 ms before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db, 30000);
    const bool memory = path == ":memory:";
    // This user's alone, whatever the umask: SQLite gives the -wal and -shm files
    // it creates the main file's mode.
    if (!memory) {
        for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), S_IRUSR | S_IWUSR);
    }
    // An in-memory database cannot use a write-ahead log.
    VELDANA_TRY(conn->exec(memory ? "PRAGMA journal_mode=MEMORY" : "PRAGMA journal_mode=WAL"));
    // A negative cache_size counts KiB, so -65536 is 64 MiB; mmap_size is in bytes, here 1 GiB.
    VELDANA_TRY(conn->exec(
        "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824"));
    return conn;
}

Connection::~Connection() {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while one is left and would
    // leave the database open.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

// cannot_write looks for the opening "embedded store " in the error's debug text, so keep that
// wording when changing this message.
AppError Connection::error(std::string_view context) const {
    return store_error(ErrorKind::Internal, sqlite3_extended_errcode(db_),
                       "embedded store " + std::string(context) + ": " + sqlite3_errmsg(db_));
}

Status Connection::exec(std::string_view sql) {
    char* err = nullptr;
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        return store_error(ErrorKind::Internal, sqlite3_extended_errcode(db_), "embedded store: " + msg);
    }
    return ok_status();
}

// The exact SQL text is the key and entries stay until the connection closes, so bind values
// rather than writing them into the text. Two live Statements of the same text share one handle;
// finish the first before preparing it again.
Result<Statement> Connection::prepare(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return Statement(this, it->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return error("prepare");
    cache_.emplace(sql, stmt);
    return Statement(this, stmt);
}

Status Connection::run(const std::string& sql) {
    VELDANA_TRY_ASSIGN(auto st, prepare(sql));
    return st.run();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Status Connection::checkpoint() {
    VELDANA_TRY_ASSIGN(auto st, prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    VELDANA_TRY_ASSIGN(bool row, st.step());
    // The first column is 1 when a reader kept the checkpoint from finishing.
    if (row && st.column_int64(0) != 0)
        return store_error(ErrorKind::Internal, SQLITE_BUSY,
                           "embedded store checkpoint: a reader kept the write-ahead log from being folded in");
    return ok_status();
}

ConnectionPool::Lease::~Lease() {
    if (conn_) pool_->release(std::move(conn_));
}

namespace {
AppError closed_error() { return store_error(ErrorKind::Connection, 0, "the embedded store is closed"); }
} // namespace

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
    rt::MutexLock lock(mu_);
    while (true) {
        if (closed_) return closed_error();
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(conn));
        }
        if (open_ < capacity_) break;
        // After waking, the loop checks everything again, since the pool may have closed or
        // another thread may have taken the connection.
        cv_.wait(lock);
    }
    // The slot is claimed before unlocking, so other threads cannot exceed the capacity while this
    // one opens the file without holding the lock.
    ++open_;
    lock.unlock();
    auto conn = Connection::open(path_);
    if (!conn) {
        rt::MutexLock relock(mu_);
        // A failed open gives the slot back and wakes one waiter, which can then try to open a
        // connection itself.
        --open_;
        cv_.notify_one();
        return std::move(conn).error();
    }
    return Lease(this, std::move(*conn));
}

void ConnectionPool::release(std::unique_ptr<Connection> conn) {
    rt::MutexLock lock(mu_);
    if (closed_) {
        --open_;
        lock.unlock();
        conn.reset(); // the last connection to close removes the write-ahead log
        return;
    }
    idle_.push_back(std::move(conn));
    cv_.notify_one();
}

void ConnectionPool::close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
        rt::MutexLock lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        // Leased connections stay counted until release sees closed_ and lowers the count for
        // each.
        open_ -= idle.size();
    }
    // Every waiter must wake to see closed_ and fail; the idle connections are then closed outside
    // the lock.
    cv_.notify_all();
    idle.clear();
}

Result<Transaction> Transaction::begin(Connection& conn, bool write) {
    // IMMEDIATE takes the write lock at the start, so a clash with another writer shows up here
    // and not halfway through the work.
    static const std::string begin_read = "BEGIN", begin_write = "BEGIN IMMEDIATE";
    VELDANA_TRY(conn.run(write ? begin_write : begin_read));
    return Transaction(&conn);
}

namespace {
const std::string rollback_sql = "ROLLBACK";
}

Transaction::~Transaction() {
    if (conn_) (void)conn_->run(rollback_sql);
}

Status Transaction::commit() {
    static const std::string commit_sql = "COMMIT";
    Connection* c = conn_;
    // Cleared first so that the destructor does not roll back again. commit may be called only
    // once, as a second call would find no connection.
    conn_ = nullptr;
    auto s = c->run(commit_sql);
    // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open; rolling
    // back keeps it from staying on a connection that returns to the pool.
    if (!s) (void)c->run(rollback_sql);
    return s;
}

} // namespace veldana::db::store
