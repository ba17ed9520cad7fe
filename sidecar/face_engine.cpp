#include "face_engine.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

namespace veldana::sidecar {
namespace {

constexpr int kLandmarkSize = 64;
constexpr int kLandmarkPoints = 68;
// The point each of the 68 becomes in the mirror image (jaw, brows, nose, eyes, lips).
constexpr int kMirroredPoint[kLandmarkPoints] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                                 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                                                 32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                                                 51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
constexpr int kAlignedSize = 112;
// A pet's muzzle: the points of its mouth come out both narrow and close below
// the eyes; the two as multiples of the eyes' distance sum to about 1.6 on a
// dog's face. The landmarks judge only faces this wide at the 1280 level, where
// they are reliable, and only where the detector's second look left doubt: on
// crowd photos no face the detector was sure of was lost to it.
constexpr float kMuzzle = 1.65f;
constexpr float kMuzzleWidth = 48;
constexpr float kSureLook = 0.99f;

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

cv::Point2f mean_of(const std::vector<cv::Point2f>& p, std::initializer_list<int> ids) {
    cv::Point2f sum(0, 0);
    for (int i : ids) sum += p[std::size_t(i)];
    return sum / float(ids.size());
}

// Eye centres, nose tip, mouth corners of the 68 points.
std::array<PointF, 5> five_points(const std::vector<cv::Point2f>& p) {
    const cv::Point2f five[5] = {mean_of(p, {36, 37, 38, 39, 40, 41}), mean_of(p, {42, 43, 44, 45, 46, 47}), p[30],
                                 mean_of(p, {48, 60}), mean_of(p, {54, 64})};
    std::array<PointF, 5> result;
    for (int i = 0; i < 5; ++i) result[std::size_t(i)] = {five[i].x, five[i].y};
    return result;
}

// The mouth's width and its distance below the eyes, summed, as a multiple of
// the eyes' distance.
float muzzle(const std::vector<cv::Point2f>& p) {
    const cv::Point2f left = mean_of(p, {36, 37, 38, 39, 40, 41}), right = mean_of(p, {42, 43, 44, 45, 46, 47});
    const cv::Point2f mouth = mean_of(p, {48, 54, 60, 64});
    const float eyes = std::hypot(right.x - left.x, right.y - left.y);
    if (eyes <= 0) return 0;
    const float down = mouth.y - (left.y + right.y) / 2;
    return (std::hypot(p[54].x - p[48].x, p[54].y - p[48].y) + down) / eyes;
}

} // namespace

Result<std::unique_ptr<FaceEngine>> FaceEngine::load(const std::filesystem::path& folder) {
    std::unique_ptr<FaceEngine> engine(new FaceEngine());
    {
        rt::MutexLock lock(engine->mutex_); // nobody else sees it yet: held for the analysis only
        VELDANA_TRY_ASSIGN(engine->detector_, Detector::load(folder / "fr_detect.onnx"));
        VELDANA_TRY_ASSIGN(engine->landmark_, read_net(folder / "fr_landmark.onnx"));
        VELDANA_TRY_ASSIGN(engine->feature_, read_net(folder / "fr_feature.onnx"));
    }
    // A first inference allocates the layers' buffers, so the first photo is not slow.
    cv::Mat blank(240, 320, CV_8UC3, cv::Scalar(127, 127, 127));
    if (auto warm = engine->analyse(blank); !warm) {
        return AppError::model_load("model warm-up failed: " + warm.error().text());
    }
    return engine;
}

Result<std::vector<FaceResult>> FaceEngine::analyse(const cv::Mat& bgr, Timings* timings) {
    rt::MutexLock lock(mutex_);
    try {
        return analyse_locked(bgr, timings);
    } catch (const cv::Exception& e) {
        return AppError::face_detection(e.what());
    }
}

std::vector<FaceResult> FaceEngine::analyse_locked(const cv::Mat& bgr, Timings* timings) {
    auto start = std::chrono::steady_clock::now();
    const std::vector<DetectedBox> boxes = detector_->detect(bgr);
    std::vector<FaceResult> faces = to_results(bgr, boxes);
    if (timings) timings->detect_ms = elapsed_ms(start);
    start = std::chrono::steady_clock::now();
    // The detector judges what is a face; the landmarks align it, and tell a
    // large face from a pet's.
    std::vector<FaceResult> kept;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        FaceResult& face = faces[i];
        const std::vector<cv::Point2f> points = landmarks(bgr, face);
        const DetectedBox& seen = boxes[i];
        if (seen.width >= kMuzzleWidth && seen.look < kSureLook && muzzle(points) < kMuzzle) continue;
        face.landmarks = five_points(points);
        face.embedding = embed(bgr, face.landmarks);
        kept.push_back(std::move(face));
    }
    if (timings) timings->embed_ms = elapsed_ms(start);
    return kept;
}

