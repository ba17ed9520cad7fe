/*
 * Prepares photos for the face-detection sidecar, sends them and turns its answer into faces
 * measured in the original image. detect_faces takes the image through detection_jpeg, sends the
 * bytes, parses the body with read_python_face_response and rescales each box with
 * to_detected_face. The sent and original sizes travel together in DetectionJpeg, since boxes can
 * be mapped back only with the pair that belongs to that upload. detect_faces does not turn an
 * image itself, so orientation has to be settled before it; the loaders at the end do so for a URL
 * or a local file.
 */
#include "face/detection.hpp"

#include "storage/exif.hpp"
#include "storage/file_bytes.hpp"
#include "text/strict_json.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace veldana::face::detection {

namespace {

using json = nlohmann::json;

// Unsigned values are tested first because is_number_integer is true for them too, and reading
// 18446744073709551615 as a signed 64-bit number would give -1 and pass. A value such as 3.0 is
// refused, as it is held as floating point.
bool fits_i32(const json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max());
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

// Fills out and returns nothing on success, or returns the first cause found. Both accepted forms
// are reduced to the same array of five pointers into v, so the checks below are written once for
// either. On failure out may be partly filled and must be dropped.
std::optional<std::string> read_face(const json& v, PythonFace& out) {
    static const char* const kKeys[] = {"face_id", "embedding", "bbox", "confidence", "face_area"};
    const json* fields[5] = {};
    if (v.is_array()) {
        if (v.size() != 5) return "a face must hold 5 values, not " + std::to_string(v.size());
        for (std::size_t i = 0; i < 5; ++i) fields[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 5; ++i) {
            auto it = v.find(kKeys[i]);
            if (it == v.end()) return std::string("missing field `") + kKeys[i] + "`";
            fields[i] = &*it;
        }
    } else {
        return std::string("a face must be an object");
    }
    if (!fields[0]->is_string()) return std::string("face_id must be a string");
    out.face_id = fields[0]->get<std::string>();
    if (!fields[1]->is_array()) return std::string("embedding must be a list of numbers");
    for (const auto& x : *fields[1]) {
        if (!x.is_number()) return std::string("embedding must be a list of numbers");
        out.embedding.push_back(x.get<float>());
    }
    if (!fields[2]->is_array()) return std::string("bbox must be a list of integers");
    for (const auto& x : *fields[2]) {
        if (!fits_i32(x)) return std::string("bbox must hold 32-bit integers");
        out.bbox.push_back(x.get<std::int32_t>());
    }
    // The box is read as its first four values; fewer cannot make one.
    if (out.bbox.size() < 4) return "bbox holds " + std::to_string(out.bbox.size()) + " values, expected 4";
    if (!fields[3]->is_number()) return std::string("confidence must be a number");
    out.confidence = fields[3]->get<float>();
    if (!fits_i32(*fields[4])) return std::string("face_area must be a 32-bit integer");
    out.face_area = fields[4]->get<std::int32_t>();
    return std::nullopt;
}

} // namespace

Expected<PythonFaceResponse, std::string> read_python_face_response(std::string_view body) {
    // Tested on the raw text, because the parsed object keeps a single value per key and no longer
    // shows a repetition.
    if (!text::json_without_repeated_keys(body)) return std::string("not JSON, or a key is repeated");
    // With exceptions off, a failed parse yields a discarded value, which is neither array nor
    // object and so ends in the last branch below.
    const json v = json::parse(body.begin(), body.end(), nullptr, false);
    const json* fields[3] = {};
    static const char* const kKeys[] = {"success", "faces_detected", "faces"};
    if (v.is_array()) {
        if (v.size() != 3) return "the answer must hold 3 values, not " + std::to_string(v.size());
        for (std::size_t i = 0; i < 3; ++i) fields[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 3; ++i) {
            auto it = v.find(kKeys[i]);
            if (it == v.end()) return std::string("missing field `") + kKeys[i] + "`";
            fields[i] = &*it;
        }
    } else {
        return std::string("the answer must be an object");
    }
    PythonFaceResponse out;
    if (!fields[0]->is_boolean()) return std::string("success must be a boolean");
    out.success = fields[0]->get<bool>();
    if (!fields[1]->is_number_unsigned()) return std::string("faces_detected must be a whole number");
    out.faces_detected = fields[1]->get<std::uint64_t>();
    if (!fields[2]->is_array()) return std::string("faces must be a list");
    for (const auto& f : *fields[2]) {
        PythonFace face;
        // One malformed face fails the whole answer; no partial list is returned.
        if (auto error = read_face(f, face)) return *error;
        out.faces.push_back(std::move(face));
    }
    return out;
}

