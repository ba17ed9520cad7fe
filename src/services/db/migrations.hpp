#pragma once

#include "bson/value.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

// Bookkeeping of the one-time database migrations (one document per applied id
// in "migrations": {_id: id, applied_at: DateTime}) and the sort-name backfill.
// The start-up runs the migrations in order, checking and marking each here.
namespace veldana::db {

inline constexpr std::string_view kMigrationEventsUserIdIndex = "001-events-user-id-index";
inline constexpr std::string_view kMigrationEventsUserIdBackfill = "002-events-user-id-backfill";
inline constexpr std::string_view kMigrationGalleryIndexes = "003-gallery-indexes";
inline constexpr std::string_view kMigrationPhotosSortNameBackfill = "004-photos-sort-name-backfill";
inline constexpr std::string_view kMigrationEventsSlugIndex = "005-events-slug-index";

// Updates of one backfill run in flight at once.
inline constexpr std::size_t kBackfillChunkSize = 32;

// Whether a record with this id exists; its contents are not looked at.
Result<bool> is_migration_applied(const Database& db, std::string_view id);

// Records the id with the current time, once: marking it again keeps the first time.
Status mark_migration_applied(const Database& db, std::string_view id);

// Gives every photo within `scope` (a filter; empty for all photos) whose
// `sort_name` is missing or Null the natural sort key of its `filename`, else of
// its `original_filename`. Returns how many photos the writes changed. A write
// that fails is logged and the others go on, but the run then fails with the
// first such error, as it does when the read broke off: a run reports success
// only when every selected photo got its key, so that a migration marked after
// it leaves no photo behind. `stop` cancels between chunks of writes.
Result<std::uint64_t> backfill_sort_names(const Database& db, const bson::Document& scope, std::stop_token stop = {});

} // namespace veldana::db
