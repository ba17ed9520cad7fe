/*
 * Turns a stored photo into a Photo, whether it arrives as raw BSON bytes, as a built document or
 * as a loose value. Each entry point starts from a default Photo and passes the values it meets to
 * one switch, which picks the reader by field index. Keys, indexes and the layout given to the
 * shared record readers are tied together by position alone. The first failure is returned and the
 * partly filled photo is dropped.
 */
#include "db/models/photo.hpp"

#include "db/models/decode.hpp"
#include "db/models/flexible.hpp"

#include "bson/codec.hpp"

#include <array>
#include <string_view>

namespace veldana::db::models {

namespace {

// An entry's position is its Field index and also the element's place in the array form. A key
// inserted in the middle therefore shifts which array element each later field is read from.
constexpr std::array<std::string_view, 24> kKeys = {
    "_id",
    "event_id",
    "studio_id",
    "filename",
    "original_filename",
    "file_path",
    "r2_key",
    "file_size",
    "mime_type",
    "width",
    "height",
    "hash",
    "faces",
    "uploaded_at",
    "processed_at",
    "metadata",
    "tags",
    "is_processed",
    "face_count",
    "s3_url",
    "folder_name",
    "thumbnail_r2_key",
    "thumbnail_s3_url",
    "sort_name",
};

// Must follow the order of kKeys, because the index found for a key is used directly as one of
// these values: kHash is 11, and kKeys[11] is "hash".
enum Field : std::size_t {
    kId,
    kEventId,
    kStudioId,
    kFilename,
    kOriginalFilename,
    kFilePath,
    kR2Key,
    kFileSize,
    kMimeType,
    kWidth,
    kHeight,
    kHash,
    kFaces,
    kUploadedAt,
    kProcessedAt,
    kMetadata,
    kTags,
    kIsProcessed,
    kFaceCount,
    kS3Url,
    kFolderName,
    kThumbnailR2Key,
    kThumbnailS3Url,
    kSortName,
};

const RecordLayout kLayout{
    "struct Photo",
    "struct Photo with 24 elements",
    kKeys,
    field_bits({kEventId, kUploadedAt}),
    field_bits({kId, kEventId, kUploadedAt}),
};

// The first face that fails ends the read, so no photo comes back with part of its face list. An
// empty array gives an empty list, while Null is an error here.
Result<std::vector<Face>> read_faces(const bson::Value& v) {
    const auto* array = v.get_if<bson::Array>();
    if (array == nullptr) return invalid_type(v, "a sequence");
    std::vector<Face> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(Face f, deserialize_face(element));
        out.push_back(std::move(f));
    }
    return out;
}

// `take`: the document is the caller's to give up, so its texts move into the
// photo rather than being copied (a gallery turns every row into a photo).
Result<std::string> read_text(const bson::Value& v, bool take) {
    // The const_cast relies on the value not being const underneath, which holds for the two
    // callers that pass `take`: the byte reader and the rvalue overload. A value that is not a
    // string falls through to read_string, as in the copying case.
    if (take)
        if (auto* text = const_cast<bson::Value&>(v).get_if<std::string>()) return std::move(*text);
    return read_string(v);
}

Status read_field(Photo& p, std::size_t index, const bson::Value& v, bool take = false) {
    const auto text = [take](const bson::Value& x) { return read_text(x, take); };
    switch (index) {
    case kId: return read_nullable(v, p.id, read_object_id);
    case kEventId: return assign_result(p.event_id, read_object_id(v));
    case kStudioId: return read_nullable(v, p.studio_id, read_object_id);
    case kFilename: return assign_result(p.filename, text(v));
    case kOriginalFilename: return assign_result(p.original_filename, text(v));
    case kFilePath: return assign_result(p.file_path, text(v));
    case kR2Key: return assign_result(p.r2_key, text(v));
    case kFileSize: return assign_result(p.file_size, deserialize_flexible_u64(v));
    case kMimeType: return assign_result(p.mime_type, text(v));
    case kWidth: return assign_result(p.width, deserialize_flexible_u32(v));
    case kHeight: return assign_result(p.height, deserialize_flexible_u32(v));
    case kHash: return assign_result(p.hash, text(v));
    case kFaces: return assign_result(p.faces, read_faces(v));
    case kUploadedAt: return assign_result(p.uploaded_at, deserialize_flexible_date(v));
    case kProcessedAt: return assign_result(p.processed_at, deserialize_flexible_optional_date(v));
    case kMetadata: return assign_result(p.metadata, deserialize_photo_metadata(v));
    case kTags: return assign_result(p.tags, read_string_list(v));
    case kIsProcessed: return read_nullable(v, p.is_processed, read_bool);
    case kFaceCount: return read_nullable(v, p.face_count, read_i32);
    case kS3Url: return read_nullable(v, p.s3_url, text);
    case kFolderName: return read_nullable(v, p.folder_name, text);
    case kThumbnailR2Key: return read_nullable(v, p.thumbnail_r2_key, text);
    case kThumbnailS3Url: return read_nullable(v, p.thumbnail_s3_url, text);
    case kSortName: return read_nullable(v, p.sort_name, text);
    }
    // An index without a case leaves the photo unchanged and counts as success.
    return {};
}

} // namespace

Result<Photo> deserialize_photo(std::span<const std::uint8_t> bytes) {
    Photo photo;
    KeyedFields fields(kLayout);
    VELDANA_TRY(bson::visit_top_level(bytes, [&](std::string_view key, bson::Value& v) -> Status {
        Status error;
        const std::size_t index = fields.field(key, error);
        if (!error) return error;
        // The index one past the last key stands for a key outside the layout; its value is
        // skipped without an error.
        if (index == kKeys.size()) return {};
        return read_field(photo, index, v, true);
    }));
    VELDANA_TRY(fields.finish());
    return photo;
}

Result<Photo> deserialize_photo(const bson::Value& value) {
    Photo photo;
    VELDANA_TRY(
        read_record(value, kLayout, [&](std::size_t i, const bson::Value& v) { return read_field(photo, i, v); }));
    return photo;
}

Result<Photo> deserialize_photo(const bson::Document& doc) {
    Photo photo;
    VELDANA_TRY(
        read_keyed(&doc, kLayout, [&](std::size_t i, const bson::Value& v) { return read_field(photo, i, v); }));
    return photo;
}

Result<Photo> deserialize_photo(bson::Document&& doc) {
    Photo photo;
    // Texts move out field by field, so after a failure part way through the caller's document has
    // already lost some of them.
    VELDANA_TRY(
        read_keyed(&doc, kLayout, [&](std::size_t i, const bson::Value& v) { return read_field(photo, i, v, true); }));
    return photo;
}

} // namespace veldana::db::models