std::vector<FaceResult> FaceEngine::to_results(const cv::Mat& bgr, const std::vector<DetectedBox>& boxes) {
    std::vector<FaceResult> faces;
    for (const DetectedBox& d : boxes) {
        FaceResult face;
        face.x1 = std::clamp(int(std::lround(d.box.x)), 0, bgr.cols - 1);
        face.y1 = std::clamp(int(std::lround(d.box.y)), 0, bgr.rows - 1);
        face.x2 = std::clamp(int(std::lround(d.box.x + d.box.width)), face.x1 + 1, bgr.cols);
        face.y2 = std::clamp(int(std::lround(d.box.y + d.box.height)), face.y1 + 1, bgr.rows);
        face.confidence = d.score;
        faces.push_back(face);
    }
    return faces;
}

std::vector<cv::Point2f> FaceEngine::landmarks(const cv::Mat& bgr, const FaceResult& face) {
    // The box squared about its centre, as the model was trained on square
    // crops: a squeezed crop moves the points it gives. Outside the photo the
    // edge pixels are repeated.
    const float w = float(face.x2 - face.x1), h = float(face.y2 - face.y1);
    const float side = std::max(w, h);
    const cv::Rect square(int(std::lround(float(face.x1) + w / 2 - side / 2)),
                          int(std::lround(float(face.y1) + h / 2 - side / 2)), std::max(1, int(std::lround(side))),
                          std::max(1, int(std::lround(side))));
    const cv::Rect inner = square & cv::Rect(0, 0, bgr.cols, bgr.rows);
    cv::Mat grey;
    cv::cvtColor(bgr(inner), grey, cv::COLOR_BGR2GRAY);
    cv::copyMakeBorder(grey, grey, inner.y - square.y, square.br().y - inner.br().y, inner.x - square.x,
                       square.br().x - inner.br().x, cv::BORDER_REPLICATE);
    cv::Mat small;
    cv::resize(grey, small, cv::Size(kLandmarkSize, kLandmarkSize), 0, 0, cv::INTER_AREA);
    auto run = [&](const cv::Mat& crop) VELDANA_REQUIRES(mutex_) {
        cv::Mat blob = cv::dnn::blobFromImage(crop, 1.0 / 256.0);
        landmark_.setInput(blob, "input");
        return landmark_.forward("output").clone();
    };
    // The crop and its mirror image, whose readings, mirrored back, are averaged:
    // each reading alone leans towards one side of a face turned a little.
    cv::Mat flipped;
    cv::flip(small, flipped, 1);
    const cv::Mat direct = run(small), mirror = run(flipped);
    const float* p = direct.ptr<float>();
    const float* q = mirror.ptr<float>();
    std::vector<cv::Point2f> points;
    for (int i = 0; i < kLandmarkPoints; ++i) {
        const int j = kMirroredPoint[i];
        const cv::Point2f a(p[i * 2], p[i * 2 + 1]), b(1 - q[j * 2], q[j * 2 + 1]);
        // 68 points as fractions of the crop; the two readings averaged.
        const cv::Point2f mean = (a + b) / 2;
        points.emplace_back(mean.x * float(square.width) + float(square.x),
                            mean.y * float(square.height) + float(square.y));
    }
    return points;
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
