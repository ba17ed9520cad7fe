#pragma once

#include "db/models/face.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Grouping an event's faces into clusters of faces that belong together.
namespace veldana::face::matching {

inline constexpr float kDefaultSimilarityThreshold = 0.6f;

// The face recognizer built at start-up: it keeps only the recognition model path.
struct FaceRecognizer {
    std::string model_path;

    static FaceRecognizer create(const std::string& recognition_model_path) { return {recognition_model_path}; }
};

// Cosine similarity, accumulated in single precision in index order; 0 for
// encodings of different lengths or a zero norm.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// One face with the photo it is on.
struct FaceEntry {
    std::string photo_id;
    std::string photo_filename;
    db::models::Face face;
};

// Indexes into the entry list, in joining order; the first is the seed.
using Cluster = std::vector<std::size_t>;

// Greedy pass in list order: an entry joins the cluster whose seed is most
// similar, above the threshold and above 0 (the first opened wins a tie), or
// opens a new cluster. Clusters come in the order they were opened.
std::vector<Cluster> cluster_faces(const std::vector<FaceEntry>& entries, float threshold);

// The member with the greatest confidence; the later of equal ones (a NaN
// counts as equal to anything).
std::size_t representative(const Cluster& cluster, const std::vector<FaceEntry>& entries);

// Distinct photo ids of the members, by confidence (highest first, stable).
std::vector<std::string> cluster_photo_ids(const Cluster& cluster, const std::vector<FaceEntry>& entries);

} // namespace veldana::face::matching
