#pragma once

#include "db/models/face.hpp"
#include "error/result.hpp"
#include "http/client.hpp"
#include "python_server/client.hpp"
#include "rt/cancellation.hpp"
#include "storage/image.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Face detection through the sidecar's multipart endpoint: the image scaled to
// at most 1280 pixels a side, sent as JPEG, and the answer read back with the
// boxes in the original image's pixels.
namespace veldana::face::detection {

inline constexpr std::uint32_t kMaxSide = 1280;
inline constexpr int kJpegQuality = 85;
// A photo fetched from its URL must arrive within this time.
inline constexpr std::chrono::seconds kImageFetchTimeout{60};

struct PythonFace {
    std::string face_id;
    std::vector<float> embedding;
    std::vector<std::int32_t> bbox; // x1, y1, x2, y2 in pixels of the image sent
    float confidence = 0;
    std::int32_t face_area = 0;
};

struct PythonFaceResponse {
    bool success = false;
    std::uint64_t faces_detected = 0;
    std::vector<PythonFace> faces;
};

// The answer as an object (keys in any order, unknown ones skipped, none
// repeated or missing) or as an array of the values in field order. The
// reader's cause on failure.
Expected<PythonFaceResponse, std::string> read_python_face_response(std::string_view body);

struct DetectedFace {
    std::vector<float> encoding;
    std::optional<std::vector<db::models::Point>> landmarks; // always absent
    db::models::BoundingBox bounding_box;
    float confidence = 0;
};

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// The size the image is sent at: itself up to kMaxSide a side, else fitted
// into the box of the longer side scaled to kMaxSide (each side at least 1).
ImageSize detection_size(std::uint32_t width, std::uint32_t height);

// The image as the sidecar is sent it for detection: at detection_size, as JPEG.
struct DetectionJpeg {
    std::vector<std::uint8_t> bytes;
    ImageSize sent;
    ImageSize original;
};
Result<DetectionJpeg> detection_jpeg(const storage::image::Image& image);
// The same from the photo's file bytes, turned upright by its EXIF orientation: a
// JPEG is sampled as it decodes, at the DCT scale that still covers the detection
// size, as thumbnails are; any other format is decoded whole first.
Result<DetectionJpeg> detection_jpeg(std::span<const std::uint8_t> photo);

// The face in pixels of the original image: corners scaled by original/sent.
DetectedFace to_detected_face(const PythonFace& face, ImageSize sent, ImageSize original);

db::models::Face to_stored_face(const DetectedFace& face);

// The sidecar's face-detection client: one HTTP client with a 30 s overall
// time-out, shared by every detection.
struct FaceDetector {
    std::shared_ptr<http::Client> http_client;

    // The detection model path is taken for the record and not used.
    static Result<FaceDetector> create(const std::string& detection_model_path);

    // Scales, encodes and sends the image; faces in the image's own pixels.
    Result<std::vector<DetectedFace>> detect_faces(const storage::image::Image& image,
                                                   const python_server::StatusWatch& sidecar,
                                                   const rt::CancellationToken& token = {}) const;
};

// Decodes an image (format from its content) and turns it upright by its EXIF
// orientation, as the sidecar does with a file it is sent, so that every path
// to the sidecar sees the same pixels and boxes come back in upright pixels.
Result<storage::image::Image> decode_upright(std::span<const std::uint8_t> bytes);

// Downloads and decodes an image (format from its content), within kImageFetchTimeout.
Result<storage::image::Image> load_image_from_url(const std::string& url, const rt::CancellationToken& token = {});
// Reads and decodes a local image whose extension names a supported format.
Result<storage::image::Image> load_image_from_file(const std::filesystem::path& path);

} // namespace veldana::face::detection
