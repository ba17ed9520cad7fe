#pragma once

#include "bson/value.hpp"
#include "db/models/face.hpp"
#include "db/models/metadata.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veldana::db::models {

// One uploaded image of an event: a document of "photos". Dates are
// milliseconds since the epoch, UTC. Fields in declaration order, which is also
// the key order of the written document. No relation between fields is enforced.
struct Photo {
    std::optional<bson::ObjectId> id; // `_id`; absent until inserted
    bson::ObjectId event_id;
    std::optional<bson::ObjectId> studio_id;
    std::string filename;
    std::string original_filename;
    std::string file_path;
    std::string r2_key;
    std::uint64_t file_size = 0;
    std::string mime_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string hash; // lower-case hex digest of the content
    std::vector<Face> faces;
    std::int64_t uploaded_at = 0;
    std::optional<std::int64_t> processed_at;
    std::optional<PhotoMetadata> metadata;
    std::vector<std::string> tags;
    std::optional<bool> is_processed;
    std::optional<std::int32_t> face_count;
    std::optional<std::string> s3_url;
    std::optional<std::string> folder_name;
    std::optional<std::string> thumbnail_r2_key;
    std::optional<std::string> thumbnail_s3_url;
    std::optional<std::string> sort_name; // natural sort key of `filename`

    bool operator==(const Photo&) const = default;
};

// A document by key, an array by position; anything else fails. The error is
// AppError::BsonDeserialize carrying the decoder's message.
Result<Photo> deserialize_photo(const bson::Value& value);
// The keyed form, for a document as the store returns it.
Result<Photo> deserialize_photo(const bson::Document& doc);
// The same, moving the document's texts into the photo.
Result<Photo> deserialize_photo(bson::Document&& doc);
// The keyed form read straight from the stored BSON, with no document built
// first; the same photo, or the same failure, as decoding the bytes and then
// reading the document.
Result<Photo> deserialize_photo(std::span<const std::uint8_t> bytes);

} // namespace veldana::db::models
