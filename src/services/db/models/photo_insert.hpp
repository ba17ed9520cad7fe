#pragma once

#include "bson/value.hpp"
#include "db/collections.hpp"
#include "db/models/photo.hpp"
#include "error/result.hpp"

namespace veldana::db::models {

// Inserts one new photo in its written form and returns the id it was stored
// under: the photo's own id, or the ObjectId the store generated and placed
// first. A photo that does not encode fails before anything is sent
// (AppError::Database); a taken id fails with the store's duplicate-key error.
Result<bson::ObjectId> insert_photo(const PhotoCollection& photos, const Photo& photo);

} // namespace veldana::db::models
