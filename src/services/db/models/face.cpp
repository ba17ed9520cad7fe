/*
 * Reads and writes a detected face together with its nested box and landmark points.
 * deserialize_face dispatches on field index and calls the box, encoding and landmark readers for
 * the nested values, so an error deep inside a landmark fails the whole face. The writers mirror
 * this nesting, turning each float into a double on the way out.
 */
#include "db/models/face.hpp"

#include "db/models/decode.hpp"
#include "db/models/encode.hpp"

#include <array>
#include <string_view>

namespace veldana::db::models {

namespace {

// The switch in deserialize_face uses these positions as bare numbers, so moving a key means
// renumbering its cases.
constexpr std::array<std::string_view, 6> kFaceKeys = {
    "person_id", "encoding", "confidence", "bounding_box", "landmarks", "quality_score",
};
// Same order as the pointer array in deserialize_bounding_box, which is indexed by position in
// this list.
constexpr std::array<std::string_view, 4> kBoxKeys = {"x", "y", "width", "height"};
constexpr std::array<std::string_view, 2> kPointKeys = {"x", "y"};

const RecordLayout kFaceLayout{"struct Face", "struct Face with 6 elements", kFaceKeys, 0, 0};
const RecordLayout kBoxLayout{"struct BoundingBox", "struct BoundingBox with 4 elements", kBoxKeys, 0, 0};
const RecordLayout kPointLayout{"struct Point", "struct Point with 2 elements", kPointKeys, field_bits({0, 1}),
                                field_bits({0, 1})};

// Accepts only an array, so a Null encoding is refused here, while an empty array gives an empty
// vector. One element that is not readable as a float fails the whole list; no partial vector is
// returned.
Result<std::vector<float>> read_encoding(const bson::Value& v) {
    const auto* array = v.get_if<bson::Array>();
    if (array == nullptr) return invalid_type(v, "a sequence");
    std::vector<float> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(float f, read_f32(element));
        out.push_back(f);
    }
    return out;
}

// Works like read_encoding, with each element read as a full point. Null does not get this far
// from deserialize_face, because read_nullable handles it first.
Result<std::vector<Point>> read_landmarks(const bson::Value& v) {
    const auto* array = v.get_if<bson::Array>();
    if (array == nullptr) return invalid_type(v, "a sequence");
    std::vector<Point> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        VELDANA_TRY_ASSIGN(Point p, deserialize_point(element));
        out.push_back(p);
    }
    return out;
}

// Every float is exactly representable as a double, so reading the value back gives the same
// float. The stored digits can look longer, though: 0.1f is stored as about 0.10000000149.
bson::Value widen(float f) { return bson::Value(static_cast<double>(f)); }

} // namespace

// Index 0 is x and anything else is y, which relies on kPointKeys having exactly two entries.
Result<Point> deserialize_point(const bson::Value& value) {
    Point p;
    VELDANA_TRY(read_record(value, kPointLayout, [&](std::size_t i, const bson::Value& v) {
        return assign_result(i == 0 ? p.x : p.y, read_f32(v));
    }));
    return p;
}

Result<BoundingBox> deserialize_bounding_box(const bson::Value& value) {
    BoundingBox b;
    // Maps a field index to its member: index 2 leads to b.width. The pointers refer to the local
    // box and are used only while read_record runs, before the box is returned.
    float* fields[] = {&b.x, &b.y, &b.width, &b.height};
    VELDANA_TRY(read_record(value, kBoxLayout, [&](std::size_t i, const bson::Value& v) {
        return assign_result(*fields[i], read_f32(v));
    }));
    return b;
}

Result<Face> deserialize_face(const bson::Value& value) {
    // Fields that the reader does not deliver keep the struct's initial values: confidence 0, an
    // empty encoding and a box of zeros.
    Face f;
    VELDANA_TRY(read_record(value, kFaceLayout, [&](std::size_t i, const bson::Value& v) -> Status {
        switch (i) {
        case 0: return read_nullable(v, f.person_id, read_object_id);
        case 1: return assign_result(f.encoding, read_encoding(v));
        case 2: return assign_result(f.confidence, read_f32(v));
        case 3: return assign_result(f.bounding_box, deserialize_bounding_box(v));
        case 4: return read_nullable(v, f.landmarks, read_landmarks);
        default: return read_nullable(v, f.quality_score, read_f32);
        }
    }));
    return f;
}

bson::Document serialize_point(const Point& p) { return bson::Document{{"x", widen(p.x)}, {"y", widen(p.y)}}; }

bson::Document serialize_bounding_box(const BoundingBox& b) {
    return bson::Document{{"x", widen(b.x)}, {"y", widen(b.y)}, {"width", widen(b.width)}, {"height", widen(b.height)}};
}

bson::Document serialize_face(const Face& f) {
    bson::Document d;
    put_or_null(d, "person_id", f.person_id);
    bson::Array encoding;
    encoding.values().reserve(f.encoding.size());
    for (float x : f.encoding) encoding.push_back(widen(x));
    d.append("encoding", std::move(encoding));
    d.append("confidence", widen(f.confidence));
    d.append("bounding_box", serialize_bounding_box(f.bounding_box));
    // Absent landmarks and an empty list stay distinct in the store: the first is written as Null,
    // the second as an empty array.
    if (f.landmarks) {
        bson::Array points;
        for (const auto& p : *f.landmarks) points.push_back(serialize_point(p));
        d.append("landmarks", std::move(points));
    } else {
        d.append("landmarks", bson::null);
    }
    put_or_null(d, "quality_score", f.quality_score);
    return d;
}

} // namespace veldana::db::models
