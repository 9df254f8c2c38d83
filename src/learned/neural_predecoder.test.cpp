#include "learned/neural_predecoder.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_alloc.hpp"

namespace velnor {
namespace {

TEST(NeuralPredecoder, PredictDecodeAndTrainAllocateNothingOnceWarm) {
    NeuralPredecoder net(6, 3, 5, 4);
    const std::vector<uint8_t> syndromes = {1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1};  // two samples
    const std::vector<uint8_t> targets = {1, 0, 0, 0, 1, 1};
    std::vector<double> p(3);
    std::vector<uint8_t> c(3);
    net.train(syndromes, targets, 1, 0.1);
    net.predict_into({syndromes.data(), 6}, p);
    net.decode_into({syndromes.data(), 6}, c);

    const std::size_t before = test::thread_allocations();
    for (int pass = 0; pass < 3; ++pass) {
        net.train(syndromes, targets, 2, 0.1);
        net.predict_into({syndromes.data() + 6, 6}, p);
        net.decode_into({syndromes.data() + 6, 6}, c);
    }
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    // The calls did real work: training moved the probabilities away from their start.
    NeuralPredecoder fresh(6, 3, 5, 4);
    std::vector<double> p0(3);
    fresh.predict_into({syndromes.data() + 6, 6}, p0);
    EXPECT_NE(p, p0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(c[k], p[k] >= 0.5 ? 1 : 0);
}

TEST(NeuralPredecoder, SizesBeyondMemoryAreRefusedBeforeAllocating) {
    const std::size_t big = std::size_t{1} << 40;
    EXPECT_THROW(NeuralPredecoder(big, 1, big, 1), ValueError);  // the product saturates
    EXPECT_THROW(NeuralPredecoder(0, 0, ~std::size_t{0}, 0), ValueError);
    // A width that only multiplies an empty layer still needs its biases.
    EXPECT_THROW(NeuralPredecoder(0, 0, std::size_t{1} << 50, std::nullopt), MemoryError);
}

}  // namespace
}  // namespace velnor
