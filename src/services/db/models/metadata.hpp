#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace veldana::db::models {

// Where a picture was taken; no unit or range is fixed.
struct GpsCoordinates {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> altitude;

    bool operator==(const GpsCoordinates&) const = default;
};

// Camera and capture information of one photo; every field is optional.
struct PhotoMetadata {
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::uint32_t> iso;
    std::optional<float> aperture;
    std::optional<std::string> shutter_speed;
    std::optional<float> focal_length;
    std::optional<std::int64_t> date_taken; // milliseconds since the epoch, UTC
    std::optional<GpsCoordinates> gps_coordinates;

    bool operator==(const PhotoMetadata&) const = default;
};

// Null reads as absent; a document by key, an array of at least eight elements
// by position. `iso` is a strict unsigned integer and `date_taken` a strict
// DateTime: no lenient reading here.
Result<std::optional<PhotoMetadata>> deserialize_photo_metadata(const bson::Value& value);
// Null reads as absent; `latitude` and `longitude` are required, and the
// positional form needs all three elements.
Result<std::optional<GpsCoordinates>> deserialize_gps_coordinates(const bson::Value& value);

// Every key is written, absent values as Null.
bson::Document serialize_photo_metadata(const PhotoMetadata& metadata);
bson::Document serialize_gps_coordinates(const GpsCoordinates& gps);

} // namespace veldana::db::models
