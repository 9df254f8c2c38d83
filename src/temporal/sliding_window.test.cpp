// The legacy decay window: each window decode against the decay rule written here and decoded
// by a separate Union-Find engine, no allocation once the window is full, and refused rounds
// that change nothing.
#include "temporal/sliding_window.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

/// Checks whose decayed detection sum over the newest `window` rounds reaches 0.5.
Bytes decay_flags(const std::vector<Bytes>& rounds, std::size_t window, double decay) {
    const std::size_t first = rounds.size() > window ? rounds.size() - window : 0;
    const std::size_t t = rounds.size() - first;
    std::vector<double> sums(rounds.empty() ? 0 : rounds[0].size(), 0.0);
    for (std::size_t n = 0; n < t; ++n)
        for (std::size_t j = 0; j < sums.size(); ++j)
            if (rounds[first + n][j] & 1u) sums[j] += std::pow(decay, static_cast<double>(t - 1 - n));
    Bytes flags(sums.size());
    for (std::size_t j = 0; j < sums.size(); ++j) flags[j] = sums[j] >= 0.5;
    return flags;
}

TEST(SlidingWindowDecoder, LegacyWindowFollowsTheDecayRuleAndAllocatesNothingOnceFull) {
    const Checks checks = test::rotated_surface_faces(9, true);  // 40 checks, 81 qubits
    const std::size_t m = checks.size(), window = 4;
    const UnionFindEngine reference(CheckGraph::build(checks, std::nullopt));
    SlidingWindowDecoder d(checks, std::nullopt, window, 0.8);
    Rng rng(41);
    std::vector<Bytes> rounds;
    Bytes correction(d.n_qubits());
    for (int t = 0; t < 40; ++t) {
        rounds.push_back(rng.bits(m, 0.08));
        const std::size_t before = test::thread_allocations();
        d.ingest(rounds.back());
        d.decode_window(correction);
        // The ring grows while the window fills; the decode's scratch is warm after round one.
        if (t >= static_cast<int>(window)) EXPECT_EQ(test::thread_allocations() - before, 0u) << t;
        EXPECT_EQ(correction, reference.decode(decay_flags(rounds, window, 0.8))) << t;
    }
    EXPECT_EQ(d.rounds_seen(), 40u);
    EXPECT_EQ(d.window_rounds(), window);
}

TEST(SlidingWindowDecoder, RefusedRoundChangesNothing) {
    const Checks checks = test::repetition_code(6);
    SlidingWindowDecoder d(checks, std::nullopt, 3, 0.8);
    const Bytes r = {1, 0, 0, 1, 0};
    d.ingest(r);
    Bytes before(d.n_qubits()), after(d.n_qubits());
    d.decode_window(before);
    try {
        d.ingest(Bytes(4, 1));
        FAIL() << "a short round was accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Expected syndrome length 5, got 4");
    }
    EXPECT_EQ(d.window_rounds(), 1u);
    EXPECT_EQ(d.rounds_seen(), 1u);
    d.decode_window(after);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velnor
