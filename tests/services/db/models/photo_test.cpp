/*
 * Checks how a Photo, with its nested metadata, GPS position, faces, boxes and points, is read
 * from BSON and written back. The reader tables feed rows to run, which reads each value directly
 * and, if it is a document, a second time from its encoded bytes, and holds both results to the
 * same expectation. The writer tests start from Photo objects, pin the element types, key order
 * and treatment of absent values, and then read the result back to compare it with the original.
 * The small helpers at the top nest a value at the right depth inside an otherwise valid photo, so
 * that a failure can come only from that value.
 */
#include "db/models/photo.hpp"
#include "db/models/photo_writer.hpp"

#include "bson/codec.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>

using namespace veldana;
using namespace veldana::testing;
using namespace veldana::db::models;

namespace {

// Holds just the two fields that a photo document can't do without: taking either away makes the
// read fail with "missing field". The rows change one thing at a time from this base. They use set
// to replace a key and with to add one, even if the key is there already, which is how the
// duplicate rows get the same key twice.
const bson::Document kMinimal{{"event_id", kOid1}, {"uploaded_at", bson::DateTime{1000}}};

// kMinimal with `metadata` set to `value`.
bson::Document meta(bson::Value value) { return with(kMinimal, "metadata", std::move(value)); }
// kMinimal with a one-face list.
bson::Document face(bson::Value value) { return with(kMinimal, "faces", bson::Array{std::move(value)}); }
// Goes through meta, so the value sits two levels below the photo. An error raised down there has
// to surface as the error of the whole photo read.
bson::Document gps(bson::Value value) { return meta(bson::Document{{"gps_coordinates", std::move(value)}}); }

// One table entry: an input and the outcome that both ways of reading it must give.
struct Row {
    // Streamed into the assertion messages, as all rows share the same assertion lines and only
    // this text tells which one failed.
    const char* what;
    // A general Value and not a Document, because some rows put a string, a Boolean or an array
    // where the whole photo belongs.
    bson::Value value;
    std::string error; // empty: the read succeeds
    // Called only after a successful read. Rows that expect an error, or for which success is
    // proof enough, leave it empty.
    std::function<void(const Photo&)> check = {};
};

// Each row read from the value and, for a document, from its stored bytes
// too: the same photo or the same failure either way.
void run(const std::vector<Row>& rows) {
    // A fatal assertion in this loop returns from run, so the rows after a failing one are not
    // tried. A fatal assertion inside a check lambda leaves only that lambda, and the loop goes
    // on.
    for (const auto& row : rows) {
        // The direct read is pushed first and so becomes the reference that the read from bytes is
        // compared with.
        std::vector<Result<Photo>> reads;
        reads.push_back(deserialize_photo(row.value));
        // Only a document can stand at the top level of encoded BSON, so arrays and scalars get
        // the direct read alone.
        if (const auto* doc = row.value.get_if<bson::Document>()) {
            auto bytes = bson::encode(*doc);
            ASSERT_TRUE(bytes.ok()) << row.what;
            // The encoded buffer ends with this block, while the results are examined after it.
            // The photos must therefore own their strings and lists and not point into the bytes.
            reads.push_back(deserialize_photo(std::span<const std::uint8_t>(*bytes)));
        }
        for (const auto& r : reads) {
            if (row.error.empty()) {
                // The text after the assertion is evaluated only when it fails, so error() is not
                // called on a successful result.
                ASSERT_TRUE(r.ok()) << row.what << ": " << r.error().text();
                if (row.check) row.check(*r);
                // The first pass compares the reference with itself; the second, for documents, is
                // the one that shows both readers agree. Dereferencing the front is valid here
                // because a failed first read has already returned above.
                EXPECT_EQ(*r, *reads.front()) << row.what;
            } else {
                expect_failure(r, row.error, row.what);
            }
        }
    }
}

// Plain strings, lists and sizes may be missing and then take a default, but Null is refused for
// strings and lists. Optional fields treat Null as absent. Keys match by exact case and unknown
// ones are skipped whatever their type. A key that occurs twice is an error even if its first
// value is Null, and it is reported ahead of a missing required field.
TEST(PhotoReader, Table) {
    // Number fields differ in strictness. The sizes accept text and fractions, while face_count
    // takes integers that fit 32 bits: Int64 3 passes, 1 << 40 is out of range and Double 3.0 is a
    // type error. A photo may also be given as an array, with its fields found by position.
    run({
        {"minimal document", kMinimal, "",
         [](const Photo& p) {
             EXPECT_EQ(p.event_id, kOid1);
             // The DateTime is held as its plain count of milliseconds since 1970, so
             // DateTime{1000} is compared with 1000.
             EXPECT_EQ(p.uploaded_at, 1000);
             EXPECT_TRUE(p.filename.empty() && p.original_filename.empty() && p.file_path.empty() &&
                         p.r2_key.empty() && p.mime_type.empty() && p.hash.empty());
             // The sizes are not optional: a missing one can't be told apart from a stored zero.
             EXPECT_EQ(p.file_size, 0u);
             EXPECT_EQ(p.width, 0u);
             EXPECT_EQ(p.height, 0u);
             EXPECT_TRUE(p.faces.empty() && p.tags.empty());
             // This tests presence, not value: an is_processed that held false, or a face_count
             // that held 0, would make the expression true and fail the check.
             EXPECT_FALSE(p.id || p.studio_id || p.processed_at || p.metadata || p.is_processed || p.face_count ||
                          p.s3_url || p.folder_name || p.thumbnail_r2_key || p.thumbnail_s3_url || p.sort_name);
         }},
        {"no event_id and no uploaded_at", bson::Document{}, "missing field `event_id`"},
        {"no uploaded_at", without(kMinimal, "uploaded_at"), "missing field `uploaded_at`"},
        {"Null event_id", set(kMinimal, "event_id", bson::null), "invalid type: unit value, expected an ObjectId"},
        {"Null uploaded_at is now", set(kMinimal, "uploaded_at", bson::null), "",
         [](const Photo& p) { EXPECT_GT(p.uploaded_at, 1700000000000); }},
        {"event_id as 24 hex digits", set(kMinimal, "event_id", kOid2.to_hex()), "",
         [](const Photo& p) { EXPECT_EQ(p.event_id, kOid2); }},
        {"event_id as 23 hex digits", set(kMinimal, "event_id", std::string(23, 'f')),
         "invalid value: string \"fffffffffffffffffffffff\", expected 24-character, big-endian hex string"},
        {"event_id as 24 characters that are not hex", set(kMinimal, "event_id", std::string(24, 'g')),
         "invalid value: string \"gggggggggggggggggggggggg\", expected 24-character, big-endian hex string"},
        {"Event_ID in place of event_id", with(without(kMinimal, "event_id"), "Event_ID", kOid1),
         "missing field `event_id`"},
        {"unknown keys of any type", with(with(with(with(kMinimal, "x", bson::Document{}), "y", bson::Array{}), "z", 1),
                                          "w", bson::null),
         ""},
        {"unknown keys of the rare BSON types",
         with(with(with(with(with(with(with(kMinimal, "u", bson::Undefined{}), "s", bson::Symbol{"x"}), "c",
                                       bson::JavaScript{"f()"}),
                                  "w", bson::JavaScriptWithScope{"g()", bson::Document{}}),
                             "p", bson::DbPointer{"db.c", kOid2}),
                        "lo", bson::MinKey{}),
                   "hi", bson::MaxKey{}),
         ""},
        {"Null optionals",
         with(with(with(with(with(with(with(with(with(with(with(with(kMinimal, "_id", bson::null), "studio_id",
                                                                      bson::null),
                                                                 "is_processed", bson::null),
                                                            "face_count", bson::null),
                                                       "metadata", bson::null),
                                                  "processed_at", bson::null),
                                             "s3_url", bson::null),
                                        "folder_name", bson::null),
                                   "thumbnail_r2_key", bson::null),
                              "thumbnail_s3_url", bson::null),
                         "sort_name", bson::null),
                    "file_size", bson::null),
         "",
         [](const Photo& p) {
             // The row also sets file_size to Null. That field isn't optional, yet Null is
             // accepted there, unlike for filename or hash.
             EXPECT_FALSE(p.id || p.studio_id || p.processed_at || p.metadata || p.is_processed || p.face_count ||
                          p.s3_url || p.folder_name || p.thumbnail_r2_key || p.thumbnail_s3_url || p.sort_name);
         }},
        {"Null tags", with(kMinimal, "tags", bson::null), "invalid type: unit value, expected a sequence"},
        {"Null faces", with(kMinimal, "faces", bson::null), "invalid type: unit value, expected a sequence"},
        {"Null filename", with(kMinimal, "filename", bson::null), "invalid type: unit value, expected a string"},
        {"Null hash", with(kMinimal, "hash", bson::null), "invalid type: unit value, expected a string"},
        {"folder_name Null then String", with(with(kMinimal, "folder_name", bson::null), "folder_name", "a"),
         "duplicate field `folder_name`"},
        {"duplicate ahead of a missing event_id", with(with(without(kMinimal, "event_id"), "hash", "a"), "hash", "b"),
         "duplicate field `hash`"},
        {"lenient sizes", with(with(with(kMinimal, "file_size", "123"), "width", 640.7), "height", std::int64_t{-4}), "",
         [](const Photo& p) {
             // The text "123" is parsed as a number.
             EXPECT_EQ(p.file_size, 123u);
             // 640.7 loses its fraction and is not rounded up to 641.
             EXPECT_EQ(p.width, 640u);
             // A negative size becomes 0; it neither fails nor wraps round to a huge unsigned
             // number.
             EXPECT_EQ(p.height, 0u);
         }},
        {"width as a Boolean", with(kMinimal, "width", true), "expected number for u32 field, got Boolean(true)"},
        {"processed_at as a text", with(kMinimal, "processed_at", "2024-03-15"), "",
         [](const Photo& p) { EXPECT_EQ(p.processed_at, 1710460800000); }},
        {"face_count as Int64 in range", with(kMinimal, "face_count", std::int64_t{3}), "",
         [](const Photo& p) { EXPECT_EQ(p.face_count, 3); }},
        {"face_count beyond 32 bits", with(kMinimal, "face_count", std::int64_t{1} << 40),
         "invalid value: integer `1099511627776`, expected i32"},
        {"face_count as a Double", with(kMinimal, "face_count", 3.0),
         "invalid type: floating point `3.0`, expected i32"},
        {"is_processed as Int32", with(kMinimal, "is_processed", 1), "invalid type: integer `1`, expected a boolean"},
        {"String in place of the photo", bson::Value("p"), "invalid type: string \"p\", expected struct Photo"},
        {"Boolean in place of the photo", true, "invalid type: boolean `true`, expected struct Photo"},
        {"a timestamp presents no field", bson::Timestamp{1, 1}, "missing field `event_id`"},
        {"empty array", bson::Array{}, "invalid length 0, expected struct Photo with 24 elements"},
        {"array of one", bson::Array{bson::null}, "invalid length 1, expected struct Photo with 24 elements"},
        {"array of thirteen",
         bson::Array{bson::null, kOid1, bson::null, "f", "o", "/p", "k", 1, "image/jpeg", 2, 3, "h", bson::Array{}},
         "invalid length 13, expected struct Photo with 24 elements"},
        {"array of fourteen",
         bson::Array{bson::null, kOid1, kOid2, "f", "o", "/p", "k", 1, "image/jpeg", 2, 3, "h", bson::Array{},
                     bson::DateTime{9}},
         "",
         [](const Photo& p) {
             // The fourteen elements fill the fields in the writer's key order, from _id at index
             // 0 to uploaded_at at index 13. The remaining ten fields take their defaults. With
             // thirteen elements the array ends just before uploaded_at, which is required, and
             // the read fails.
             EXPECT_FALSE(p.id);
             EXPECT_EQ(p.studio_id, kOid2);
             EXPECT_EQ(p.mime_type, "image/jpeg");
             EXPECT_EQ(p.height, 3u);
             EXPECT_EQ(p.uploaded_at, 9);
             EXPECT_FALSE(p.sort_name);
         }},
    });
}

// Metadata is stricter about types than the photo around it. The field iso takes integers from 0
// to 4294967295 and refuses Double 400.0, and date_taken accepts a DateTime or Null but no text,
// although the photo's processed_at does read a date text. Each field may be missing when the
// metadata is a document.
TEST(PhotoMetadataReader, Table) {
    // One Null for each of the eight metadata fields, in positional form. It reads the same as an
    // empty metadata document.
    const bson::Array eight_nulls{bson::null, bson::null, bson::null, bson::null,
                                  bson::null, bson::null, bson::null, bson::null};
    // Elements past the eighth are ignored, so this array must read just like eight_nulls.
    bson::Array nine = eight_nulls;
    nine.push_back("ignored");
    // One element short. Leaving out a key is fine in a document, but a positional array must
    // reach the last field even if that field is optional, so this one fails with "invalid length
    // 7".
    bson::Array seven = eight_nulls;
    seven.values().pop_back();
    run({
        {"empty metadata", meta(bson::Document{}), "",
         [](const Photo& p) {
             // Empty metadata is present metadata, distinct from Null or a missing key. The check
             // is fatal because the next line dereferences the optional.
             ASSERT_TRUE(p.metadata);
             EXPECT_EQ(*p.metadata, PhotoMetadata{});
         }},
        {"no matching keys", meta(bson::Document{{"Make", 1}, {"x", bson::Array{}}}), "",
         [](const Photo& p) { EXPECT_EQ(p.metadata, PhotoMetadata{}); }},
        {"iso Int32 400", meta(bson::Document{{"iso", 400}}), "",
         [](const Photo& p) { EXPECT_EQ(p.metadata->iso, 400u); }},
        {"iso Double 400", meta(bson::Document{{"iso", 400.0}}), "invalid type: floating point `400.0`, expected u32"},
        {"iso Int32 -1", meta(bson::Document{{"iso", -1}}), "invalid value: integer `-1`, expected u32"},
        {"iso Int64 max", meta(bson::Document{{"iso", std::int64_t{4294967295}}}), "",
         [](const Photo& p) { EXPECT_EQ(p.metadata->iso, 4294967295u); }},
        {"iso Int64 beyond", meta(bson::Document{{"iso", std::int64_t{4294967296}}}),
         "invalid value: integer `4294967296`, expected u32"},
        {"iso twice, first Null", meta(bson::Document{{"iso", bson::null}, {"iso", 1}}), "duplicate field `iso`"},
        {"aperture Int32 2", meta(bson::Document{{"aperture", 2}}), "",
         [](const Photo& p) { EXPECT_EQ(p.metadata->aperture, 2.0f); }},
        {"aperture as text", meta(bson::Document{{"aperture", "2.8"}}), "invalid type: string \"2.8\", expected f32"},
        {"empty camera_make", meta(bson::Document{{"camera_make", ""}}), "",
         [](const Photo& p) { EXPECT_EQ(p.metadata->camera_make, std::string()); }},
        {"date_taken as RFC 3339 text", meta(bson::Document{{"date_taken", "2024-03-15T10:30:00Z"}}),
         "expecting DateTime"},
        {"date_taken as a date text", meta(bson::Document{{"date_taken", "2024-03-15"}}), "expecting DateTime"},
        {"date_taken as Int64", meta(bson::Document{{"date_taken", std::int64_t{5}}}), "expecting DateTime"},
        {"date_taken Null", meta(bson::Document{{"date_taken", bson::null}}), "",
         [](const Photo& p) { EXPECT_FALSE(p.metadata->date_taken); }},
        {"metadata as a String", meta("m"), "invalid type: string \"m\", expected struct PhotoMetadata"},
        {"metadata as generic binary", meta(bson::Binary{0, {1}}),
         "invalid type: byte array, expected struct PhotoMetadata"},
        {"eight Nulls", meta(eight_nulls), "", [](const Photo& p) { EXPECT_EQ(p.metadata, PhotoMetadata{}); }},
        {"seven elements", meta(seven), "invalid length 7, expected struct PhotoMetadata with 8 elements"},
        {"nine elements", meta(nine), "", [](const Photo& p) { EXPECT_EQ(p.metadata, PhotoMetadata{}); }},
        {"gps empty", gps(bson::Document{}), "missing field `latitude`"},
        {"gps latitude only", gps(bson::Document{{"latitude", 1.0}}), "missing field `longitude`"},
        {"gps longitude only", gps(bson::Document{{"longitude", 1.0}}), "missing field `latitude`"},
        {"gps without altitude", gps(bson::Document{{"latitude", 18.5}, {"longitude", 73}}), "",
         [](const Photo& p) {
             // The Int32 73 is widened to 73.0. Latitude and longitude are required, while a
             // missing altitude is left unset.
             EXPECT_EQ(p.metadata->gps_coordinates, (GpsCoordinates{18.5, 73.0, std::nullopt}));
         }},
        {"gps Null latitude", gps(bson::Document{{"latitude", bson::null}, {"longitude", 1.0}}),
         "invalid type: unit value, expected f64"},
        {"gps latitude twice", gps(bson::Document{{"latitude", 1.0}, {"latitude", 1.0}}), "duplicate field `latitude`"},
        {"gps two numbers", gps(bson::Array{1.0, 2.0}),
         "invalid length 2, expected struct GpsCoordinates with 3 elements"},
        {"gps two numbers and Null", gps(bson::Array{1.0, 2.0, bson::null}), "",
         [](const Photo& p) {
             // The third element has to be there even when there is no altitude: the row with just
             // two numbers fails on its length, and a Null in third place means unset.
             EXPECT_EQ(p.metadata->gps_coordinates, (GpsCoordinates{1, 2, std::nullopt}));
         }},
        {"gps four elements", gps(bson::Array{1.0, 2.0, 3, "x"}), "",
         [](const Photo& p) {
             // The Int32 3 becomes altitude 3.0. The fourth element is dropped without a look at
             // its type, so a string there does no harm.
             EXPECT_EQ(p.metadata->gps_coordinates, (GpsCoordinates{1, 2, 3.0}));
         }},
        {"gps as a Boolean", gps(false), "invalid type: boolean `false`, expected struct GpsCoordinates"},
        {"gps as a DateTime presents no field", gps(bson::DateTime{1}), "missing field `latitude`"},
    });
}

// Null is accepted for person_id, landmarks and quality_score, and refused for encoding,
// confidence and bounding_box, though each of the six may be missing. Positional faces and boxes
// may stop early and leave the rest at defaults, whereas a point needs both coordinates. One bad
// face fails the whole photo; it is not skipped.
TEST(FaceReader, Table) {
    // A const float is not a constant expression, so the lambda that uses it has to capture it.
    const float tenth = 0.1f;
    run({
        {"empty face", face(bson::Document{}), "",
         [](const Photo& p) {
             // Fatal, because the next line indexes the first face.
             ASSERT_EQ(p.faces.size(), 1u);
             EXPECT_EQ(p.faces[0], Face{});
         }},
        {"confidence Null", face(bson::Document{{"confidence", bson::null}}), "invalid type: unit value, expected f32"},
        {"bounding_box Null", face(bson::Document{{"bounding_box", bson::null}}),
         "invalid type: unit value, expected struct BoundingBox"},
        {"box with x and y", face(bson::Document{{"bounding_box", bson::Document{{"x", 10}, {"y", 20}}}}), "",
         [](const Photo& p) {
             // The box has only x and y; the missing width and height become 0.
             EXPECT_EQ(p.faces[0].bounding_box, (BoundingBox{10, 20, 0, 0}));
         }},
        {"box as four numbers", face(bson::Document{{"bounding_box", bson::Array{1, 2.0, std::int64_t{3}, 4}}}), "",
         [](const Photo& p) {
             // Int32, Double and Int64 may be mixed in one box. The positions stand for x, y,
             // width and height.
             EXPECT_EQ(p.faces[0].bounding_box, (BoundingBox{1, 2, 3, 4}));
         }},
        {"box as one number", face(bson::Document{{"bounding_box", bson::Array{7}}}), "",
         [](const Photo& p) {
             // A short array is allowed here, unlike for metadata or GPS: 7 becomes x and the
             // other three stay 0.
             EXPECT_EQ(p.faces[0].bounding_box, (BoundingBox{7, 0, 0, 0}));
         }},
        {"box with a Null width", face(bson::Document{{"bounding_box", bson::Document{{"width", bson::null}}}}),
         "invalid type: unit value, expected f32"},
        {"box x twice", face(bson::Document{{"bounding_box", bson::Document{{"x", 1}, {"x", 2}}}}),
         "duplicate field `x`"},
        {"quality_score Null", face(bson::Document{{"quality_score", bson::null}}), "",
         [](const Photo& p) { EXPECT_FALSE(p.faces[0].quality_score); }},
        {"quality_score Int32 7", face(bson::Document{{"quality_score", 7}}), "",
         [](const Photo& p) { EXPECT_EQ(p.faces[0].quality_score, 7.0f); }},
        {"quality_score as text", face(bson::Document{{"quality_score", "0.5"}}),
         "invalid type: string \"0.5\", expected f32"},
        {"quality_score twice, first Null", face(bson::Document{{"quality_score", bson::null}, {"quality_score", 1}}),
         "duplicate field `quality_score`"},
        {"unknown key twice", face(bson::Document{{"face_id", "a"}, {"face_id", "b"}, {"face_area", 5}}), ""},
        {"person_id Null", face(bson::Document{{"person_id", bson::null}}), "",
         [](const Photo& p) { EXPECT_FALSE(p.faces[0].person_id); }},
        {"person_id as hex", face(bson::Document{{"person_id", kOid3.to_hex()}}), "",
         [](const Photo& p) { EXPECT_EQ(p.faces[0].person_id, kOid3); }},
        {"person_id too short", face(bson::Document{{"person_id", "abc"}}),
         "invalid value: string \"abc\", expected 24-character, big-endian hex string"},
        {"encoding empty", face(bson::Document{{"encoding", bson::Array{}}}), "",
         [](const Photo& p) { EXPECT_TRUE(p.faces[0].encoding.empty()); }},
        {"encoding Null", face(bson::Document{{"encoding", bson::null}}),
         "invalid type: unit value, expected a sequence"},
        {"encoding of mixed numbers", face(bson::Document{{"encoding", bson::Array{0.5, 1, 2}}}), "",
         [](const Photo& p) {
             EXPECT_EQ(p.faces[0].encoding, (std::vector<float>{0.5f, 1.0f, 2.0f}));
         }},
        {"encoding with a Null", face(bson::Document{{"encoding", bson::Array{0.5, bson::null}}}),
         "invalid type: unit value, expected f32"},
        {"encoding with a String", face(bson::Document{{"encoding", bson::Array{"1"}}}),
         "invalid type: string \"1\", expected f32"},
        {"encoding narrowing",
         face(bson::Document{{"encoding", bson::Array{0.1, 1e39, -1e39, std::int64_t{16777217}}}}), "",
         [tenth](const Photo& p) {
             // The input numbers are 0.1, 1e39, -1e39 and 16777217, in that order. Each is
             // narrowed to float, and loss of precision or range is not an error.
             const auto& e = p.faces[0].encoding;
             // The double 0.1 rounds to the same float as the literal 0.1f, so exact comparison
             // works.
             EXPECT_EQ(e[0], tenth);
             // 1e39 is above the largest float, about 3.4e38, and turns into infinity.
             EXPECT_EQ(e[1], std::numeric_limits<float>::infinity());
             EXPECT_EQ(e[2], -std::numeric_limits<float>::infinity());
             // 16777217 is 2^24 + 1, which a float can't hold. It lies halfway between 16777216
             // and 16777218 and rounds to the even one, 16777216.
             EXPECT_EQ(e[3], 16777216.0f);
         }},
        {"landmarks Null", face(bson::Document{{"landmarks", bson::null}}), "",
         [](const Photo& p) { EXPECT_FALSE(p.faces[0].landmarks); }},
        {"landmarks empty", face(bson::Document{{"landmarks", bson::Array{}}}), "",
         [](const Photo& p) { EXPECT_EQ(p.faces[0].landmarks, std::vector<Point>{}); }},
        {"point with x only", face(bson::Document{{"landmarks", bson::Array{bson::Document{{"x", 1}}}}}),
         "missing field `y`"},
        {"empty point", face(bson::Document{{"landmarks", bson::Array{bson::Document{}}}}), "missing field `x`"},
        {"point as three numbers", face(bson::Document{{"landmarks", bson::Array{bson::Value{bson::Array{1, 2, 3}}}}}),
         "", [](const Photo& p) { EXPECT_EQ(p.faces[0].landmarks, std::vector<Point>{(Point{1, 2})}); }},
        {"point as one number", face(bson::Document{{"landmarks", bson::Array{bson::Value{bson::Array{1}}}}}),
         "invalid length 1, expected struct Point with 2 elements"},
        {"point as a String", face(bson::Document{{"landmarks", bson::Array{"p"}}}),
         "invalid type: string \"p\", expected struct Point"},
        {"point y twice", face(bson::Document{{"landmarks", bson::Array{bson::Document{{"y", 1}, {"y", 1}}}}}),
         "duplicate field `y`"},
        {"landmarks as a Document", face(bson::Document{{"landmarks", bson::Document{}}}),
         "invalid type: map, expected a sequence"},
        {"sidecar keys", face(bson::Document{{"face_id", "f1"}, {"confidence", 0.9}, {"face_area", 100}}), "",
         [](const Photo& p) { EXPECT_EQ(p.faces[0].confidence, 0.9f); }},
        {"positional empty face", face(bson::Array{}), "", [](const Photo& p) { EXPECT_EQ(p.faces[0], Face{}); }},
        {"positional face",
         face(bson::Array{bson::null, bson::Array{0.5}, 0.9, bson::Array{}, bson::null, bson::null, "seventh"}), "",
         [](const Photo& p) {
             // Starts from a default Face, since the row's empty box array, Null landmarks and
             // Null quality score must all come out as defaults. The seventh element lies beyond
             // the six face fields and is ignored.
             Face expected;
             expected.encoding = {0.5f};
             expected.confidence = 0.9f;
             EXPECT_EQ(p.faces[0], expected);
         }},
        {"positional face with Null confidence", face(bson::Array{bson::null, bson::Array{}, bson::null}),
         "invalid type: unit value, expected f32"},
        {"face as a String", face("f"), "invalid type: string \"f\", expected struct Face"},
        {"face as a number", face(3), "invalid type: integer `3`, expected struct Face"},
        {"face as a Boolean", face(true), "invalid type: boolean `true`, expected struct Face"},
        {"face as Null", face(bson::null), "invalid type: unit value, expected struct Face"},
        {"second face fails the photo", with(kMinimal, "faces", bson::Array{bson::Document{}, 1}),
         "invalid type: integer `1`, expected struct Face"},
    });
}

// Gives every field a value, many of them at the edge of a range or at an empty value that must
// not turn into an absent one. The round trip and the element type test both rely on these exact
// values, so a change here has to be carried over to the second.
Photo full_photo() {
    Photo p;
    p.id = kOid1;
    p.event_id = kOid2;
    p.studio_id = kOid3;
    p.filename = "IMG_2.jpg";
    p.original_filename = "IMG_2 (1).jpg";
    p.file_path = "C:\\shoot\\IMG_2.jpg";
    p.r2_key = "studios/s/events/e/photos/IMG_2.jpg";
    // The largest size that can be written, 2^63 - 1, because BSON's 64-bit integer is signed. One
    // more makes serialize_photo fail.
    p.file_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    p.mime_type = "image/jpeg";
    // Too large for a signed 32-bit element, so it survives only if the writer uses Int64.
    p.width = std::numeric_limits<std::uint32_t>::max();
    p.height = 4000;
    p.hash = "abc123";
    Face f1;
    f1.person_id = kOid1;
    // Floats are stored as doubles. Each float has an exact double, so narrowing on the way back
    // gives the same bits even for 0.1f and 1e-30f.
    f1.encoding = {0.1f, -2.5f, 1e-30f};
    f1.confidence = 0.1f;
    f1.bounding_box = {10, 20, 100, 150};
    f1.landmarks = std::vector<Point>{{1.5f, 2.5f}, {3, 4}};
    f1.quality_score = 0.75f;
    Face f2;
    // An empty list that is present. The default Face further down has no list at all, and the
    // round trip must keep the two apart.
    f2.landmarks = std::vector<Point>{};
    // Infinity equals itself, so it can take part in the comparison of whole photos. NaN can't,
    // which is why it has a test of its own.
    f2.confidence = std::numeric_limits<float>::infinity();
    p.faces = {f1, f2, Face{}};
    // One millisecond before 1970: times are signed.
    p.uploaded_at = -1;
    p.processed_at = 5;
    PhotoMetadata m;
    m.camera_make = "Canon";
    // An empty string is a value here and must not come back as unset.
    m.camera_model = "";
    m.iso = 4294967295u;
    m.aperture = 2.8f;
    m.shutter_speed = "1/250";
    m.focal_length = 85;
    m.date_taken = -7;
    m.gps_coordinates = GpsCoordinates{18.52, 73.85, -3.5};
    p.metadata = m;
    p.tags = {"x", ""};
    p.is_processed = true;
    p.face_count = -2;
    p.s3_url = "https://cdn/x";
    p.folder_name = "";
    p.thumbnail_r2_key = "studios/s/events/e/thumbs/IMG_2.jpg.jpg";
    p.thumbnail_s3_url = "https://cdn/t";
    p.sort_name = "img_000000000002.jpg";
    return p;
}

// Sets only the two required fields and leaves each optional unset, so it shows what the writer
// does with absent values.
Photo minimal_photo() {
    Photo p;
    p.event_id = kOid2;
    // Midnight UTC on 15 March 2024 in milliseconds, the same instant the reader table expects
    // from the text "2024-03-15".
    p.uploaded_at = 1710460800000;
    return p;
}

TEST(PhotoWriter, FullAndMinimalRoundTrip) {
    // Metadata that is present but holds nothing except a position without altitude. It must not
    // collapse into absent metadata on the way through.
    Photo with_empty_metadata = minimal_photo();
    with_empty_metadata.metadata = PhotoMetadata{};
    with_empty_metadata.metadata->gps_coordinates = GpsCoordinates{1, 2, std::nullopt};
    for (const Photo& p : {full_photo(), minimal_photo(), with_empty_metadata}) {
        auto doc = serialize_photo(p);
        ASSERT_TRUE(doc.ok()) << doc.error().text();
        auto back = deserialize_photo(through_wire(*doc));
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, p);
        // Read from a document the caller keeps, the same photo, and the document left whole.
        const bson::Document kept = through_wire(*doc);
        auto copied = deserialize_photo(kept);
        ASSERT_TRUE(copied.ok()) << copied.error().text();
        EXPECT_EQ(*copied, p);
        EXPECT_EQ(kept, through_wire(*doc));
        auto bytes = bson::encode(*doc);
        ASSERT_TRUE(bytes.ok());
        // The third route reads the encoded bytes without building a document first in the test,
        // and must give the same photo as the other two.
        auto stored = deserialize_photo(std::span<const std::uint8_t>(*bytes));
        ASSERT_TRUE(stored.ok()) << stored.error().text();
        EXPECT_EQ(*stored, p);
    }
}

