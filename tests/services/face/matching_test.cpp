// The greedy grouping against its plain statement: each entry compared with
// every open cluster's seed through cosine_similarity, in order.
#include "face/matching.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace veldana::face::matching;

std::vector<Cluster> plain_clusters(const std::vector<FaceEntry>& entries, float threshold) {
    std::vector<Cluster> clusters;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::optional<std::size_t> chosen;
        float best = 0;
        for (std::size_t c = 0; c < clusters.size(); ++c) {
            const float s = cosine_similarity(entries[e].face.encoding, entries[clusters[c].front()].face.encoding);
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

FaceEntry entry(std::vector<float> encoding) {
    FaceEntry e;
    e.photo_id = "p";
    e.face.encoding = std::move(encoding);
    return e;
}

// Faces of `people` people about their own directions, some exact repeats
// (ties between seeds), zero, NaN, empty and short encodings among them.
std::vector<FaceEntry> faces(int count, int people, std::size_t dims, float spread, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(people, std::vector<float>(dims));
    for (auto& c : centres)
        for (float& x : c) x = unit(rng);
    std::uniform_int_distribution<int> who(0, people - 1);
    std::vector<FaceEntry> out;
    for (int i = 0; i < count; ++i) {
        std::vector<float> v = centres[who(rng)];
        for (float& x : v) x += spread * unit(rng);
        if (i % 97 == 5) v.assign(dims, 0.0f);
        if (i % 89 == 7) v[dims / 2] = std::numeric_limits<float>::quiet_NaN();
        if (i % 83 == 11) v.resize(dims - 1);
        if (i % 79 == 13) v.clear();
        if (i % 31 == 17 && !out.empty()) v = out[out.size() / 2].face.encoding;
        out.push_back(entry(std::move(v)));
    }
    return out;
}

TEST(ClusterFaces, GivesTheClustersOfThePlainRule) {
    struct Case {
        int count, people;
        std::size_t dims;
        float spread, threshold;
    } cases[] = {
        {700, 40, 512, 0.6f, 0.6f}, // people apart, a few seeds each
        {400, 5, 512, 1.5f, 0.6f},  // people that overlap: seeds compete
        {300, 300, 64, 0.1f, 0.6f}, // nearly one cluster per face, blocks of seeds filled
        {200, 3, 33, 0.8f, 0.95f},  // a threshold few pass
        {150, 4, 8, 0.5f, -1.0f},   // any positive similarity joins
    };
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        const auto entries = faces(c.count, c.people, c.dims, c.spread, seed++);
        const auto expected = plain_clusters(entries, c.threshold);
        EXPECT_EQ(cluster_faces(entries, c.threshold), expected)
            << c.count << " faces of " << c.people << " people in " << c.dims << " dimensions";
        EXPECT_GT(expected.size(), 1u);
    }
}

TEST(ClusterFaces, EdgeEntriesOpenTheirOwnClusters) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<FaceEntry> entries = {entry({1, 0}),    entry({0, 0}), entry({nan, 1}),  entry({}),
                                            entry({1, 0, 0}), entry({1, 0}), entry({1, 0, 0}), entry({2, 0.1f})};
    const auto clusters = cluster_faces(entries, 0.6f);
    EXPECT_EQ(clusters, plain_clusters(entries, 0.6f));
    EXPECT_EQ(clusters, (std::vector<Cluster>{{0, 5, 7}, {1}, {2}, {3}, {4, 6}}));
}

} // namespace
