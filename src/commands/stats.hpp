#pragma once

#include "bson/object_id.hpp"
#include "commands/dispatch.hpp"
#include "db/store/database.hpp"

#include <nlohmann/json.hpp>

// Database and vector-store statistics: get_mongo_stats and get_qdrant_stats.
// Both count every studio's records, so they are for administrators.
namespace veldana::commands {

// The ten figures of get_mongo_stats; dbStats failing fails it, a failed count reads 0.
Result<nlohmann::ordered_json> mongo_stats(const db::Database& db, const bson::ObjectId& user_id);

// The five members of the sidecar's status answer, defaults for the rest.
nlohmann::ordered_json qdrant_stats_from(const nlohmann::json& status);

Status register_stats(Registry& r);

} // namespace veldana::commands