// Input that isn't well-formed BSON must come back as an error result of the deserialize kind, not
// as a photo with some fields filled.
TEST(PhotoReader, StoredBytesThatDoNotDecodeFail) {
    auto bytes = bson::encode(kMinimal);
    ASSERT_TRUE(bytes.ok());
    // The length at the front still counts the three bytes dropped from the end, so it promises
    // more than there is.
    std::vector<std::uint8_t> cut(bytes->begin(), bytes->end() - 3);
    std::vector<std::uint8_t> wrong_length = *bytes;
    // A BSON document begins with its total length, low byte first. Flipping the lowest bit makes
    // that length wrong by one while the buffer keeps its size.
    wrong_length[0] ^= 1;
    for (const auto& b : {cut, wrong_length, std::vector<std::uint8_t>{}}) {
        auto r = deserialize_photo(std::span<const std::uint8_t>(b));
        // Fatal, because error() on the next line needs a failed result.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().variant(), AppError::Variant::BsonDeserialize);
    }
}

TEST(PhotoWriter, ElementTypesAndAbsentValues) {
    auto full = serialize_photo(full_photo());
    ASSERT_TRUE(full.ok());
    // Compares order as well as names. It is the same order in which the reader assigns the
    // elements of a positional photo, so moving a key affects both sides.
    EXPECT_EQ(keys_of(*full), (std::vector<std::string>{"_id",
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
                                                        "sort_name"}));
    EXPECT_EQ(*full->get("file_size"), bson::Value(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(*full->get("width"), bson::Value(std::int64_t{4294967295}));
    // 4000 would fit 32 bits, but the element type doesn't follow the size of the value: width and
    // height are Int64 throughout, and face_count below is Int32.
    EXPECT_EQ(*full->get("height"), bson::Value(std::int64_t{4000}));
    EXPECT_EQ(*full->get("face_count"), bson::Value(std::int32_t{-2}));
    // A folder_name that is present but empty is written as an empty string. An absent one is left
    // out, as the minimal document below shows.
    EXPECT_EQ(*full->get("folder_name"), bson::Value(""));
    // This refers to data inside full, which therefore has to stay alive and unchanged while the
    // face is examined.
    const auto& first_face = full->get("faces")->as_array()[0].as_document();
    EXPECT_EQ(keys_of(first_face), (std::vector<std::string>{"person_id", "encoding", "confidence", "bounding_box",
                                                             "landmarks", "quality_score"}));
    // The float 0.1f widened to double, not the double 0.1. The stored number shows the float's
    // rounding error.
    EXPECT_EQ(*first_face.get("confidence"), bson::Value(0.10000000149011612));
    EXPECT_EQ(keys_of(first_face.get("bounding_box")->as_document()),
              (std::vector<std::string>{"x", "y", "width", "height"}));
    const auto& metadata = full->get("metadata")->as_document();
    EXPECT_EQ(*metadata.get("iso"), bson::Value(std::int64_t{4294967295}));
    EXPECT_EQ(metadata.get("date_taken")->type(), bson::Type::DateTime);

    auto minimal = serialize_photo(minimal_photo());
    ASSERT_TRUE(minimal.ok());
    // Absent values are written in two ways. Five fields appear as Null: processed_at, metadata,
    // is_processed, face_count and s3_url. Six are left out: _id, studio_id, folder_name,
    // thumbnail_r2_key, thumbnail_s3_url and sort_name. That makes 18 keys in place of 24.
    const bson::Document expected{
        {"event_id", kOid2},
        {"filename", ""},
        {"original_filename", ""},
        {"file_path", ""},
        {"r2_key", ""},
        {"file_size", std::int64_t{0}},
        {"mime_type", ""},
        {"width", std::int64_t{0}},
        {"height", std::int64_t{0}},
        {"hash", ""},
        {"faces", bson::Array{}},
        {"uploaded_at", bson::DateTime{1710460800000}},
        {"processed_at", bson::null},
        {"metadata", bson::null},
        {"tags", bson::Array{}},
        {"is_processed", bson::null},
        {"face_count", bson::null},
        {"s3_url", bson::null},
    };
    EXPECT_EQ(*minimal, expected);

    Photo m = minimal_photo();
    m.metadata = PhotoMetadata{};
    m.metadata->gps_coordinates = GpsCoordinates{1, 2, std::nullopt};
    const auto m_doc = serialize_photo(m);
    const auto& written = m_doc->get("metadata")->as_document();
    // Inside metadata no key is left out: the seven unset fields are written as Null, and so is
    // the altitude within the position.
    EXPECT_EQ(written,
              (bson::Document{{"camera_make", bson::null},
                              {"camera_model", bson::null},
                              {"iso", bson::null},
                              {"aperture", bson::null},
                              {"shutter_speed", bson::null},
                              {"focal_length", bson::null},
                              {"date_taken", bson::null},
                              {"gps_coordinates",
                               bson::Document{{"latitude", 1.0}, {"longitude", 2.0}, {"altitude", bson::null}}}}));
}

TEST(PhotoWriter, FileSizeBeyondSignedRangeFails) {
    Photo p = minimal_photo();
    // 2^63, one more than the signed 64-bit maximum. A plain cast would store a negative size, so
    // the writer has to report an error.
    p.file_size = std::uint64_t{1} << 63;
    auto r = serialize_photo(p);
    ASSERT_FALSE(r.ok());
    // A failed write is reported as Bson, whereas bytes that can't be decoded give
    // BsonDeserialize.
    EXPECT_EQ(r.error().variant(), AppError::Variant::Bson);
}

// faces_to_bson turns out a face list on its own, without a photo around it. Its output must match
// what serialize_photo writes under "faces", or the stored form of a face would depend on which of
// the two wrote it.
TEST(FacesToBson, MatchesThePhotoWriterAndMarksAbsentFieldsNull) {
    EXPECT_TRUE(faces_to_bson({}).empty());
    Face sidecar;
    sidecar.encoding = {0.25f};
    sidecar.confidence = 0.98f;
    // The width and height are differences of edges: 110 - 10 = 100 and 170 - 20 = 150, as
    // expected in the document below.
    sidecar.bounding_box = {10, 20, 110 - 10, 170 - 20};
    Face empty_landmarks;
    empty_landmarks.landmarks = std::vector<Point>{};
    const auto faces = faces_to_bson({sidecar, empty_landmarks});
    const auto& f = faces[0].as_document();
    // All six keys are present even for a sparse face, with Null for the unset ones. 0.25 is exact
    // in a float, but the confidence has to be compared with the widened 0.98f, as the double 0.98
    // is a different number.
    EXPECT_EQ(f, (bson::Document{
                     {"person_id", bson::null},
                     {"encoding", bson::Array{0.25}},
                     {"confidence", static_cast<double>(0.98f)},
                     {"bounding_box", bson::Document{{"x", 10.0}, {"y", 20.0}, {"width", 100.0}, {"height", 150.0}}},
                     {"landmarks", bson::null},
                     {"quality_score", bson::null}}));
    // An empty landmark list stays an empty array, while the first face, which has none, gets
    // Null.
    EXPECT_EQ(*faces[1].as_document().get("landmarks"), bson::Value(bson::Array{}));

    Photo p = minimal_photo();
    p.faces = {sidecar, empty_landmarks};
    // Both arrays are wrapped in a one-key document, as an array can't be encoded at the top
    // level. Comparing the bytes then covers element types and key order as well as values.
    auto encoded_photo = bson::encode(bson::Document{{"faces", *serialize_photo(p)->get("faces")}});
    auto encoded_update = bson::encode(bson::Document{{"faces", faces}});
    EXPECT_EQ(*encoded_photo, *encoded_update);
}

TEST(PhotoWriter, NonFiniteFloatsAreWrittenAsTheyAre) {
    Photo p = minimal_photo();
    Face f;
    f.encoding = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
    p.faces = {f};
    auto back = deserialize_photo(through_wire(*serialize_photo(p)));
    ASSERT_TRUE(back.ok());
    // NaN is not equal to itself, so neither EXPECT_EQ nor a comparison of whole photos could
    // confirm that it survived.
    EXPECT_TRUE(std::isnan(back->faces[0].encoding[0]));
    EXPECT_EQ(back->faces[0].encoding[1], -std::numeric_limits<float>::infinity());
}

} // namespace
