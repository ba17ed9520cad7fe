#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

// The face groups of one event, computed from the faces its processed photos hold.
namespace veldana::face::clustering {

// The clusters as the front end shows them: largest first, each with its
// representative face, counts and photo ids. [] when the event holds no face.
Result<nlohmann::ordered_json> cluster_event_faces(const db::Database& db, const bson::ObjectId& event,
                                                   float threshold);

} // namespace veldana::face::clustering
