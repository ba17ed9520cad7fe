#include "face_engine.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace veldana::sidecar {
namespace {

constexpr int kDetectWidth = 320;
constexpr int kDetectHeight = 240;
constexpr float kScoreThreshold = 0.7f;
constexpr float kNmsThreshold = 0.4f;
constexpr int kLandmarkSize = 64;
constexpr int kAlignedSize = 112;

// Where the five points sit in the 112x112 crop the embedding model was trained on.
const std::array<cv::Point2f, 5> kReferencePoints = {cv::Point2f{38.2946f, 51.6963f}, cv::Point2f{73.5318f, 51.5014f},
                                                     cv::Point2f{56.0252f, 71.7366f}, cv::Point2f{41.5493f, 92.3655f},
                                                     cv::Point2f{70.7299f, 92.2041f}};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

Result<cv::dnn::Net> read_net(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return AppError::model_load("model file missing: " + file.string());
    }
    cv::dnn::Net net;
    try {
        net = cv::dnn::readNetFromONNX(file.string());
    } catch (const cv::Exception& e) {
        return AppError::model_load("cannot load " + file.string() + ": " + e.what());
    }
    if (net.empty()) return AppError::model_load("cannot load " + file.string());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return net;
}

void normalise(std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    const double norm = std::sqrt(sum);
    if (norm <= 0) return;
    for (float& x : v) x = float(x / norm);
}

} // namespace

Result<std::unique_ptr<FaceEngine>> FaceEngine::load(const std::filesystem::path& folder) {
    std::unique_ptr<FaceEngine> engine(new FaceEngine());
    VELDANA_TRY_ASSIGN(engine->detector_, read_net(folder / "fr_detect.onnx"));
    VELDANA_TRY_ASSIGN(engine->landmark_, read_net(folder / "fr_landmark.onnx"));
    VELDANA_TRY_ASSIGN(engine->feature_, read_net(folder / "fr_feature.onnx"));
    // A first inference allocates the layers' buffers, so the first photo is not slow.
    cv::Mat blank(kDetectHeight, kDetectWidth, CV_8UC3, cv::Scalar(127, 127, 127));
    if (auto warm = engine->analyse(blank); !warm) {
        return AppError::model_load("model warm-up failed: " + warm.error().text());
    }
    return engine;
}

Result<std::vector<FaceResult>> FaceEngine::analyse(const cv::Mat& bgr, Timings* timings) {
    std::lock_guard lock(mutex_);
    try {
        return analyse_locked(bgr, timings);
    } catch (const cv::Exception& e) {
        return AppError::face_detection(e.what());
    }
}

std::vector<FaceResult> FaceEngine::analyse_locked(const cv::Mat& bgr, Timings* timings) {
    auto start = std::chrono::steady_clock::now();
    std::vector<FaceResult> faces = detect(bgr);
    if (timings) timings->detect_ms = elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    for (FaceResult& face : faces) {
        face.landmarks = landmarks(bgr, face);
        face.embedding = embed(bgr, face.landmarks);
    }
    if (timings) timings->embed_ms = elapsed_ms(start);
    return faces;
}

std::vector<FaceResult> FaceEngine::detect(const cv::Mat& bgr) {
    // The detector takes the whole photo squeezed to 320x240, RGB, (x - 127) / 128.
    cv::Mat blob = cv::dnn::blobFromImage(bgr, 1.0 / 128.0, cv::Size(kDetectWidth, kDetectHeight),
                                          cv::Scalar(127, 127, 127), /*swapRB=*/true, /*crop=*/false);
    detector_.setInput(blob, "input");
    std::vector<cv::Mat> outs;
    detector_.forward(outs, std::vector<cv::String>{"scores", "boxes"});
    const cv::Mat& scores = outs[0]; // [1, N, 2]: background, face
    const cv::Mat& boxes = outs[1];  // [1, N, 4]: normalised corners
    const int n = scores.size[1];
    const float* s = scores.ptr<float>();
    const float* b = boxes.ptr<float>();

    const float w = float(bgr.cols);
    const float h = float(bgr.rows);
    std::vector<cv::Rect2d> rects;
    std::vector<float> confidences;
    for (int i = 0; i < n; ++i) {
        const float score = s[i * 2 + 1];
        if (score < kScoreThreshold) continue;
        const float x1 = std::clamp(b[i * 4 + 0], 0.f, 1.f) * w;
        const float y1 = std::clamp(b[i * 4 + 1], 0.f, 1.f) * h;
        const float x2 = std::clamp(b[i * 4 + 2], 0.f, 1.f) * w;
        const float y2 = std::clamp(b[i * 4 + 3], 0.f, 1.f) * h;
        if (x2 - x1 < 2 || y2 - y1 < 2) continue;
        rects.emplace_back(x1, y1, x2 - x1, y2 - y1);
        confidences.push_back(score);
    }
    std::vector<int> keep;
    cv::dnn::NMSBoxes(rects, confidences, kScoreThreshold, kNmsThreshold, keep);

    std::vector<FaceResult> faces;
    for (int i : keep) {
        FaceResult face;
        face.x1 = std::clamp(int(std::lround(rects[i].x)), 0, bgr.cols - 1);
        face.y1 = std::clamp(int(std::lround(rects[i].y)), 0, bgr.rows - 1);
        face.x2 = std::clamp(int(std::lround(rects[i].x + rects[i].width)), face.x1 + 1, bgr.cols);
        face.y2 = std::clamp(int(std::lround(rects[i].y + rects[i].height)), face.y1 + 1, bgr.rows);
        face.confidence = confidences[i];
        faces.push_back(face);
    }
    std::sort(faces.begin(), faces.end(),
              [](const FaceResult& a, const FaceResult& c) { return a.confidence > c.confidence; });
    return faces;
}

