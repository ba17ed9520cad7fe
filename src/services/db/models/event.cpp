/*
 * Converts between a stored event document and an Event. Reading is table-driven: the shared
 * record reader works from kLayout and hands read_field an index with its value, and read_field
 * picks the member and the value reader for that index. Writing is done by hand in
 * serialize_event, which spells the keys out again, so a renamed or added key has to be changed in
 * the table, the enum, the switch and the writer together.
 */
#include "db/models/event.hpp"

#include "db/models/decode.hpp"
#include "db/models/encode.hpp"
#include "db/models/flexible.hpp"

#include <array>
#include <string_view>

namespace veldana::db::models {

namespace {

// The position of a key here is the index that read_field receives, and an event stored as an
// array is matched by the same positions. Reordering entries therefore changes how array values
// are assigned, even if the enum is reordered with them.
constexpr std::array<std::string_view, 24> kKeys = {
    "_id",
    "user_id",
    "studio_id",
    "name",
    "description",
    "date",
    "location",
    "photos",
    "people",
    "created_at",
    "updated_at",
    "cover_photo",
    "portrait_cover_url",
    "landscape_cover_url",
    "tags",
    "is_live",
    "is_published",
    "public_slug",
    "share_token",
    "view_all_token",
    "view_all_password",
    "expires_at",
    "published_at",
    "last_updated_at",
};

// Names for the positions in kKeys, numbered from 0 without gaps. An entry inserted in one list
// but not at the same place in the other would send each later value to the wrong member:
// "location" sits at 6, and so does kLocation.
enum Field : std::size_t {
    kId,
    kUserId,
    kStudioId,
    kName,
    kDescription,
    kDate,
    kLocation,
    kPhotos,
    kPeople,
    kCreatedAt,
    kUpdatedAt,
    kCoverPhoto,
    kPortraitCoverUrl,
    kLandscapeCoverUrl,
    kTags,
    kIsLive,
    kIsPublished,
    kPublicSlug,
    kShareToken,
    kViewAllToken,
    kViewAllPassword,
    kExpiresAt,
    kPublishedAt,
    kLastUpdatedAt,
};

// Stores one value in the member that belongs to the index and passes on the reader's status.
// Members read through read_nullable accept Null as absent; the others give the value straight to
// their reader, which decides itself what Null means.
Status read_field(Event& e, std::size_t index, const bson::Value& v) {
    switch (index) {
    case kId: return read_nullable(v, e.id, read_object_id);
    case kUserId: return read_nullable(v, e.user_id, read_object_id);
    case kStudioId: return read_nullable(v, e.studio_id, read_object_id);
    case kName: return assign_result(e.name, read_string(v));
    case kDescription: return read_nullable(v, e.description, read_string);
    // A Null here becomes the time of reading, not an error or zero, and the same holds for
    // created_at and updated_at. Two reads of such a document can thus yield different events.
    case kDate: return assign_result(e.date, deserialize_flexible_date(v));
    case kLocation: return read_nullable(v, e.location, read_string);
    case kPhotos: return assign_result(e.photos, read_object_id_list(v));
    case kPeople: return assign_result(e.people, read_object_id_list(v));
    case kCreatedAt: return assign_result(e.created_at, deserialize_flexible_date(v));
    case kUpdatedAt: return assign_result(e.updated_at, deserialize_flexible_date(v));
    case kCoverPhoto: return read_nullable(v, e.cover_photo, read_object_id);
    case kPortraitCoverUrl: return read_nullable(v, e.portrait_cover_url, read_string);
    case kLandscapeCoverUrl: return read_nullable(v, e.landscape_cover_url, read_string);
    case kTags: return assign_result(e.tags, read_string_list(v));
    case kIsLive: return assign_result(e.is_live, read_bool(v));
    case kIsPublished: return read_nullable(v, e.is_published, read_bool);
    case kPublicSlug: return read_nullable(v, e.public_slug, read_string);
    case kShareToken: return read_nullable(v, e.share_token, read_string);
    case kViewAllToken: return read_nullable(v, e.view_all_token, read_string);
    case kViewAllPassword: return read_nullable(v, e.view_all_password, read_string);
    // Unlike the three plain dates, these last three keep Null as absent, so an event without an
    // expiry does not appear to expire at the moment it is read.
    case kExpiresAt: return assign_result(e.expires_at, deserialize_flexible_optional_date(v));
    case kPublishedAt: return assign_result(e.published_at, deserialize_flexible_optional_date(v));
    case kLastUpdatedAt: return assign_result(e.last_updated_at, deserialize_flexible_optional_date(v));
    }
    // Reached only for an index outside the enum; it succeeds and leaves the event unchanged.
    return {};
}

// The masks are built from enum positions, so they follow the enum when fields move. They differ
// in one field: kId is in the second and not in the first. The count in the text is a literal and
// has to be kept equal to the size of kKeys.
const RecordLayout kLayout{
    "struct Event",
    "struct Event with 24 elements",
    kKeys,
    field_bits({kName, kDate, kCreatedAt, kUpdatedAt}),
    field_bits({kId, kName, kDate, kCreatedAt, kUpdatedAt}),
};

} // namespace

Result<Event> deserialize_event(const bson::Value& value) {
    Event event;
    VELDANA_TRY(
        read_record(value, kLayout, [&](std::size_t i, const bson::Value& v) { return read_field(event, i, v); }));
    return event;
}

Result<Event> deserialize_event(const bson::Document& doc) {
    Event event;
    VELDANA_TRY(
        read_keyed(&doc, kLayout, [&](std::size_t i, const bson::Value& v) { return read_field(event, i, v); }));
    return event;
}

// Writing normalises what the lenient reader accepted: a date stored as the text "2024-05-01" is
// read as 1714521600000 and written back as a DateTime. Empty lists are written as empty arrays,
// not left out.
bson::Document serialize_event(const Event& e) {
    bson::Document d;
    put_left_out(d, "_id", e.id);
    put_left_out(d, "user_id", e.user_id);
    put_left_out(d, "studio_id", e.studio_id);
    d.append("name", e.name);
    put_or_null(d, "description", e.description);
    d.append("date", bson::DateTime{e.date});
    put_or_null(d, "location", e.location);
    d.append("photos", to_array(e.photos));
    d.append("people", to_array(e.people));
    d.append("created_at", bson::DateTime{e.created_at});
    d.append("updated_at", bson::DateTime{e.updated_at});
    put_or_null(d, "cover_photo", e.cover_photo);
    put_or_null(d, "portrait_cover_url", e.portrait_cover_url);
    put_or_null(d, "landscape_cover_url", e.landscape_cover_url);
    d.append("tags", to_array(e.tags));
    d.append("is_live", e.is_live);
    put_left_out(d, "is_published", e.is_published);
    put_left_out(d, "public_slug", e.public_slug);
    put_left_out(d, "share_token", e.share_token);
    put_left_out(d, "view_all_token", e.view_all_token);
    put_left_out(d, "view_all_password", e.view_all_password);
    // The date helpers wrap the number in a DateTime; plain put_left_out would store the same
    // milliseconds as a bare integer.
    put_left_out_date(d, "expires_at", e.expires_at);
    put_left_out_date(d, "published_at", e.published_at);
    put_left_out_date(d, "last_updated_at", e.last_updated_at);
    return d;
}

} // namespace veldana::db::models
