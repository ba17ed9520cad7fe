#pragma once

#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace veldana::photos {

// {name, size, modified}: the path's last component (or "unknown"), the length,
// and the modification time in whole seconds since the epoch as decimal text.
// Links are followed; a time before 1970 is refused.
Result<nlohmann::ordered_json> get_file_info(const std::string& path);

} // namespace veldana::photos
