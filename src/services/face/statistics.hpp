#pragma once

#include "bson/object_id.hpp"
#include "bson/value.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// How far face recognition has got for one event, read from its photo records.
namespace veldana::face::statistics {

using Json = nlohmann::ordered_json;

// A "$sum" as the store returns it (32- or 64-bit integer, double), as a
// 32-bit count: saturated at the type's bounds, fractions dropped; 0 for
// anything else.
std::int32_t sum_as_count(const bson::Value* value);

// {"photo_count", "face_count", "processed_faces" (processed photos)}.
Result<Json> event_stats(const db::Database& db, const bson::ObjectId& event);

// The progress record, with "idle", "processing" or "completed".
Result<Json> processing_status(const db::Database& db, const bson::ObjectId& event, const std::string& event_id_text);

// The event's processed photos with their face counts, largest count first;
// documents that are no photos are skipped with a warning.
Result<Json> processed_photos(const db::Database& db, const bson::ObjectId& event);

} // namespace veldana::face::statistics
