#include "matching/flood_match.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matching/blossom.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

struct FloodSetting {
    explicit FloodSetting(const char* value) { ::setenv("VELNOR_BLOSSOM_FLOOD", value, 1); }
    ~FloodSetting() { ::unsetenv("VELNOR_BLOSSOM_FLOOD"); }
};

double weight_of(const Bytes& c, const std::vector<double>& w) {
    double total = 0.0;
    for (std::size_t q = 0; q < c.size(); ++q)
        if (c[q]) total += w[q];
    return total;
}

struct Layout {
    std::string name;
    Checks checks;
    std::size_t n_qubits;
};

// Dense defects make regions close blossoms, shrink inner regions to nothing and open
// blossoms again; zero weights make regions meet the moment they start. The ball searches
// reach the minimum by other means, so both corrections must weigh the same, and each must
// reproduce its syndrome.
TEST(FloodMatch, DenseDefectsWeighWhatTheSearchesFind) {
    Rng rng(20261213);
    std::vector<Layout> layouts{
        {"surface9", test::rotated_surface_faces(9, true), 81},
        {"surface15", test::rotated_surface_faces(15, true), 225},
        {"random", test::random_graphlike(rng, 80, 160, 0.3), 0},
    };
    layouts[2].n_qubits = 160 + 80;  // room for the private boundary qubits it may add
    for (const Layout& lay : layouts) {
        const std::size_t n = lay.n_qubits;
        std::vector<double> w(n);
        for (double& x : w) x = rng.chance(0.05) ? 0.0 : rng.uniform(0.1, 3.0);
        const auto grown = BlossomDecoder::build(lay.checks, n, w);
        std::unique_ptr<BlossomDecoder> searched;
        {
            FloodSetting off("0");
            searched = BlossomDecoder::build(lay.checks, n, w);
        }
        for (double p : {0.05, 0.15, 0.3}) {
            for (int shot = 0; shot < 40; ++shot) {
                const Bytes e = rng.bits(n, p);
                const Bytes s = test::parity(lay.checks, e);
                std::size_t defects = 0;
                for (uint8_t b : s) defects += b;
                const Bytes a = grown->decode(s), b = searched->decode(s);
                ASSERT_EQ(test::parity(lay.checks, a), s) << lay.name << " p=" << p << " shot " << shot;
                ASSERT_EQ(test::parity(lay.checks, b), s) << lay.name << " p=" << p << " shot " << shot;
                EXPECT_NEAR(weight_of(a, w), weight_of(b, w), (static_cast<double>(defects) + 2) / 65536.0)
                    << lay.name << " p=" << p << " shot " << shot << " defects " << defects;
            }
        }
    }
}

// Growth with equal weights everywhere: every meeting is a tie, and many happen at once. On
// an open path the syndrome leaves exactly two corrections, one the complement of the other.
TEST(FloodMatch, UniformWeightsGiveMinimumWeightOnTheRepetitionCode) {
    const std::size_t n = 60;
    const Checks checks = test::repetition_code(n);
    ASSERT_EQ(checks.size(), n - 1);
    const auto d = BlossomDecoder::build(checks, std::nullopt, std::nullopt);
    Rng rng(7);
    for (int shot = 0; shot < 300; ++shot) {
        const Bytes s = test::parity(checks, rng.bits(n, 0.3));
        std::size_t ones = 0;
        for (std::size_t q = 0, bit = 0; q < n; ++q) {
            ones += bit;
            if (q + 1 < n) bit ^= s[q];
        }
        const Bytes c = d->decode(s);
        ASSERT_EQ(test::parity(checks, c), s);
        std::size_t flips = 0;
        for (uint8_t x : c) flips += x;
        EXPECT_EQ(flips, std::min(ones, n - ones)) << "shot " << shot;
    }
}

// Regions, trees, blossoms and the event queue reuse the thread's buffers: once they have
// grown to a workload, decoding it again allocates nothing.
TEST(FloodMatch, DecodesAllocateNothingOnceWarm) {
    Rng rng(42);
    const Checks checks = test::rotated_surface_faces(15, true);
    const std::size_t n = 225;
    std::vector<double> w(n);
    for (double& x : w) x = rng.uniform(0.2, 2.0);
    const auto d = BlossomDecoder::build(checks, n, w);
    std::vector<Bytes> syndromes;
    for (double p : {0.05, 0.2, 0.35})
        for (int i = 0; i < 20; ++i) syndromes.push_back(test::parity(checks, rng.bits(n, p)));
    Bytes c(n);
    for (const Bytes& s : syndromes) d->decode_into(s, c);
    const std::size_t before = test::thread_allocations();
    for (int pass = 0; pass < 2; ++pass)
        for (const Bytes& s : syndromes) d->decode_into(s, c);
    EXPECT_EQ(test::thread_allocations() - before, 0u);
}

}  // namespace
}  // namespace velnor
