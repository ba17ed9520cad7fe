#pragma once

#include "db/store/database.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A database that holds nothing while the application data folder still holds
// what an earlier run left (the queue snapshot, the face vectors): the studio's
// records were lost, or the program points at another database than before.
// Either way the user must hear of it before anything is written over it.
namespace veldana::db::empty_store {

// What an earlier run leaves in the application data folder, by path.
std::vector<std::string> earlier_life_signs(const std::filesystem::path& app_data_dir);

// When `db` has no collection at all and the folder shows an earlier life: logs
// an error and prints it on standard error, saying that the migrations will run
// over the empty database. Returns the sentence said, for the page to show.
std::optional<std::string> report_if_empty(const Database& db, const std::filesystem::path& app_data_dir);

} // namespace veldana::db::empty_store
