/*
 * Opens the backend for a URI, binds it to a database name and hands out the connection only after
 * a ping succeeds, so a dead server shows up here and not at the first query.
 */
#include "db/connection.hpp"

#include "db/store/error.hpp"
#include "db/store/open.hpp"
#include "logging/log.hpp"

namespace veldana::db {

namespace {
constexpr std::string_view log_target = "veldana_lib::db::connection";
}

Result<DatabaseConnection> DatabaseConnection::connect(std::string_view uri, std::string_view db_name,
                                                       const std::filesystem::path& app_data_dir) {
    auto backend = open_backend(uri, app_data_dir);
    if (!backend) {
        const AppError& e = backend.error();
        // Database errors pass unchanged; other kinds are rewrapped, so callers meet a single
        // error variant.
        if (e.is(AppError::Variant::Database)) return std::move(backend).error();
        return store_error(ErrorKind::InvalidArgument, 0, e.text());
    }
    // An empty name selects the default database.
    Database database(std::move(*backend), std::string(db_name.empty() ? default_db_name : db_name));
    auto pong = database.run_command(bson::Document{{"ping", 1}});
    if (!pong) return std::move(pong).error();
    log::info(log_target, "database connection ready", {{"database", database.name()}});
    return DatabaseConnection(std::move(database));
}

} // namespace veldana::db
