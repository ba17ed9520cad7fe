#include "db/models/photo_insert.hpp"

namespace veldana::db::models {

Result<bson::ObjectId> insert_photo(const PhotoCollection& photos, const Photo& photo) {
    VELDANA_TRY_ASSIGN(auto inserted, photos.insert_one(photo));
    if (const auto* id = inserted.inserted_id.get_if<bson::ObjectId>()) return *id;
    // The store reports the `_id` it stored; a photo's id is always an ObjectId.
    return AppError::database(LowerError{"Kind: Internal error: inserted id is not an ObjectId, labels: {}",
                                         "Error { kind: Internal, labels: {} }"});
}

} // namespace veldana::db::models
