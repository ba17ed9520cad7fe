#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace veldana {

// A failure of a lower layer (database client, image codec, HTTP client, file
// access, BSON or JSON codec, window shell), carried whole inside AppError.
// `display` is the library's description, `debug` its structured single-line dump.
struct LowerError {
    std::string display;
    std::string debug;
};

// The one error type of the back end. Each variant carries nothing, a text or a
// LowerError; the payload kind is fixed per variant.
class AppError {
public:
    enum class Variant {
        Database,
        S3,
        Image,
        Http,
        Io,
        Serialization,
        Bson,
        BsonDeserialize,
        Shell,
        FaceNotFound,
        InvalidFaceEncoding,
        ModelLoad,
        FaceDetection,
        Config,
        Unauthorized,
        Forbidden,
        NotFound,
        Validation,
        Unavailable,
        Cancelled,
        Unknown,
    };

    // Variants carrying a lower-layer error.
    static AppError database(LowerError e) { return AppError(Variant::Database, std::move(e)); }
    static AppError image(LowerError e) { return AppError(Variant::Image, std::move(e)); }
    static AppError http(LowerError e) { return AppError(Variant::Http, std::move(e)); }
    static AppError io(LowerError e) { return AppError(Variant::Io, std::move(e)); }
    static AppError serialization(LowerError e) { return AppError(Variant::Serialization, std::move(e)); }
    static AppError bson(LowerError e) { return AppError(Variant::Bson, std::move(e)); }
    static AppError bson_deserialize(LowerError e) { return AppError(Variant::BsonDeserialize, std::move(e)); }
    static AppError shell(LowerError e) { return AppError(Variant::Shell, std::move(e)); }

    // Variants carrying a text.
    static AppError s3(std::string t) { return AppError(Variant::S3, std::move(t)); }
    static AppError model_load(std::string t) { return AppError(Variant::ModelLoad, std::move(t)); }
    static AppError face_detection(std::string t) { return AppError(Variant::FaceDetection, std::move(t)); }
    static AppError config(std::string t) { return AppError(Variant::Config, std::move(t)); }
    static AppError not_found(std::string t) { return AppError(Variant::NotFound, std::move(t)); }
    static AppError validation(std::string t) { return AppError(Variant::Validation, std::move(t)); }
    static AppError unavailable(std::string t) { return AppError(Variant::Unavailable, std::move(t)); }
    static AppError unknown(std::string t) { return AppError(Variant::Unknown, std::move(t)); }

    // Variants without payload.
    static AppError face_not_found() { return AppError(Variant::FaceNotFound); }
    static AppError invalid_face_encoding() { return AppError(Variant::InvalidFaceEncoding); }
    static AppError unauthorized() { return AppError(Variant::Unauthorized); }
    static AppError forbidden() { return AppError(Variant::Forbidden); }
    static AppError cancelled() { return AppError(Variant::Cancelled); }

    // io from an errno-style code, with the operating system's message.
    static AppError io_errno(int err, std::string_view context = {});

    Variant variant() const { return variant_; }
    bool is(Variant v) const { return variant_ == v; }

    // The text payload, or the lower error's display text; empty for no payload.
    const std::string& text() const { return text_; }
    const LowerError* lower() const { return has_lower_ ? &lower_ : nullptr; }

    std::string_view kind() const;
    std::string_view variant_name() const;
    std::string display() const;
    std::string debug() const;
    // {"kind": ..., "message": ...}, in this order.
    nlohmann::ordered_json to_value() const;

private:
    explicit AppError(Variant v) : variant_(v) {}
    AppError(Variant v, std::string t) : variant_(v), text_(std::move(t)) {}
    AppError(Variant v, LowerError e) : variant_(v), lower_(std::move(e)), has_lower_(true) { text_ = lower_.display; }

    Variant variant_;
    std::string text_;
    LowerError lower_;
    bool has_lower_ = false;
};

// Free-function spellings of the three renderings.
inline std::string app_error_display(const AppError& e) { return e.display(); }
inline std::string app_error_debug(const AppError& e) { return e.debug(); }
inline nlohmann::ordered_json app_error_to_value(const AppError& e) { return e.to_value(); }

// A text in double quotes with backslash escapes (the debug form of a text payload).
std::string debug_quote(std::string_view text);

} // namespace veldana
