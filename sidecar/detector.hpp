#pragma once

#include "error/result.hpp"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <filesystem>
#include <memory>
#include <vector>

// The face detector (fr_detect.onnx) on levels of a photo, each with its
// aspect kept: the whole photo within the model's own 320x240 input for large
// faces, the photo at up to 1280 pixels a side for the small faces at the back
// of a group, and for a larger photo that photo at up to one and a half times
// that, in tiles, for the faces the 1280 level sees too small. The model decodes its boxes
// against anchors that are constants of its graph, made for one input size;
// each other input size gets a copy of the graph with the anchors of that size.
//
// The detector's own score judges what is a face: every level runs on the
// photo and on its mirror image, a box's score is the mean of the two views'
// (a view that missed it counts 0), and a box whose score leaves doubt is run
// again with its surroundings at the size the model sees faces best.
namespace veldana::sidecar {

struct DetectedBox {
    cv::Rect2f box; // in pixels of the photo
    float score = 0;
    float width = 0; // the box's width at the scale of the 1280 level
    float look = 0;  // the second look's score, when it took one
};

// What one view of the photo found: its boxes, in the photo's pixels, before they are judged.
struct Candidate {
    cv::Rect2f box;
    float score = 0;
};

class Detector {
public:
    // Reads the model and checks that its anchors are the ones this code
    // computes, so that another input size decodes as the model's own does.
    static Result<std::unique_ptr<Detector>> load(const std::filesystem::path& file);

    // The faces of a photo, overlaps within and across the levels and views
    // suppressed, highest score first. Not thread-safe; throws cv::Exception
    // on an OpenCV failure.
    std::vector<DetectedBox> detect(const cv::Mat& bgr);

private:
    Detector() = default;

    cv::dnn::Net& net_for(cv::Size input);
    // Runs the model on `level` in the top left corner of `input`; `to_photo`
    // turns the level's pixels into the photo's. Boxes at least `max_width`
    // photo pixels wide are left out.
    void run_level(const cv::Mat& level, cv::Size2f to_photo, cv::Size input, float max_width,
                   std::vector<Candidate>& out);
    // Every level of one view, overlaps suppressed; the tile level only with `tiles`.
    std::vector<Candidate> view(const cv::Mat& bgr, bool tiles);
    // The level at up to one and a half times the 1280 one, in tiles, for a photo larger than that.
    void run_tiles(const cv::Mat& bgr, float fine_scale, std::vector<Candidate>& out);
    // The best score the model gives the box seen again with its surroundings,
    // at the size it sees faces best, and mirrored; 0 when it finds no face there.
    float second_look(const cv::Mat& bgr, const cv::Rect2f& box);
    // Whether a box of the two views' mean score, `face.width` pixels wide at
    // the 1280 level, is a face; a second look where the score leaves doubt.
    bool is_face(const cv::Mat& bgr, DetectedBox& face);

    std::vector<uchar> model_;
    // A copy of the graph per input size, the most recently used first.
    std::vector<std::pair<cv::Size, cv::dnn::Net>> nets_;
};

} // namespace veldana::sidecar