// Uses one ratio for both sides to keep the proportions. Cutting the box to whole pixels can make
// the two ratios differ, and the smaller is used so that both sides fit: 5000 by 100 gives a box
// of 1280 by 25, ratios 0.256 and 0.25, and a result of 1250 by 25. 4000 by 3000 simply becomes
// 1280 by 960.
ImageSize detection_size(std::uint32_t width, std::uint32_t height) {
    if (width <= kMaxSide && height <= kMaxSide) return {width, height};
    const float s = float(kMaxSide) / float(std::max(width, height));
    const auto box_w = static_cast<std::uint32_t>(float(width) * s);
    const auto box_h = static_cast<std::uint32_t>(float(height) * s);
    const double r = std::min(double(box_w) / double(width), double(box_h) / double(height));
    auto side = [r](std::uint32_t v) { return std::max<std::uint32_t>(1, std::uint32_t(std::llround(double(v) * r))); };
    return {side(width), side(height)};
}

// Needs at least four values in face.bbox, which read_face ensures. With an original of 2560 by
// 1920 sent as 1280 by 960 both factors are 2, so corners 100, 50, 200, 150 become x 200, y 100,
// width 200 and height 200. Corners in reverse order give a negative width or height.
DetectedFace to_detected_face(const PythonFace& face, ImageSize sent, ImageSize original) {
    // Wrapping differences, as the corners may come in any order.
    auto diff = [](std::int32_t a, std::int32_t b) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    };
    // A zero side in the sent size leaves coordinates unscaled instead of dividing by zero.
    const double sx = sent.width ? double(original.width) / double(sent.width) : 1.0;
    const double sy = sent.height ? double(original.height) / double(sent.height) : 1.0;
    DetectedFace out;
    out.encoding = face.embedding;
    out.confidence = face.confidence;
    out.bounding_box.x = float(double(face.bbox[0]) * sx);
    out.bounding_box.y = float(double(face.bbox[1]) * sy);
    out.bounding_box.width = float(double(diff(face.bbox[2], face.bbox[0])) * sx);
    out.bounding_box.height = float(double(diff(face.bbox[3], face.bbox[1])) * sy);
    return out;
}

db::models::Face to_stored_face(const DetectedFace& face) {
    db::models::Face out;
    out.encoding = face.encoding;
    out.confidence = face.confidence;
    out.bounding_box = face.bounding_box;
    return out;
}

// A default-made FaceDetector holds a null http_client, which detect_faces dereferences, so
// detectors should come from here. Standard exceptions while building the client are turned into
// an error result.
Result<FaceDetector> FaceDetector::create(const std::string& /*detection_model_path*/) {
    FaceDetector d;
    try {
        http::ClientOptions options;
        options.timeout = std::chrono::seconds(30);
        d.http_client = std::make_shared<http::Client>(options);
    } catch (const std::exception& e) {
        return AppError::unknown(std::string("Failed to create HTTP client: ") + e.what());
    }
    return d;
}

Result<DetectionJpeg> detection_jpeg(const storage::image::Image& image) {
    namespace img = storage::image;
    const ImageSize original{image.width, image.height};
    const ImageSize sent = detection_size(image.width, image.height);
    auto rgb = img::to_rgb8(sent == original ? image : img::resize_area(image, sent.width, sent.height));
    VELDANA_TRY_ASSIGN(auto jpeg, img::encode_jpeg(rgb, kJpegQuality, std::size_t(sent.width) * sent.height / 4));
    return DetectionJpeg{std::move(jpeg), sent, original};
}

