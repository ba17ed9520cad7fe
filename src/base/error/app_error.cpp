/*
 * Renders an AppError as a snake_case kind, a variant name, a display sentence, a single-line
 * debug dump and a JSON object. Each rendering switches on variant_ and adds text_ or the lower
 * error where the variant has a payload. The larger forms are built from the smaller ones:
 * to_value combines kind and display, while debug combines variant_name with either the lower
 * error's dump or debug_quote. io_errno works in the other direction and builds an Io error from
 * an errno code. The renderings are const, so they can be taken in any order.
 */
#include "error/app_error.hpp"

#include <cstdio>
#include <cstring>

namespace veldana {

namespace {

// The word naming the window shell in the Shell variant's kind and display text.
constexpr std::string_view kShellName = "Shell";
constexpr std::string_view kShellKind = "shell";

} // namespace

// Error 2 with the context "open a.txt" gives, on Linux, "open a.txt: No such file or directory
// (os error 2)"; an empty context drops the part up to the colon. The debug form quotes the same
// full text, context included. The code is a parameter because errno may change with the next
// library call, so the caller reads it first.
AppError AppError::io_errno(int err, std::string_view context) {
    std::string msg = std::strerror(err);
    msg += " (os error " + std::to_string(err) + ")";
    std::string display = context.empty() ? msg : std::string(context) + ": " + msg;
    return io(LowerError{display, "Os { code: " + std::to_string(err) + ", message: " + debug_quote(display) + " }"});
}

// The switch has no default, so a compiler can warn when a new variant is missing here. The return
// after it serves only a value outside the enum. The views point at literals and outlive the
// error.
std::string_view AppError::kind() const {
    switch (variant_) {
    case Variant::Database: return "database";
    case Variant::S3: return "s3";
    case Variant::Image: return "image";
    case Variant::Http: return "http";
    case Variant::Io: return "io";
    case Variant::Serialization: return "serialization";
    case Variant::Bson: return "bson";
    case Variant::BsonDeserialize: return "bson_deserialize";
    case Variant::Shell: return kShellKind;
    case Variant::FaceNotFound: return "face_not_found";
    case Variant::InvalidFaceEncoding: return "invalid_face_encoding";
    case Variant::ModelLoad: return "model_load";
    case Variant::FaceDetection: return "face_detection";
    case Variant::Config: return "config";
    case Variant::Unauthorized: return "unauthorized";
    case Variant::Forbidden: return "forbidden";
    case Variant::NotFound: return "not_found";
    case Variant::Validation: return "validation";
    case Variant::Unavailable: return "unavailable";
    case Variant::Cancelled: return "cancelled";
    case Variant::Unknown: return "unknown";
    }
    return "unknown";
}

// Supplies the opening word of debug(), so these spellings show up in every debug dump.
std::string_view AppError::variant_name() const {
    switch (variant_) {
    case Variant::Database: return "Database";
    case Variant::S3: return "S3";
    case Variant::Image: return "Image";
    case Variant::Http: return "Http";
    case Variant::Io: return "Io";
    case Variant::Serialization: return "Serialization";
    case Variant::Bson: return "Bson";
    case Variant::BsonDeserialize: return "BsonDeserialize";
    case Variant::Shell: return "Shell";
    case Variant::FaceNotFound: return "FaceNotFound";
    case Variant::InvalidFaceEncoding: return "InvalidFaceEncoding";
    case Variant::ModelLoad: return "ModelLoad";
    case Variant::FaceDetection: return "FaceDetection";
    case Variant::Config: return "Config";
    case Variant::Unauthorized: return "Unauthorized";
    case Variant::Forbidden: return "Forbidden";
    case Variant::NotFound: return "NotFound";
    case Variant::Validation: return "Validation";
    case Variant::Unavailable: return "Unavailable";
    case Variant::Cancelled: return "Cancelled";
    case Variant::Unknown: return "Unknown";
    }
    return "Unknown";
}

// Variants without payload return a fixed sentence; the others put a prefix before text_. For a
// lower-layer variant text_ is a copy of the lower error's display, so a Database error over
// "timeout" reads "Database error: timeout".
std::string AppError::display() const {
    auto with = [&](std::string_view prefix) { return std::string(prefix) + text_; };
    switch (variant_) {
    case Variant::Database: return with("Database error: ");
    case Variant::S3: return with("AWS S3 error: ");
    case Variant::Image: return with("Image processing error: ");
    case Variant::Http: return with("HTTP client error: ");
    case Variant::Io: return with("IO error: ");
    case Variant::Serialization: return with("Serialization error: ");
    case Variant::Bson: return with("BSON error: ");
    case Variant::BsonDeserialize: return with("BSON deserialize error: ");
    case Variant::Shell: return std::string(kShellName) + " error: " + text_;
    case Variant::FaceNotFound: return "Face not found";
    case Variant::InvalidFaceEncoding: return "Invalid face encoding";
    case Variant::ModelLoad: return with("Model loading error: ");
    case Variant::FaceDetection: return with("Face detection error: ");
    case Variant::Config: return with("Configuration error: ");
    case Variant::Unauthorized: return "Unauthorized";
    case Variant::Forbidden: return "Forbidden";
    case Variant::NotFound: return with("Not found: ");
    case Variant::Validation: return with("Validation error: ");
    case Variant::Unavailable: return with("Service unavailable: ");
    case Variant::Cancelled: return "Cancelled";
    case Variant::Unknown: return with("Unknown error: ");
    }
    return text_;
}

std::string AppError::debug() const {
    std::string out(variant_name());
    switch (variant_) {
    // These variants have no payload, so the name stands without brackets: Forbidden, but
    // NotFound("x"). A new variant without payload has to join this list, or it would be rendered
    // with an empty quoted text.
    case Variant::FaceNotFound:
    case Variant::InvalidFaceEncoding:
    case Variant::Unauthorized:
    case Variant::Forbidden:
    case Variant::Cancelled: return out;
    default: break;
    }
    out += '(';
    // A lower error's dump is already structured and goes in unquoted, as in Io(Os { code: 2, ...
    // }); a plain text is quoted and escaped.
    out += has_lower_ ? lower_.debug : debug_quote(text_);
    out += ')';
    return out;
}

nlohmann::ordered_json AppError::to_value() const {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["kind"] = std::string(kind());
    v["message"] = display();
    return v;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; each escape makes the string longer than that.
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace veldana
