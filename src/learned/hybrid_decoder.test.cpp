/*
 * Checks that, once every decode path has run on every syndrome, more hybrid, heuristic and
 * standard decodes on the distance-3 code make no allocations on this thread. It also checks that
 * the final correction reproduces its syndrome.
 */
#include "learned/hybrid_decoder.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "testing/test_alloc.hpp"

namespace velnor {
namespace {

// Distance-3 rotated surface code, Z checks.
const Checks kSurface3 = {{0, 1, 3, 4}, {4, 5, 7, 8}, {2, 5}, {3, 6}};

TEST(HybridDecoder, DecodesAllocateNothingOnceWarm) {
    // Nine qubits, hidden size 8 and two layers; no positions, types or base weights are given.
    HybridDecoder d(kSurface3, 9, nullptr, nullptr, nullptr, 8, 2);
    const std::vector<std::vector<uint8_t>> syndromes = {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    std::vector<uint8_t> c(9);
    // This warm-up runs every path on every syndrome once, so only the repeated passes are
    // counted.
    for (const auto& s : syndromes) {
        d.decode_hybrid(s, c);
        d.decode_heuristic(s, c);
        d.decode_standard(s, c);
    }
    const std::size_t before = test::thread_allocations();
    for (int pass = 0; pass < 3; ++pass)
        for (const auto& s : syndromes) {
            d.decode_hybrid(s, c);
            d.decode_heuristic(s, c);
            d.decode_standard(s, c);
        }
    EXPECT_EQ(test::thread_allocations() - before, 0u);
    // The decodes did real work: the last correction reproduces its syndrome.
    for (std::size_t k = 0; k < kSurface3.size(); ++k) {
        uint8_t parity = 0;
        for (const uint32_t q : kSurface3[k]) parity ^= c[q];
        EXPECT_EQ(parity, syndromes.back()[k]);
    }
}

}  // namespace
}  // namespace velnor