std::array<PointF, 5> FaceEngine::landmarks(const cv::Mat& bgr, const FaceResult& face) {
    const cv::Rect box(face.x1, face.y1, face.x2 - face.x1, face.y2 - face.y1);
    cv::Mat grey;
    cv::cvtColor(bgr(box), grey, cv::COLOR_BGR2GRAY);
    cv::Mat small;
    cv::resize(grey, small, cv::Size(kLandmarkSize, kLandmarkSize), 0, 0, cv::INTER_LINEAR);
    cv::Mat blob = cv::dnn::blobFromImage(small, 1.0 / 256.0);
    landmark_.setInput(blob, "input");
    cv::Mat out = landmark_.forward("output");
    const float* p = out.ptr<float>();
    // 68 points, x then y, as fractions of the crop.
    auto point = [&](int i) {
        return cv::Point2f(p[i * 2] * float(box.width) + float(box.x), p[i * 2 + 1] * float(box.height) + float(box.y));
    };
    auto mean = [&](std::initializer_list<int> ids) {
        cv::Point2f sum(0, 0);
        for (int i : ids) sum += point(i);
        return sum / float(ids.size());
    };
    const cv::Point2f five[5] = {mean({36, 37, 38, 39, 40, 41}), mean({42, 43, 44, 45, 46, 47}), point(30),
                                 mean({48, 60}), mean({54, 64})};
    std::array<PointF, 5> result;
    for (int i = 0; i < 5; ++i) result[i] = {five[i].x, five[i].y};
    return result;
}

std::vector<float> FaceEngine::embed(const cv::Mat& bgr, const std::array<PointF, 5>& points) {
    std::vector<cv::Point2f> src;
    for (const PointF& p : points) src.emplace_back(p.x, p.y);
    std::vector<cv::Point2f> dst(kReferencePoints.begin(), kReferencePoints.end());
    cv::Mat transform = cv::estimateAffinePartial2D(src, dst, cv::noArray(), cv::LMEDS);
    if (transform.empty()) {
        transform = cv::getAffineTransform(std::vector<cv::Point2f>(src.begin(), src.begin() + 3),
                                           std::vector<cv::Point2f>(dst.begin(), dst.begin() + 3));
    }
    cv::Mat aligned;
    cv::warpAffine(bgr, aligned, transform, cv::Size(kAlignedSize, kAlignedSize), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0, 0, 0));

    // The embedding of the crop and of its mirror image, summed: a face and its
    // mirror then give nearly the same vector.
    cv::Mat mirrored;
    cv::flip(aligned, mirrored, 1);
    std::vector<float> sum(kEmbeddingSize, 0.f);
    for (const cv::Mat* crop : {&aligned, &mirrored}) {
        cv::Mat blob = cv::dnn::blobFromImage(*crop, 1.0 / 128.0, cv::Size(), cv::Scalar(127, 127, 127), true, false);
        feature_.setInput(blob, "input");
        cv::Mat out = feature_.forward("output");
        const float* f = out.ptr<float>();
        const int count = std::min<int>(int(out.total()), kEmbeddingSize);
        for (int i = 0; i < count; ++i) sum[i] += f[i];
    }
    normalise(sum);
    return sum;
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    if (na <= 0 || nb <= 0) return 0;
    return float(dot / std::sqrt(na * nb));
}

} // namespace veldana::sidecar
