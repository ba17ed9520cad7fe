/*
 * Warns when the database holds no collections although files on disk show that the program ran
 * before. It only reports, and leaves both the database and the files as they are.
 */
#include "db/empty_store.hpp"

#include "logging/log.hpp"

#include <cstdio>
#include <system_error>

namespace veldana::db::empty_store {

namespace {
constexpr std::string_view log_target = "veldana_lib::db::empty_store";
}

std::vector<std::string> earlier_life_signs(const std::filesystem::path& app_data_dir) {
    std::vector<std::string> signs;
    for (const auto& file :
         {app_data_dir / "queues" / "queue.json", app_data_dir / "face-data" / "vectors" / "snapshot.bin"}) {
        // With the error_code overload a path that cannot be checked counts as absent instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) signs.push_back(file.string());
    }
    return signs;
}

// Call before anything creates a collection, since a single name ends the check. A failed listing
// also gives nullopt: it does not prove the database empty.
std::optional<std::string> report_if_empty(const Database& db, const std::filesystem::path& app_data_dir) {
    auto names = db.list_collection_names();
    if (!names || !names->empty()) return std::nullopt;
    const auto signs = earlier_life_signs(app_data_dir);
    if (signs.empty()) return std::nullopt;
    std::string listed;
    for (const auto& s : signs) listed += (listed.empty() ? "" : ", ") + s;
    const std::string sentence = "The database " + db.name() + " is empty, but files of an earlier run remain (" +
                                 listed +
                                 "): its events and photos are not in this database. The migrations now run over the "
                                 "empty database; to get the studio's records back, stop Veldana and restore the "
                                 "database from a backup copy.";
    log::error(log_target, sentence);
    // Repeated on stderr and flushed at once, so the message does not depend on the log alone.
    std::fputs((sentence + "\n").c_str(), stderr);
    std::fflush(stderr);
    return sentence;
}

} // namespace veldana::db::empty_store
