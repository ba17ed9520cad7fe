#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "photos/response.hpp"

#include <string_view>
#include <vector>

namespace veldana::photos {

inline constexpr std::string_view log_target = "veldana_lib::commands::photos";

// Every photo of one event of the session user: photos in no folder first, then
// by folder name, inside a folder by natural file-name order. Rows that do not
// decode are logged and left out.
Result<std::vector<PhotoResponse>> get_photos(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id);

} // namespace veldana::photos
