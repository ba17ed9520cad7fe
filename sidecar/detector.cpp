#include "detector.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace veldana::sidecar {
namespace {

const cv::Size kCoarseInput(320, 240); // the model's own input, turned for portrait photos
constexpr int kFineSide = 1280;        // the longer side of the fine level, at most
constexpr int kInputStep = 32;         // fine inputs are padded to a multiple of this
// Input sizes kept: the coarse and fine levels of landscape and portrait
// photos, the tiles and the second look; a camera's photos share them.
constexpr std::size_t kMaxNets = 6;
// Faces at least this wide on the coarse level are its to find: the fine level
// sees them larger than its anchors, and its boxes there are on parts of a
// face (an eye, a mouth) or on background that looks like one.
constexpr float kCoarseFaceWidth = 32;
// A view's boxes below this score are not kept; a box one view alone saw
// then scores below 0.35, where nothing is taken.
constexpr float kViewScore = 0.5f;
constexpr float kNmsThreshold = 0.4f;
constexpr float kSameBox = 0.5f; // IoU at which the two views' boxes are one face
// The tile level: one and a half times the fine level's scale at most, in
// tiles of about this side at most that overlap by more than the widest face
// the level keeps. It runs on the photo alone, not on its mirror image: what
// it finds takes the second look, which sees the face at the photo's own
// resolution.
constexpr double kTileScale = 1.5;
constexpr int kTileSide = 960;
constexpr int kTileOverlap = 64;
// Faces at least this wide at the fine level's scale are the fine level's.
constexpr float kTileFaceWidth = 24;
// The second look: the box with twice its width around it on every side, at
// the size of a small input, where a face fills about a third of it.
constexpr int kLookSide = 160;
constexpr float kLookContext = 3;
constexpr float kLookSameBox = 0.4f;

// The anchors of the model family: per stride, the face sizes each cell of
// that stride's feature map proposes, as fractions of the input, clipped to 1.
struct Anchors {
    cv::Mat centres; // [1, n, 2]: x, y
    cv::Mat sizes;   // [1, 2n]: width, height
};

Anchors anchors_for(cv::Size input) {
    static const std::array<int, 4> kStrides = {8, 16, 32, 64};
    static const std::array<std::vector<int>, 4> kSizes = {std::vector<int>{10, 16, 24}, std::vector<int>{32, 48},
                                                           std::vector<int>{64, 96}, std::vector<int>{128, 192, 256}};
    std::vector<float> centres, sizes;
    for (std::size_t k = 0; k < kStrides.size(); ++k) {
        const int fw = (input.width + kStrides[k] - 1) / kStrides[k];
        const int fh = (input.height + kStrides[k] - 1) / kStrides[k];
        for (int j = 0; j < fh; ++j) {
            for (int i = 0; i < fw; ++i) {
                for (int size : kSizes[k]) {
                    centres.push_back(std::min(1.f, (float(i) + 0.5f) / float(fw)));
                    centres.push_back(std::min(1.f, (float(j) + 0.5f) / float(fh)));
                    sizes.push_back(std::min(1.f, float(size) / float(input.width)));
                    sizes.push_back(std::min(1.f, float(size) / float(input.height)));
                }
            }
        }
    }
    const int n = int(centres.size() / 2);
    Anchors a;
    const int centre_shape[] = {1, n, 2};
    a.centres = cv::Mat(3, centre_shape, CV_32F, centres.data()).clone();
    const int size_shape[] = {1, 2 * n};
    a.sizes = cv::Mat(2, size_shape, CV_32F, sizes.data()).clone();
    return a;
}

// The graph's anchor constants: the centres, added to the decoded offsets, and
// the sizes, which scale the offsets (twice: centres and the exponent of the sizes).
struct AnchorLayers {
    cv::Ptr<cv::dnn::Layer> centres;
    std::vector<cv::Ptr<cv::dnn::Layer>> sizes;
};

AnchorLayers anchor_layers(cv::dnn::Net& net, const Anchors& expected) {
    AnchorLayers found;
    for (const std::string& name : net.getLayerNames()) {
        cv::Ptr<cv::dnn::Layer> layer = net.getLayer(name);
        if (layer->blobs.size() != 1) continue;
        const cv::Mat& blob = layer->blobs[0];
        if (blob.total() != expected.sizes.total() || blob.type() != CV_32F) continue;
        if (blob.dims == 3 && blob.size[2] == 2) found.centres = layer;
        if (blob.dims == 2) found.sizes.push_back(layer);
    }
    return found;
}

bool same_values(const cv::Mat& a, const cv::Mat& b) {
    if (a.total() != b.total()) return false;
    const float* p = a.ptr<float>();
    const float* q = b.ptr<float>();
    for (std::size_t i = 0; i < a.total(); ++i)
        if (std::abs(p[i] - q[i]) > 1e-4f) return false;
    return true;
}

int round_up(double v, int step) { return std::max(step, int(std::ceil(v / step)) * step); }

// The photo shrunk to `size`, area-averaged. OpenCV averages faster by a
// whole factor, so the largest whole factor goes first, over the
// photo cut to a multiple of it (losing at most that many pixels at the right
// and bottom edges). `covered` is the part of the photo the result shows.
cv::Mat shrink(const cv::Mat& bgr, cv::Size size, cv::Size& covered) {
    const int k = std::min(bgr.cols / size.width, bgr.rows / size.height);
    covered = bgr.size();
    cv::Mat src = bgr;
    if (k >= 2) {
        covered = cv::Size(bgr.cols / k * k, bgr.rows / k * k);
        cv::resize(bgr(cv::Rect(cv::Point(0, 0), covered)), src, cv::Size(covered.width / k, covered.height / k), 0, 0,
                   cv::INTER_AREA);
    }
    if (src.size() == size) return src;
    cv::Mat out;
    cv::resize(src, out, size, 0, 0, src.cols > size.width ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

// The model's input: RGB planes of (x - 127) / 128, the level in the top left
// corner and the rest zero (mid grey).
cv::Mat input_blob(const cv::Mat& level, cv::Size input) {
    const int shape[] = {1, 3, input.height, input.width};
    cv::Mat blob(4, shape, CV_32F, cv::Scalar(0));
    cv::Mat scaled;
    level.convertTo(scaled, CV_32F, 1.0 / 128.0, -127.0 / 128.0);
    const cv::Rect corner(cv::Point(0, 0), level.size());
    std::vector<cv::Mat> planes;
    for (int c = 0; c < 3; ++c) planes.emplace_back(input.height, input.width, CV_32F, blob.ptr<float>(0, c));
    // BGR to the model's RGB order.
    std::vector<cv::Mat> channels;
    cv::split(scaled, channels);
    for (int c = 0; c < 3; ++c) channels[std::size_t(2 - c)].copyTo(planes[std::size_t(c)](corner));
    return blob;
}

float iou(const cv::Rect2f& a, const cv::Rect2f& b) {
    const float inter = (a & b).area();
    const float all = a.area() + b.area() - inter;
    return all > 0 ? inter / all : 0;
}

// Non-maximum suppression over one view's boxes of every level.
std::vector<Candidate> suppressed(std::vector<Candidate> found) {
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (const Candidate& c : found) {
        rects.emplace_back(c.box.x, c.box.y, c.box.width, c.box.height);
        scores.push_back(c.score);
    }
    std::vector<int> keep;
    cv::dnn::NMSBoxes(rects, scores, kViewScore, kNmsThreshold, keep);
    std::vector<Candidate> out;
    for (int i : keep) out.push_back(found[std::size_t(i)]);
    return out;
}

} // namespace

Result<std::unique_ptr<Detector>> Detector::load(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return AppError::model_load("model file missing: " + file.string());
    std::unique_ptr<Detector> d(new Detector());
    std::ifstream in(file, std::ios::binary);
    d->model_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return AppError::model_load("cannot read " + file.string());
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(d->model_);
        if (net.empty()) return AppError::model_load("cannot load " + file.string());
        const Anchors own = anchors_for(kCoarseInput);
        const AnchorLayers layers = anchor_layers(net, own);
        bool same = layers.centres && layers.sizes.size() == 2 && same_values(layers.centres->blobs[0], own.centres);
        for (const auto& layer : layers.sizes) same = same && same_values(layer->blobs[0], own.sizes);
        if (!same) return AppError::model_load(file.string() + ": the detector's anchors are not the expected ones");
    } catch (const cv::Exception& e) {
        return AppError::model_load("cannot load " + file.string() + ": " + e.what());
    }
    return d;
}

cv::dnn::Net& Detector::net_for(cv::Size input) {
    auto it = std::find_if(nets_.begin(), nets_.end(), [&](const auto& n) { return n.first == input; });
    if (it == nets_.end()) {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(model_);
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        const Anchors anchors = anchors_for(input);
        const AnchorLayers layers = anchor_layers(net, anchors_for(kCoarseInput));
        layers.centres->blobs[0] = anchors.centres;
        for (const auto& layer : layers.sizes) layer->blobs[0] = anchors.sizes;
        if (nets_.size() >= kMaxNets) nets_.pop_back();
        nets_.emplace(nets_.begin(), input, std::move(net));
    } else if (it != nets_.begin()) {
        std::rotate(nets_.begin(), it, it + 1);
    }
    return nets_.front().second;
}

void Detector::run_level(const cv::Mat& level, cv::Size2f to_photo, cv::Size input, float max_width,
                         std::vector<Candidate>& out) {
    cv::dnn::Net& net = net_for(input);
    net.setInput(input_blob(level, input), "input");
    std::vector<cv::Mat> outs;
    net.forward(outs, std::vector<cv::String>{"scores", "boxes"});
    const int n = outs[0].size[1];
    const float* s = outs[0].ptr<float>(); // background, face
    const float* b = outs[1].ptr<float>(); // corners as fractions of the input
    const float to_x = float(input.width) * to_photo.width, to_y = float(input.height) * to_photo.height;
    const float w = float(level.cols) * to_photo.width, h = float(level.rows) * to_photo.height;
    for (int i = 0; i < n; ++i) {
        const float score = s[i * 2 + 1];
        if (score < kViewScore) continue;
        const float x1 = std::clamp(b[i * 4 + 0] * to_x, 0.f, w);
        const float y1 = std::clamp(b[i * 4 + 1] * to_y, 0.f, h);
        const float x2 = std::clamp(b[i * 4 + 2] * to_x, 0.f, w);
        const float y2 = std::clamp(b[i * 4 + 3] * to_y, 0.f, h);
        if (x2 - x1 < 2 || y2 - y1 < 2 || x2 - x1 >= max_width) continue;
        out.push_back({cv::Rect2f(x1, y1, x2 - x1, y2 - y1), score});
    }
}

std::vector<Candidate> Detector::view(const cv::Mat& bgr, bool tiles) {
    const cv::Size coarse_input =
        bgr.cols >= bgr.rows ? kCoarseInput : cv::Size(kCoarseInput.height, kCoarseInput.width);
    const double coarse = std::min(double(coarse_input.width) / bgr.cols, double(coarse_input.height) / bgr.rows);
    const double fine = std::min(1.0, double(kFineSide) / std::max(bgr.cols, bgr.rows));
    auto scaled = [&](double scale, cv::Size within) {
        return cv::Size(std::clamp(int(std::lround(bgr.cols * scale)), 1, within.width),
                        std::clamp(int(std::lround(bgr.rows * scale)), 1, within.height));
    };
    std::vector<Candidate> found;
    if (tiles) run_tiles(bgr, float(fine), found);
    // The coarse level is made from the fine one, far smaller than a camera's photo.
    cv::Mat source = bgr;
    cv::Size2f per_pixel(1, 1); // photo pixels per pixel of `source`
    if (fine > coarse) {
        const cv::Size input(round_up(bgr.cols * fine, kInputStep), round_up(bgr.rows * fine, kInputStep));
        const cv::Size size = scaled(fine, input);
        cv::Size covered = bgr.size();
        if (size != bgr.size()) source = shrink(bgr, size, covered);
        per_pixel = cv::Size2f(float(covered.width) / float(source.cols), float(covered.height) / float(source.rows));
        run_level(source, per_pixel, input, kCoarseFaceWidth / float(coarse), found);
    }
    const cv::Size size = scaled(coarse, coarse_input);
    cv::Size covered = source.size();
    const cv::Mat level = size == source.size() ? source : shrink(source, size, covered);
    run_level(level,
              cv::Size2f(per_pixel.width * float(covered.width) / float(level.cols),
                         per_pixel.height * float(covered.height) / float(level.rows)),
              coarse_input, std::numeric_limits<float>::infinity(), found);
    return suppressed(std::move(found));
}

void Detector::run_tiles(const cv::Mat& bgr, float fine_scale, std::vector<Candidate>& out) {
    if (fine_scale >= 1) return;
    const double scale = std::min(1.0, kTileScale * fine_scale);
    const cv::Size size(std::max(1, int(std::lround(bgr.cols * scale))),
                        std::max(1, int(std::lround(bgr.rows * scale))));
    cv::Size covered = bgr.size();
    const cv::Mat level = size == bgr.size() ? bgr : shrink(bgr, size, covered);
    const cv::Size2f per_pixel(float(covered.width) / float(level.cols), float(covered.height) / float(level.rows));
    const float max_width = kTileFaceWidth / fine_scale;
    // As few tiles as keep each within the nominal side, all of one size, so
    // that the padding is small and one copy of the graph serves them all.
    auto split = [](int length) {
        const int n = std::max(1, (length - kTileOverlap + kTileSide - kTileOverlap - 1) / (kTileSide - kTileOverlap));
        const int side = std::min(length, (length - kTileOverlap + n - 1) / n + kTileOverlap);
        return std::pair<int, int>(n, side);
    };
    const auto [nx, tw] = split(level.cols);
    const auto [ny, th] = split(level.rows);
    const cv::Size input(round_up(tw, kInputStep), round_up(th, kInputStep));
    for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
            const int x = nx > 1 ? (level.cols - tw) * i / (nx - 1) : 0;
            const int y = ny > 1 ? (level.rows - th) * j / (ny - 1) : 0;
            std::vector<Candidate> found;
            run_level(level(cv::Rect(x, y, tw, th)), per_pixel, input, max_width, found);
            for (Candidate& c : found) {
                c.box.x += float(x) * per_pixel.width;
                c.box.y += float(y) * per_pixel.height;
                out.push_back(c);
            }
        }
    }
}

