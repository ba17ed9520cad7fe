/*
 * Pins the texts that AppError produces and how an error travels through Result. One table pairs
 * an error from each factory it covers with the expected kind, display and debug strings, and a
 * single loop checks them along with the JSON form. Factories that wrap a LowerError build their
 * texts from its display and debug strings. Two small functions then chain Results, to show an
 * error leaving the outer call unchanged.
 */
#include "error/app_error.hpp"
#include "error/result.hpp"

#include <gtest/gtest.h>

using veldana::AppError;
using veldana::LowerError;

namespace {

// One expected rendering. The display string does double duty, since the loop also expects it as
// the message of the JSON value.
struct Row {
    AppError error;
    const char* kind;
    const char* display;
    const char* debug;
};

TEST(AppError, RenderingsPerVariant) {
    // The first string is the lower error's display form and the second its debug form. They
    // differ on purpose, so a rendering that took the wrong one would not match the database row.
    const LowerError dup{
        "Kind: Command failed: E11000 duplicate key error, labels: {}",
        "Error { kind: Command(CommandError { code: 11000, message: \"E11000 duplicate key error\" }) }"};
    const Row rows[] = {
        {AppError::validation(""), "validation", "Validation error: ", "Validation(\"\")"},
        {AppError::not_found("event 42"), "not_found", "Not found: event 42", "NotFound(\"event 42\")"},
        {AppError::unknown("say \"hi\" \\ back\n"), "unknown", "Unknown error: say \"hi\" \\ back\n",
         "Unknown(\"say \\\"hi\\\" \\\\ back\\n\")"},
        {AppError::s3("put_object failed: x"), "s3", "AWS S3 error: put_object failed: x",
         "S3(\"put_object failed: x\")"},
        {AppError::config("R2_BUCKET_NAME not set"), "config", "Configuration error: R2_BUCKET_NAME not set",
         "Config(\"R2_BUCKET_NAME not set\")"},
        {AppError::unavailable("face queue closed: x"), "unavailable", "Service unavailable: face queue closed: x",
         "Unavailable(\"face queue closed: x\")"},
        {AppError::model_load("m"), "model_load", "Model loading error: m", "ModelLoad(\"m\")"},
        {AppError::face_detection("f"), "face_detection", "Face detection error: f", "FaceDetection(\"f\")"},
        {AppError::unauthorized(), "unauthorized", "Unauthorized", "Unauthorized"},
        {AppError::forbidden(), "forbidden", "Forbidden", "Forbidden"},
        {AppError::face_not_found(), "face_not_found", "Face not found", "FaceNotFound"},
        {AppError::invalid_face_encoding(), "invalid_face_encoding", "Invalid face encoding", "InvalidFaceEncoding"},
        {AppError::cancelled(), "cancelled", "Cancelled", "Cancelled"},
        {AppError::database(dup), "database",
         "Database error: Kind: Command failed: E11000 duplicate key error, labels: {}",
         "Database(Error { kind: Command(CommandError { code: 11000, message: \"E11000 duplicate key error\" }) })"},
        {AppError::image(LowerError{"bad jpeg", "Decode(\"bad jpeg\")"}), "image", "Image processing error: bad jpeg",
         "Image(Decode(\"bad jpeg\"))"},
        {AppError::io(LowerError{"No such file", "Os"}), "io", "IO error: No such file", "Io(Os)"},
        {AppError::http(LowerError{"t", "T"}), "http", "HTTP client error: t", "Http(T)"},
        {AppError::serialization(LowerError{"j", "J"}), "serialization", "Serialization error: j", "Serialization(J)"},
        {AppError::bson(LowerError{"b", "B"}), "bson", "BSON error: b", "Bson(B)"},
        {AppError::bson_deserialize(LowerError{"d", "D"}), "bson_deserialize", "BSON deserialize error: d",
         "BsonDeserialize(D)"},
        {AppError::shell(LowerError{"window closed", "W"}), "shell", "Shell error: window closed", "Shell(W)"},
    };
    // The trace puts the row's display text into a failure report, which would otherwise point at
    // the same line for any row.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.display);
        EXPECT_EQ(row.error.kind(), row.kind);
        EXPECT_EQ(row.error.display(), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
        // The size check is an ASSERT because the next line dereferences begin(), which needs a
        // non-empty value.
        auto v = row.error.to_value();
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v.begin().key(), "kind");
        // Comparing the dumped text of an ordered_json makes key order part of the contract: kind
        // comes first, then message.
        EXPECT_EQ(v.dump(), nlohmann::ordered_json({{"kind", row.kind}, {"message", row.display}}).dump());
    }
}

// The lower error's debug form is carried whole, so the server's code survives.
TEST(AppError, DatabaseDebugWrapsTheLowerErrorWhole) {
    auto e = AppError::database(LowerError{"dup", "Command { code: 11000, message: \"E11000 duplicate key error\" }"});
    EXPECT_EQ(e.debug(), "Database(Command { code: 11000, message: \"E11000 duplicate key error\" })");
    EXPECT_EQ(e.display(), "Database error: dup");
}

// A nonzero remainder counts as odd, so a negative odd number such as -3, whose remainder is -1,
// is refused too.
veldana::Result<int> half(int x) {
    if (x % 2) return AppError::validation("odd: " + std::to_string(x));
    return x / 2;
}

veldana::Result<int> quarter(int x) {
    // Declares h from the value of half(x), or leaves quarter early with its error.
    VELDANA_TRY_ASSIGN(int h, half(x));
    return half(h);
}

TEST(Result, PropagatesFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    // Halving 6 gives 3, and halving 3 fails, so the message names 3 and not the 6 passed in.
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Validation error: odd: 3");
}

} // namespace
