#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "python_server/server.hpp"
#include "rt/cancellation.hpp"

#include <nlohmann/json.hpp>

// Database and vector-store statistics: the figures of get_mongo_stats and get_qdrant_stats.
namespace veldana::billing::stats {

// The ten figures of get_mongo_stats; dbStats failing fails it, a failed count reads 0.
Result<nlohmann::ordered_json> mongo_stats(const db::Database& db, const bson::ObjectId& user_id);

// GET /api/qdrant/status of the sidecar that runs now, as JSON; Unavailable
// without a sidecar, on a transport failure or a status outside 200-299.
Result<nlohmann::json> qdrant_status(const python_server::PythonServer& server,
                                     const rt::CancellationToken& token = {});

// The five members of the sidecar's status answer, defaults for the rest.
nlohmann::ordered_json qdrant_stats_from(const nlohmann::json& status);

} // namespace veldana::billing::stats
