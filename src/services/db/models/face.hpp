#pragma once

#include "bson/value.hpp"
#include "error/result.hpp"

#include <optional>
#include <vector>

namespace veldana::db::models {

// A face's rectangle in pixels of the image that face detection analysed.
struct BoundingBox {
    float x = 0;
    float y = 0;
    float width = 0;  // second corner's x minus the first's
    float height = 0; // second corner's y minus the first's

    bool operator==(const BoundingBox&) const = default;
};

struct Point {
    float x = 0;
    float y = 0;

    bool operator==(const Point&) const = default;
};

// One face found on a photo; it has no id of its own.
struct Face {
    std::optional<bson::ObjectId> person_id;
    std::vector<float> encoding; // embedding vector, as the sidecar gave it
    float confidence = 0;
    BoundingBox bounding_box;
    std::optional<std::vector<Point>> landmarks;
    std::optional<float> quality_score;

    bool operator==(const Face&) const = default;
};

// No field of a face or a box is required; a point needs both coordinates.
Result<Face> deserialize_face(const bson::Value& value);
Result<BoundingBox> deserialize_bounding_box(const bson::Value& value);
Result<Point> deserialize_point(const bson::Value& value);

// Every key of a face is written, absent values as Null; floats are widened
// exactly to Double.
bson::Document serialize_face(const Face& face);
bson::Document serialize_bounding_box(const BoundingBox& box);
bson::Document serialize_point(const Point& point);

} // namespace veldana::db::models
