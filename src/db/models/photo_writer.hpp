#pragma once

#include "bson/value.hpp"
#include "db/collections.hpp"
#include "db/models/face.hpp"
#include "db/models/photo.hpp"
#include "error/result.hpp"

#include <vector>

// The one written form of a photo document and of the face list stored in it.
namespace veldana::db::models {

// Keys in declaration order: `_id`, `studio_id`, `folder_name`, the thumbnail
// fields and `sort_name` left out when absent, the other optional fields Null.
// Unsigned sizes are Int64; a `file_size` above 2^63 - 1 fails with
// AppError::Bson and no document results.
Result<bson::Document> serialize_photo(const Photo& photo);

// The `faces` array exactly as serialize_photo writes it, for a `$set` update.
// Building it in memory cannot fail.
bson::Array faces_to_bson(const std::vector<Face>& faces);

// Inserts one new photo and returns the id it was stored under: the photo's
// own id, or the ObjectId the store generated and placed first. A photo that
// does not encode fails before anything is sent (AppError::Database).
Result<bson::ObjectId> insert_photo(const PhotoCollection& photos, const Photo& photo);

} // namespace veldana::db::models
