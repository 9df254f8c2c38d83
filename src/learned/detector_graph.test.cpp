#include "learned/detector_graph.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "testing/test_alloc.hpp"

namespace velnor {
namespace {

// Z checks of the distance-3 rotated surface code: two weight-2 boundary checks and two
// weight-4 bulk checks, enough for two-hop neighbourhoods of different sizes.
const Checks kSurface3 = {{0, 1}, {1, 2, 4, 5}, {3, 4, 6, 7}, {7, 8}};

TEST(DetectorGraph, SyndromeUpdateAllocatesNothingOnceWarm) {
    DetectorGraph graph(kSurface3, std::vector<uint8_t>{0, 0, 0, 0});
    const std::vector<std::vector<uint8_t>> syndromes = {{1, 0, 0, 0}, {0, 1, 1, 0}, {1, 1, 1, 1}, {0, 0, 0, 1}};
    graph.update_syndrome(syndromes[0]);

    const std::size_t before = test::thread_allocations();
    for (const auto& s : syndromes) graph.update_syndrome(s);
    EXPECT_EQ(test::thread_allocations() - before, 0u);

    // The updates did their work: the last syndrome's features, as a fresh build gives them.
    const DetectorGraph fresh(kSurface3, syndromes.back());
    EXPECT_EQ(graph.node_feature_data(), fresh.node_feature_data());
    EXPECT_EQ(graph.node_features(3)[3], 1.0);
}

TEST(DetectorGraph, SyndromeUpdateAfterEnrichmentAllocatesNothing) {
    DetectorGraph graph(kSurface3, std::vector<uint8_t>{1, 0, 0, 0});
    graph.enrich_features(nullptr);
    const std::vector<uint8_t> s = {0, 1, 0, 1};
    graph.update_syndrome(s);
    const std::size_t before = test::thread_allocations();
    graph.update_syndrome(s);
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    EXPECT_EQ(graph.node_dim(), DetectorGraph::kNodeFeaturesV2);
    EXPECT_EQ(graph.node_features(1)[3], 1.0);
    EXPECT_EQ(graph.node_features(0)[3], 0.0);
}

}  // namespace
}  // namespace velnor
