#include "face/matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

namespace {

// Seeds of one encoding length, kLanes to a block, stored component-major so
// that one pass over an entry's components accumulates a similarity per seed
// side by side. Each lane still sums its products in component order, in
// single precision, as cosine_similarity does: the sums are the same numbers.
constexpr std::size_t kLanes = 32;

struct SeedBlocks {
    std::size_t length = 0;
    std::vector<float> components;     // block b, component d, lane l at (b * length + d) * kLanes + l
    std::vector<float> root_norms;     // sqrt of each seed's sum of squares
    std::vector<std::size_t> clusters; // the cluster each seed opened

    void add(std::span<const float> seed, float root_norm, std::size_t cluster) {
        const std::size_t at = clusters.size();
        // Seeds without components (empty encodings) have nothing to store, and an empty
        // block has no address to step into.
        if (length > 0) {
            if (at % kLanes == 0) components.resize(components.size() + length * kLanes, 0.0f);
            float* block = components.data() + (at / kLanes) * length * kLanes + at % kLanes;
            for (std::size_t d = 0; d < length; ++d) block[d * kLanes] = seed[d];
        }
        root_norms.push_back(root_norm);
        clusters.push_back(cluster);
    }
};

float root_sum_of_squares(std::span<const float> v) {
    float n = 0;
    for (float x : v) n += x * x;
    return std::sqrt(n);
}

// The dot products of `entry` with the kLanes seeds of one block, in eight
// vectors of four lanes that stay in registers (an array of sums would go
// through memory on every component).
using Four = float __attribute__((vector_size(16)));
static_assert(kLanes == 8 * 4);

void block_dots(const float* block, const float* entry, std::size_t length, float* dots) {
    Four s0{}, s1{}, s2{}, s3{}, s4{}, s5{}, s6{}, s7{};
    for (std::size_t d = 0; d < length; ++d) {
        const Four x = Four{} + entry[d];
        Four c[8];
        std::memcpy(c, block + d * kLanes, sizeof c);
        s0 += x * c[0];
        s1 += x * c[1];
        s2 += x * c[2];
        s3 += x * c[3];
        s4 += x * c[4];
        s5 += x * c[5];
        s6 += x * c[6];
        s7 += x * c[7];
    }
    const Four sums[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    std::memcpy(dots, sums, sizeof sums);
}

} // namespace

std::vector<Cluster> cluster_faces(const std::vector<FaceEntry>& entries, float threshold) {
    std::vector<Cluster> clusters;
    // Seeds of another length than the entry's give 0, which never wins: only
    // the seeds of its own length are compared, in the order they opened.
    std::vector<SeedBlocks> by_length;
    float dots[kLanes];
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::span<const float> a = entries[e].face.encoding;
        const float root_a = root_sum_of_squares(a);
        auto group =
            std::find_if(by_length.begin(), by_length.end(), [&](const SeedBlocks& g) { return g.length == a.size(); });
        std::optional<std::size_t> chosen;
        float best = 0;
        if (group != by_length.end()) {
            const std::size_t seeds = group->clusters.size();
            for (std::size_t first = 0; first < seeds; first += kLanes) {
                block_dots(group->components.data() + (first / kLanes) * a.size() * kLanes, a.data(), a.size(), dots);
                const std::size_t lanes = std::min(kLanes, seeds - first);
                for (std::size_t l = 0; l < lanes; ++l) {
                    const float denominator = group->root_norms[first + l] * root_a;
                    if (denominator == 0) continue;
                    const float s = dots[l] / denominator;
                    // NaN fails both comparisons, so it never makes a candidate.
                    if (s > threshold && s > best) {
                        best = s;
                        chosen = group->clusters[first + l];
                    }
                }
            }
        }
        if (chosen) {
            clusters[*chosen].push_back(e);
            continue;
        }
        if (group == by_length.end()) {
            by_length.push_back(SeedBlocks{a.size(), {}, {}, {}});
            group = by_length.end() - 1;
        }
        group->add(a, root_a, clusters.size());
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
