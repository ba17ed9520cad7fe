#pragma once

#include "db/connection.hpp"
#include "error/result.hpp"

// The index set of "people", "photos" and "events" that start-up creates.
namespace veldana::db::indexes {

// One createIndexes per collection in that order; the first failure skips the
// rest. A store without text indexes gets the rest of each collection's set.
Status create_indexes(const DatabaseConnection& connection);

} // namespace veldana::db::indexes