float Detector::second_look(const cv::Mat& bgr, const cv::Rect2f& box) {
    const float side = std::max(box.width, box.height) * kLookContext;
    const cv::Rect square(int(std::lround(box.x + box.width / 2 - side / 2)),
                          int(std::lround(box.y + box.height / 2 - side / 2)), std::max(1, int(std::lround(side))),
                          std::max(1, int(std::lround(side))));
    const cv::Rect inner = square & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inner.empty()) return 0;
    // A large face's surroundings are shrunk by a whole factor first, which
    // OpenCV averages fast, before the grey border goes round them.
    const int q = std::max(1, square.width / kLookSide);
    cv::Mat part = bgr(inner);
    if (q > 1) {
        const cv::Rect whole(inner.x, inner.y, std::max(q, inner.width / q * q), std::max(q, inner.height / q * q));
        cv::resize(bgr(whole & cv::Rect(0, 0, bgr.cols, bgr.rows)), part,
                   cv::Size(std::max(1, whole.width / q), std::max(1, whole.height / q)), 0, 0, cv::INTER_AREA);
    }
    const int side_q = square.width / q;
    const int left = (inner.x - square.x) / q, top = (inner.y - square.y) / q;
    cv::Mat crop;
    cv::copyMakeBorder(part, crop, top, std::max(0, side_q - top - part.rows), left,
                       std::max(0, side_q - left - part.cols), cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
    cv::Mat look;
    cv::resize(crop, look, cv::Size(kLookSide, kLookSide), 0, 0,
               crop.cols > kLookSide ? cv::INTER_AREA : cv::INTER_LINEAR);
    const float k = float(kLookSide) / float(crop.cols) / float(q);
    const cv::Rect2f target((box.x - float(square.x)) * k, (box.y - float(square.y)) * k, box.width * k,
                            box.height * k);
    const cv::Rect2f mirrored(float(kLookSide) - target.x - target.width, target.y, target.width, target.height);
    float best = 0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) cv::flip(look, look, 1);
        std::vector<Candidate> found;
        run_level(look, cv::Size2f(1, 1), cv::Size(kLookSide, kLookSide), std::numeric_limits<float>::infinity(),
                  found);
        for (const Candidate& c : found)
            if (iou(c.box, pass == 0 ? target : mirrored) >= kLookSameBox) best = std::max(best, c.score);
    }
    return best;
}

