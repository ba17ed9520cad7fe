#pragma once

#include "detector.hpp"
#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

// Face detection, landmarks and embeddings with the three ONNX models of the
// face package: the detector on the levels of the photo (detector.hpp), a
// 68-point landmark model on a square 64x64 grey crop, and a 512-number
// embedding of the face aligned to 112x112.
namespace veldana::sidecar {

inline constexpr int kEmbeddingSize = 512;

struct PointF {
    float x = 0;
    float y = 0;
};

struct FaceResult {
    // Corners in pixels of the decoded image, clamped to it.
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    float confidence = 0;
    // Left eye, right eye, nose tip, left and right mouth corner, in image pixels.
    std::array<PointF, 5> landmarks{};
    // Unit length.
    std::vector<float> embedding;

    int area() const { return (x2 - x1) * (y2 - y1); }
};

struct Timings {
    double detect_ms = 0;
    double embed_ms = 0;
};

class FaceEngine {
public:
    // Loads fr_detect.onnx, fr_landmark.onnx and fr_feature.onnx from `folder`;
    // a model-load error names what failed.
    static Result<std::unique_ptr<FaceEngine>> load(const std::filesystem::path& folder);

    // Every face of a decoded BGR image, highest confidence first; a
    // face-detection error carries what OpenCV said. Serialised: one network
    // runs one inference at a time.
    Result<std::vector<FaceResult>> analyse(const cv::Mat& bgr, Timings* timings = nullptr);

private:
    FaceEngine() = default;

    std::vector<FaceResult> analyse_locked(const cv::Mat& bgr, Timings* timings) VELDANA_REQUIRES(mutex_);
    static std::vector<FaceResult> to_results(const cv::Mat& bgr, const std::vector<DetectedBox>& boxes);
    // The 68 points in image pixels, the mean of the crop's and its mirror image's readings.
    std::vector<cv::Point2f> landmarks(const cv::Mat& bgr, const FaceResult& face) VELDANA_REQUIRES(mutex_);
    std::vector<float> embed(const cv::Mat& bgr, const std::array<PointF, 5>& points) VELDANA_REQUIRES(mutex_);

    // The three networks keep state between calls.
    rt::Mutex mutex_;
    std::unique_ptr<Detector> detector_ VELDANA_GUARDED_BY(mutex_);
    cv::dnn::Net landmark_ VELDANA_GUARDED_BY(mutex_);
    cv::dnn::Net feature_ VELDANA_GUARDED_BY(mutex_);
};

// Cosine similarity of two embeddings of equal length (1 for the same direction).
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

} // namespace veldana::sidecar
