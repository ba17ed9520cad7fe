#pragma once

#include "bson/value.hpp"
#include "db/models/face.hpp"
#include "db/models/photo.hpp"
#include "error/result.hpp"

#include <vector>

// The one written form of a photo document and of the face list stored in it
// (insert_photo, in photo_insert.hpp, stores it).
namespace veldana::db::models {

// Keys in declaration order: `_id`, `studio_id`, `folder_name`, the thumbnail
// fields and `sort_name` left out when absent, the other optional fields Null.
// Unsigned sizes are Int64; a `file_size` above 2^63 - 1 fails with
// AppError::Bson and no document results.
Result<bson::Document> serialize_photo(const Photo& photo);

// The `faces` array exactly as serialize_photo writes it, for a `$set` update.
// Building it in memory cannot fail.
bson::Array faces_to_bson(const std::vector<Face>& faces);

} // namespace veldana::db::models
