/*
 * Builds the stored document of a photo by appending its keys one after another, so the order of
 * the calls is the order of the keys. The one check that can fail runs before the first append.
 * The face list has its own function, so that an update of `faces` alone writes the same bytes as
 * a full photo.
 */
#include "db/models/photo_writer.hpp"

#include "db/models/encode.hpp"

#include <cstdint>
#include <limits>

namespace veldana::db::models {

namespace {

// BSON has no unsigned 32-bit type. Int64 holds the full range, whereas 4294967295 cast to Int32
// would turn into -1.
bson::Value unsigned32(std::uint32_t v) { return bson::Value(static_cast<std::int64_t>(v)); }

} // namespace

bson::Array faces_to_bson(const std::vector<Face>& faces) {
    bson::Array out;
    out.values().reserve(faces.size());
    for (const auto& face : faces) out.push_back(serialize_face(face));
    return out;
}

Result<bson::Document> serialize_photo(const Photo& p) {
    // Makes the cast of `file_size` further down lossless: 9223372036854775807 passes, while
    // 9223372036854775808 is refused here instead of being stored as a negative size.
    if (p.file_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        const std::string n = std::to_string(p.file_size);
        return AppError::bson(LowerError{"BSON does not support unsigned integers: the value " + n +
                                             " does not fit in a signed 64-bit integer",
                                         "UnsignedIntegerExceededRange(" + n + ")"});
    }
    bson::Document d;
    put_left_out(d, "_id", p.id);
    d.append("event_id", p.event_id);
    put_left_out(d, "studio_id", p.studio_id);
    d.append("filename", p.filename);
    d.append("original_filename", p.original_filename);
    d.append("file_path", p.file_path);
    d.append("r2_key", p.r2_key);
    d.append("file_size", static_cast<std::int64_t>(p.file_size));
    d.append("mime_type", p.mime_type);
    d.append("width", unsigned32(p.width));
    d.append("height", unsigned32(p.height));
    d.append("hash", p.hash);
    d.append("faces", faces_to_bson(p.faces));
    d.append("uploaded_at", bson::DateTime{p.uploaded_at});
    put_or_null_date(d, "processed_at", p.processed_at);
    d.append("metadata", p.metadata ? bson::Value(serialize_photo_metadata(*p.metadata)) : bson::Value(bson::null));
    d.append("tags", to_array(p.tags));
    put_or_null(d, "is_processed", p.is_processed);
    put_or_null(d, "face_count", p.face_count);
    put_or_null(d, "s3_url", p.s3_url);
    put_left_out(d, "folder_name", p.folder_name);
    put_left_out(d, "thumbnail_r2_key", p.thumbnail_r2_key);
    put_left_out(d, "thumbnail_s3_url", p.thumbnail_s3_url);
    put_left_out(d, "sort_name", p.sort_name);
    return d;
}

} // namespace veldana::db::models
