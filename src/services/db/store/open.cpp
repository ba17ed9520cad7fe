/*
 * The URI's prefix alone picks the storage engine; the chosen store is opened and handed back
 * through the shared Backend interface.
 */
#include "db/store/open.hpp"

#include "db/store/embedded_store.hpp"
#include "db/store/mongo_store.hpp"

namespace veldana::db {

Result<std::shared_ptr<Backend>> open_backend(std::string_view uri, const std::filesystem::path& app_data_dir) {
    constexpr std::string_view embedded = "embedded:";
    if (uri.starts_with("mongodb://") || uri.starts_with("mongodb+srv://")) {
        VELDANA_TRY_ASSIGN(auto store, store::MongoStore::open(uri));
        return std::shared_ptr<Backend>(std::move(store));
    }
    if (uri.starts_with(embedded)) {
        std::string_view rest = uri.substr(embedded.size());
        std::optional<std::filesystem::path> folder;
        // The prefix is already cut off, so "embedded::memory:" leaves ":memory:", which becomes
        // no folder at all, while "embedded:/data/x" leaves "/data/x".
        if (rest == ":memory:") {
            folder = std::nullopt;
        } else if (rest.empty()) {
            // Only the bare "embedded:" form depends on app_data_dir; the other two work when it
            // is empty.
            if (app_data_dir.empty()) return AppError::config("embedded: needs the application data folder");
            folder = app_data_dir / "db";
        } else {
            folder = std::filesystem::path(rest);
        }
        VELDANA_TRY_ASSIGN(auto store, store::EmbeddedStore::open(folder));
        return std::shared_ptr<Backend>(std::move(store));
    }
    return AppError::config("MONGODB_URI must start with mongodb://, mongodb+srv:// or embedded:");
}

} // namespace veldana::db
