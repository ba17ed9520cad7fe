#pragma once

#include "db/store/backend.hpp"
#include "error/result.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace veldana::db {

// The engine a MONGODB_URI names:
//   mongodb://… and mongodb+srv://…  MongoDB through libmongoc's client pool;
//   embedded:                        the embedded store in `{app_data_dir}/db/`;
//   embedded:/some/folder            the embedded store in that folder;
//   embedded::memory:                an embedded store in memory (tests).
// Any other scheme is AppError::Config.
Result<std::shared_ptr<Backend>> open_backend(std::string_view uri, const std::filesystem::path& app_data_dir);

} // namespace veldana::db
