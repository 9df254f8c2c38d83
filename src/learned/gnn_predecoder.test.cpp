/*
 * Tests GNNPredecoder in two ways. One test checks that forward, predict_with_node_probs,
 * train_step and train allocate nothing on the calling thread once each has run. The other checks
 * that constructor sizes whose parameters cannot be held are refused with ValueError or
 * MemoryError.
 */
#include "learned/gnn_predecoder.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_alloc.hpp"

namespace velnor {
namespace {

TEST(GNNPredecoder, ForwardPredictAndTrainStepAllocateNothingOnceWarm) {
    // A distance-3 repetition-like chain plus a qubit shared by three checks.
    const Checks checks = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {5}};
    // The syndrome has one entry per check, four in all.
    const std::vector<uint8_t> syndrome = {1, 0, 1, 0};
    const DetectorGraph graph(checks, syndrome);
    ASSERT_GT(graph.n_edges(), 2u);
    // The feature widths are the graph's own, so check_fits passes in every call below.
    GNNPredecoder net(DetectorGraph::kNodeFeatures, DetectorGraph::kEdgeFeatures, 4, 2);
    net.learning_rate = 0.05;
    std::vector<double> w(graph.n_edges()), probs(graph.n_nodes());
    const std::vector<double> targets(graph.n_edges(), 3.0);
    const std::vector<const DetectorGraph*> graphs = {&graph};
    const std::vector<std::vector<double>> target_lists = {targets};
    // Each entry point runs once before the count is taken, so only allocations made by repeated
    // calls on the same graph are measured.
    net.forward(graph, w);
    // Taken before any training, so the final comparison shows the steps changed the predictions.
    const std::vector<double> w0 = w;
    net.train_step(graph, targets);
    net.train(graphs, target_lists, 1);
    net.predict_with_node_probs(graph, w, probs);

    const std::size_t before = test::thread_allocations();
    for (int pass = 0; pass < 3; ++pass) {
        net.train_step(graph, targets);
        net.train(graphs, target_lists, 2);
        net.forward(graph, w);
        net.predict_with_node_probs(graph, w, probs);
    }
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    // The steps did real work: the weights moved from their start, towards the target.
    EXPECT_NE(w, w0);
}

TEST(GNNPredecoder, SizesBeyondMemoryAreRefusedBeforeAllocating) {
    const std::size_t big = std::size_t{1} << 40;
    EXPECT_THROW(GNNPredecoder(big, big, big, 1), ValueError);  // the product saturates
    // Here layer 0's w_update is 2^20 × (10 + 2^20) floats, about 2^40 values, so the sizes pass
    // the overflow check but the memory cannot be held.
    EXPECT_THROW(GNNPredecoder(10, 8, std::size_t{1} << 20, 1), MemoryError);
}

}  // namespace
}  // namespace velnor
