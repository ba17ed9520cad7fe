/*
 * Reads and writes a photo's camera metadata and the GPS position nested in it. Both public
 * readers turn a Null value into an absent optional and otherwise fill a local struct field by
 * field through read_record. Numbers and dates are held to stricter types than in the flexible
 * readers: a wrong type or an out-of-range value is an error, with no clamping and no date text.
 */
#include "db/models/metadata.hpp"

#include "db/models/decode.hpp"
#include "db/models/encode.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace veldana::db::models {

namespace {

// The positions are the case numbers in deserialize_photo_metadata and the numbers in the layout's
// mask, so an inserted key shifts both.
constexpr std::array<std::string_view, 8> kMetadataKeys = {
    "camera_make", "camera_model", "iso", "aperture", "shutter_speed", "focal_length", "date_taken", "gps_coordinates",
};
constexpr std::array<std::string_view, 3> kGpsKeys = {"latitude", "longitude", "altitude"};

const RecordLayout kMetadataLayout{
    "struct PhotoMetadata",
    "struct PhotoMetadata with 8 elements",
    kMetadataKeys,
    0,
    field_bits({0, 1, 2, 3, 4, 5, 6, 7}),
};
const RecordLayout kGpsLayout{
    "struct GpsCoordinates", "struct GpsCoordinates with 3 elements", kGpsKeys, field_bits({0, 1}),
    field_bits({0, 1, 2}),
};

// Accepts either integer width but no double or text. A value outside 0 to 4294967295 is an error
// that quotes the number, so -1 fails here where deserialize_flexible_u32 would give 0.
Result<std::uint32_t> read_u32_strict(const bson::Value& v) {
    if (const auto* i = v.get_if<std::int32_t>()) {
        if (*i < 0) return invalid_value(unexpected_integer(*i), "u32");
        return static_cast<std::uint32_t>(*i);
    }
    if (const auto* l = v.get_if<std::int64_t>()) {
        if (*l < 0 || *l > std::numeric_limits<std::uint32_t>::max())
            return invalid_value(unexpected_integer(*l), "u32");
        return static_cast<std::uint32_t>(*l);
    }
    return invalid_type(v, "u32");
}

// An integer count of milliseconds is refused as well, so date_taken has to be stored as a real
// DateTime.
Result<std::int64_t> read_datetime_strict(const bson::Value& v) {
    if (const auto* t = v.get_if<bson::DateTime>()) return t->millis;
    return decode_error("expecting DateTime");
}

// Adapts the optional-returning GPS reader to read_nullable, which expects a reader of the bare
// value. The dereference is valid only for a value that is not Null, so this must not be called
// without that check.
Result<GpsCoordinates> read_gps_present(const bson::Value& v) {
    VELDANA_TRY_ASSIGN(auto gps, deserialize_gps_coordinates(v));
    // Null was taken as absent by the caller.
    return *gps;
}

} // namespace

Result<std::optional<GpsCoordinates>> deserialize_gps_coordinates(const bson::Value& value) {
    // A successful result can therefore hold no position; callers have to check both the Result
    // and the optional. A coordinate that fails to read is still an error, not an absent position.
    if (value.is_null()) return std::optional<GpsCoordinates>();
    GpsCoordinates gps;
    VELDANA_TRY(read_record(value, kGpsLayout, [&](std::size_t i, const bson::Value& v) -> Status {
        switch (i) {
        case 0: return assign_result(gps.latitude, read_f64(v));
        case 1: return assign_result(gps.longitude, read_f64(v));
        default: return read_nullable(v, gps.altitude, read_f64);
        }
    }));
    return std::optional<GpsCoordinates>(std::move(gps));
}

Result<std::optional<PhotoMetadata>> deserialize_photo_metadata(const bson::Value& value) {
    if (value.is_null()) return std::optional<PhotoMetadata>();
    PhotoMetadata m;
    VELDANA_TRY(read_record(value, kMetadataLayout, [&](std::size_t i, const bson::Value& v) -> Status {
        switch (i) {
        case 0: return read_nullable(v, m.camera_make, read_string);
        case 1: return read_nullable(v, m.camera_model, read_string);
        case 2: return read_nullable(v, m.iso, read_u32_strict);
        case 3: return read_nullable(v, m.aperture, read_f32);
        case 4: return read_nullable(v, m.shutter_speed, read_string);
        case 5: return read_nullable(v, m.focal_length, read_f32);
        case 6: return read_nullable(v, m.date_taken, read_datetime_strict);
        // Index 7, the GPS document. An error inside it fails the whole metadata record.
        default: return read_nullable(v, m.gps_coordinates, read_gps_present);
        }
    }));
    return std::optional<PhotoMetadata>(std::move(m));
}

bson::Document serialize_gps_coordinates(const GpsCoordinates& gps) {
    bson::Document d;
    d.append("latitude", gps.latitude);
    d.append("longitude", gps.longitude);
    // Latitude and longitude are plain numbers and are always written; altitude alone can become
    // Null.
    put_or_null(d, "altitude", gps.altitude);
    return d;
}

bson::Document serialize_photo_metadata(const PhotoMetadata& m) {
    bson::Document d;
    put_or_null(d, "camera_make", m.camera_make);
    put_or_null(d, "camera_model", m.camera_model);
    // Widened to a 64-bit integer because the upper half of the unsigned 32-bit range does not fit
    // a signed 32-bit one: 3000000000 would not survive. read_u32_strict takes both widths, so the
    // value reads back unchanged.
    d.append("iso", m.iso ? bson::Value(static_cast<std::int64_t>(*m.iso)) : bson::Value(bson::null));
    put_or_null(d, "aperture", m.aperture);
    put_or_null(d, "shutter_speed", m.shutter_speed);
    put_or_null(d, "focal_length", m.focal_length);
    // Needs the date helper: put_or_null would write a bare integer, which read_datetime_strict
    // refuses on the next read.
    put_or_null_date(d, "date_taken", m.date_taken);
    // Absent coordinates are written as Null, which the reader turns back into absent, so the key
    // is present in each written document.
    d.append("gps_coordinates",
             m.gps_coordinates ? bson::Value(serialize_gps_coordinates(*m.gps_coordinates)) : bson::Value(bson::null));
    return d;
}

} // namespace veldana::db::models