// Measured on crowd photos with hand-drawn boxes: the two views' mean alone
// keeps hands, ears and parts of large faces, the landmark model is no judge
// of a face under 48 pixels, and a second look tells a large face from what
// only looks like one at the fine level; it knows little of a face under 16
// pixels, which it sees enlarged.
bool Detector::is_face(const cv::Mat& bgr, DetectedBox& face) {
    if (face.score < 0.35f) return false;
    if (face.width < 16) return face.score >= 0.45f && (face.look = second_look(bgr, face.box)) >= 0.5f;
    if (face.width < 48) return face.score >= 0.7f || (face.look = second_look(bgr, face.box)) >= 0.9f;
    face.look = second_look(bgr, face.box);
    return (face.score >= 0.8f && face.look >= 0.5f) || face.look >= 0.95f;
}

std::vector<DetectedBox> Detector::detect(const cv::Mat& bgr) {
    std::vector<Candidate> direct = view(bgr, true);
    cv::Mat flipped;
    cv::flip(bgr, flipped, 1);
    std::vector<Candidate> mirror = view(flipped, false);
    for (Candidate& c : mirror) c.box.x = float(bgr.cols) - c.box.x - c.box.width;

    // Each box of one view with the box of the other it overlaps most; the
    // pair's score the mean of the two, a box alone half its own.
    struct Pair {
        Candidate face;
        float peak = 0;
    };
    std::vector<Pair> pairs;
    std::vector<bool> taken(mirror.size(), false);
    for (const Candidate& a : direct) {
        float best = 0;
        std::size_t match = mirror.size();
        for (std::size_t j = 0; j < mirror.size(); ++j) {
            const float overlap = taken[j] ? 0.f : iou(a.box, mirror[j].box);
            if (overlap > best) {
                best = overlap;
                match = j;
            }
        }
        if (best >= kSameBox) {
            taken[match] = true;
            const Candidate& b = mirror[match];
            pairs.push_back(
                {{a.score >= b.score ? a.box : b.box, (a.score + b.score) / 2}, std::max(a.score, b.score)});
        } else {
            pairs.push_back({{a.box, a.score / 2}, a.score});
        }
    }
    for (std::size_t j = 0; j < mirror.size(); ++j)
        if (!taken[j]) pairs.push_back({{mirror[j].box, mirror[j].score / 2}, mirror[j].score});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.peak > b.peak; });

    const float fine = std::min(1.f, float(kFineSide) / float(std::max(bgr.cols, bgr.rows)));
    std::vector<DetectedBox> out;
    std::vector<cv::Rect2f> kept;
    for (const Pair& p : pairs) {
        bool overlaps = false;
        for (const cv::Rect2f& k : kept) overlaps = overlaps || iou(p.face.box, k) > kNmsThreshold;
        if (overlaps) continue;
        kept.push_back(p.face.box);
        DetectedBox face{p.face.box, p.face.score, p.face.box.width * fine};
        if (is_face(bgr, face)) out.push_back(face);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const DetectedBox& a, const DetectedBox& c) { return a.score > c.score; });
    return out;
}

} // namespace veldana::sidecar
