#pragma once

#include "error/result.hpp"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <filesystem>
#include <memory>
#include <vector>

// The face detector (fr_detect.onnx) on two levels of a photo, each with its
// aspect kept: the whole photo within the model's own 320x240 input for large
// faces, and the photo at up to 1280 pixels a side for the small faces at the
// back of a group. The model decodes its boxes against anchors that are
// constants of its graph, made for one input size; each other input size gets
// a copy of the graph with the anchors of that size.
namespace veldana::sidecar {

struct DetectedBox {
    cv::Rect2f box; // in pixels of the photo
    float score = 0;
};

class Detector {
public:
    // Reads the model and checks that its anchors are the ones this code
    // computes, so that another input size decodes as the model's own does.
    static Result<std::unique_ptr<Detector>> load(const std::filesystem::path& file);

    // Boxes scoring at least the threshold, overlaps within and across the
    // levels suppressed, highest score first. Not thread-safe; throws
    // cv::Exception on an OpenCV failure.
    std::vector<DetectedBox> detect(const cv::Mat& bgr);

private:
    Detector() = default;

    cv::dnn::Net& net_for(cv::Size input);
    // Runs the model on `level` in the top left corner of `input`; `to_photo`
    // turns the level's pixels into the photo's. Boxes at least `max_width`
    // photo pixels wide are left out.
    void run_level(const cv::Mat& level, cv::Size2f to_photo, cv::Size input, float max_width,
                   std::vector<DetectedBox>& out);

    std::vector<uchar> model_;
    // A copy of the graph per input size, the most recently used first.
    std::vector<std::pair<cv::Size, cv::dnn::Net>> nets_;
};

} // namespace veldana::sidecar