Result<DetectionJpeg> detection_jpeg(std::span<const std::uint8_t> photo) {
    namespace img = storage::image;
    // Both are set by the callback, which receives the photo's dimensions from sample_jpeg.
    ImageSize original{}, sent{};
    // Upright, as the sidecar turns a whole file: the copy carries no orientation of its own, and
    // the boxes come back in upright pixels either way.
    const std::uint16_t orientation = storage::exif::find_exif_segment(photo).value_or(1);
    auto sampled = img::sample_jpeg(photo, orientation, [&](std::uint32_t w, std::uint32_t h) {
        original = {w, h};
        sent = detection_size(w, h);
        return img::Size{sent.width, sent.height};
    });
    if (!sampled) return std::move(sampled).error();
    // No error but no image either means the sampler did not take this file, so it is decoded
    // whole and passed to the other overload.
    if (!*sampled) {
        VELDANA_TRY_ASSIGN(auto decoded, decode_upright(photo));
        return detection_jpeg(decoded);
    }
    auto rgb = img::to_rgb8(std::move(**sampled));
    VELDANA_TRY_ASSIGN(auto jpeg, img::encode_jpeg(rgb, kJpegQuality, std::size_t(sent.width) * sent.height / 4));
    return DetectionJpeg{std::move(jpeg), sent, original};
}

Result<std::vector<DetectedFace>> FaceDetector::detect_faces(const storage::image::Image& image,
                                                             const python_server::StatusWatch& sidecar,
                                                             const rt::CancellationToken& token) const {
    VELDANA_TRY_ASSIGN(auto jpeg, detection_jpeg(image));
    const ImageSize sent = jpeg.sent, original = jpeg.original;

    python_server::SidecarClient client(sidecar, *http_client);
    auto answer = client.detect(std::string(jpeg.bytes.begin(), jpeg.bytes.end()), token);
    if (!answer) {
        // Unavailable is passed on unchanged so callers can still tell it from other request
        // failures, which become an unknown error with a prefix.
        if (answer.error().is(AppError::Variant::Unavailable)) return answer.error();
        return AppError::unknown("Failed to send request: " + answer.error().text());
    }
    if (!answer->is_success()) return AppError::face_detection("Python server error: " + answer->body);
    auto read = read_python_face_response(answer->body);
    if (!read) return AppError::unknown("Failed to parse response: " + read.error());
    std::vector<DetectedFace> out;
    for (const auto& f : read->faces) out.push_back(to_detected_face(f, sent, original));
    return out;
}

Result<storage::image::Image> decode_upright(std::span<const std::uint8_t> bytes) {
    VELDANA_TRY_ASSIGN(auto image, storage::image::decode(bytes));
    // Read from the file bytes; 1, the EXIF value for upright, stands in when no orientation is
    // found.
    const std::uint16_t orientation = storage::exif::find_exif_segment(bytes).value_or(1);
    return storage::image::apply_orientation(std::move(image), orientation);
}

Result<storage::image::Image> load_image_from_url(const std::string& url, const rt::CancellationToken& token) {
    // A client of its own gives this download its own time limit, separate from the detector's 30
    // seconds.
    http::Client client(http::ClientOptions{}.with_timeout(kImageFetchTimeout));
    auto answer = client.perform(http::Request::get(url), token);
    if (!answer) return AppError::unknown("Failed to fetch image from URL: " + answer.error().display());
    const auto& body = answer->body;
    auto image =
        decode_upright(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!image) return AppError::unknown("Failed to parse image: " + image.error().text());
    return image;
}

Result<storage::image::Image> load_image_from_file(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const char* const kFormats[] = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".tif", ".tiff"};
    // Checked before the file is read, so an unsupported or missing extension costs no disk
    // access. The lower-casing above lets .JPG through as well.
    if (std::find(std::begin(kFormats), std::end(kFormats), ext) == std::end(kFormats))
        return AppError::image({"The image format could not be determined", "Unsupported(" + debug_quote(ext) + ")"});
    std::vector<std::uint8_t> bytes;
    // An empty string means the read succeeded; otherwise it holds the reason.
    if (auto why = storage::file_bytes::read_regular_file(path, bytes); !why.empty())
        return AppError::image({why, "IoError(" + debug_quote(why) + ")"});
    return decode_upright(bytes);
}

} // namespace veldana::face::detection
