#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "events/response.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The session user's events, latest event date first.
namespace veldana::events {

// One events query and one counts aggregation over "photos". Rows that do not
// decode are left out and logged; where the counts aggregation fails, the
// events it concerns carry the counts of their own lists and a warning is logged.
Result<std::vector<EventResponse>> list_user_events(const db::Database& db, const auth::AuthService& auth,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<std::int64_t> skip);

// Events whose name, description, location or a tag contains `query` literally,
// ignoring case. Counts are those of the events' own lists; a row that does not
// decode fails the search.
Result<std::vector<EventResponse>> search_events(const db::Database& db, const auth::AuthService& auth,
                                                 std::string_view query, std::optional<std::int64_t> limit);

} // namespace veldana::events
