#pragma once

#include "db/store/backend.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace veldana::db {

inline constexpr std::string_view default_db_name = "facial_recognition";

// The managed database connection: the client made from MONGODB_URI and the
// handle of the database MONGODB_DB_NAME, answered a ping before it is handed out.
class DatabaseConnection {
public:
    // `app_data_dir` holds the embedded store of a plain "embedded:" URI. A failure
    // to build the client, open the database or get the ping answered is AppError::Database.
    static Result<DatabaseConnection> connect(std::string_view uri, std::string_view db_name,
                                              const std::filesystem::path& app_data_dir);

    // The database handle shared by every command and background task.
    const Database& db() const { return database_; }
    const Database& database() const { return database_; }
    const std::shared_ptr<Backend>& client() const { return database_.backend(); }
    // At exit: every handle of this connection fails afterwards.
    Status close() const { return database_.backend()->close(); }

private:
    explicit DatabaseConnection(Database database) : database_(std::move(database)) {}
    Database database_;
};

} // namespace veldana::db
