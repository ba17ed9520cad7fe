#include "face/matching.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace veldana::face::matching {

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return 0;
    float dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const float denominator = std::sqrt(nb) * std::sqrt(na);
    if (denominator == 0) return 0;
    return dot / denominator;
}

std::vector<Cluster> cluster_faces(const std::vector<FaceEntry>& entries, float threshold) {
    std::vector<Cluster> clusters;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::optional<std::size_t> chosen;
        float best = 0;
        for (std::size_t c = 0; c < clusters.size(); ++c) {
            const float s = cosine_similarity(entries[e].face.encoding, entries[clusters[c].front()].face.encoding);
            // NaN fails both comparisons, so it never makes a candidate.
            if (s > threshold && s > best) {
                best = s;
                chosen = c;
            }
        }
        if (chosen)
            clusters[*chosen].push_back(e);
        else
            clusters.push_back({e});
    }
    return clusters;
}

std::size_t representative(const Cluster& cluster, const std::vector<FaceEntry>& entries) {
    std::size_t best = cluster.front();
    for (std::size_t m : cluster) {
        // "Not less" keeps the later of equal confidences; NaN compares as equal.
        if (!(entries[m].face.confidence < entries[best].face.confidence)) best = m;
    }
    return best;
}

std::vector<std::string> cluster_photo_ids(const Cluster& cluster, const std::vector<FaceEntry>& entries) {
    Cluster sorted = cluster;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].face.confidence > entries[b].face.confidence;
    });
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (std::size_t m : sorted)
        if (seen.insert(entries[m].photo_id).second) ids.push_back(entries[m].photo_id);
    return ids;
}

} // namespace veldana::face::matching
