#include "bp/bp_osd.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bp/bp_osd_test_hooks.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using detail::BpOsdTestAccess;
using detail::SweepForm;
using test::Bytes;
using test::Rng;

/// A random LDPC-like layout: every qubit in 1..4 checks, occasionally listed twice in one
/// check (it then cancels in H), a few qubits listed nowhere; every check non-empty.
Checks random_ldpc(Rng& rng, std::size_t n_checks, std::size_t n_qubits) {
    Checks c(n_checks);
    for (uint32_t q = 0; q + 2 < n_qubits; ++q) {
        const std::size_t k = rng.between(1, 4);
        for (std::size_t t = 0; t < k; ++t) {
            auto& check = c[rng.below(n_checks)];
            check.push_back(q);
            if (rng.chance(0.03)) check.push_back(q);
        }
    }
    for (auto& check : c)
        if (check.empty()) check.push_back(static_cast<uint32_t>(rng.below(n_qubits - 2)));
    for (auto& check : c) std::shuffle(check.begin(), check.end(), rng.gen);
    return c;
}

/// Posteriors with many exact ties, some beyond the key's saturation, zeros and NaN, so
/// that the tie and saturation rules of the OSD order all take part.
std::vector<double> random_posteriors(Rng& rng, std::size_t n) {
    std::vector<double> L(n);
    for (auto& x : L) {
        const std::size_t kind = rng.below(10);
        if (kind < 4) x = rng.uniform(-4.0, 6.0);
        else if (kind < 7) x = static_cast<double>(static_cast<int>(rng.below(7)) - 2) * 0.5;
        else if (kind == 7) x = (rng.chance(0.5) ? -1.0 : 1.0) * 1e16;
        else if (kind == 8) x = rng.chance(0.5) ? 0.0 : 1.0000005e-6;
        else x = rng.chance(0.9) ? 3.0 : std::numeric_limits<double>::quiet_NaN();
    }
    return L;
}

std::size_t weight(const Bytes& x) { return static_cast<std::size_t>(std::count(x.begin(), x.end(), uint8_t{1})); }

// The sweep answers every subset from one elimination; the direct form solves each modified
// syndrome afresh. Both must pick the same correction, over codes whose columns are often
// dependent (so candidate positions are pivots and free columns alike), syndromes inside and
// outside the column space, and orders full of ties.
TEST(BpOsdSweep, OneEliminationEqualsOneSolvePerSubset) {
    Rng rng(20240611);
    std::size_t cases = 0, improved_by_sweep = 0, inconsistent = 0;
    for (int code_i = 0; code_i < 40; ++code_i) {
        const std::size_t nc = rng.between(3, 40), nq = rng.between(4, 70);
        const Checks checks = random_ldpc(rng, nc, nq);
        std::vector<std::unique_ptr<BpOsdDecoder>> decoders;
        for (std::size_t w : {0, 1, 2, 3, 5, 9})
            decoders.push_back(std::make_unique<BpOsdDecoder>(checks, nq, 0.05, BpMethod::MinSum, w));
        for (int shot = 0; shot < 25; ++shot) {
            Bytes s;
            if (rng.chance(0.8)) {
                s = test::parity(checks, rng.bits(nq, rng.uniform(0.02, 0.3)));
                // Bytes 2 and 3: only bit 0 is the flag for OSD.
                for (auto& b : s)
                    if (rng.chance(0.1)) b |= 2;
            } else {
                s = rng.bits(nc, 0.3);
            }
            const auto L = random_posteriors(rng, nq);
            Bytes osd0(nq, 0xEE);
            BpOsdTestAccess::osd(*decoders[0], s, L, SweepForm::Direct, osd0);
            Bytes bit0(s);
            for (auto& b : bit0) b &= 1u;
            const bool solvable = test::parity(checks, osd0) == bit0;
            if (!solvable) ++inconsistent;
            for (std::size_t i = 1; i < decoders.size(); ++i) {
                Bytes direct(nq, 0xEE), reduced(nq, 0xDD);
                BpOsdTestAccess::osd(*decoders[i], s, L, SweepForm::Direct, direct);
                BpOsdTestAccess::osd(*decoders[i], s, L, SweepForm::Reduced, reduced);
                ASSERT_EQ(direct, reduced) << "code " << code_i << " shot " << shot << " order "
                                           << decoders[i]->osd_order();
                EXPECT_LE(weight(direct), weight(osd0));
                if (weight(direct) < weight(osd0)) ++improved_by_sweep;
                ++cases;
            }
        }
    }
    // The comparison meant something: sweeps that found lighter corrections, and syndromes
    // outside the column space, both occurred.
    EXPECT_GT(improved_by_sweep, cases / 20) << cases;
    EXPECT_GT(inconsistent, 0u);
}

// A decode allocates nothing once the thread has decoded before: every method, OSD orders
// 0 and 3, single decodes, timed decodes, posteriors and serial batches.
TEST(BpOsdDecoder, NoAllocationAfterWarmUp) {
    Rng rng(7);
    const std::size_t nc = 30, nq = 60;  // the last two qubits are listed nowhere
    const Checks checks = random_ldpc(rng, nc, nq);
    std::vector<Bytes> syndromes;
    for (int i = 0; i < 12; ++i) syndromes.push_back(test::parity(checks, rng.bits(nq, 0.12)));
    syndromes.push_back(rng.bits(nc, 0.5));  // likely outside the column space
    Bytes flat;
    for (const auto& s : syndromes) flat.insert(flat.end(), s.begin(), s.end());
    for (BpMethod method : {BpMethod::MinSum, BpMethod::Exact, BpMethod::Relay}) {
        for (std::size_t order : {0, 3}) {
            const BpOsdDecoder d(checks, std::nullopt, 0.08, method, order);
            Bytes out(d.n_qubits()), rows(syndromes.size() * d.n_qubits());
            std::vector<double> L(d.n_qubits());
            auto all = [&] {
                for (const auto& s : syndromes) {
                    d.decode_into(s, out);
                    d.decode_timed_into(s, out, 1e9);
                    d.bp_posteriors(s, 7, L);
                }
                d.decode_rows(flat.data(), nc, syndromes.size(), rows.data(), kSerialRows);
            };
            all();
            const std::size_t before = test::thread_allocations();
            all();
            EXPECT_EQ(test::thread_allocations() - before, 0u) << static_cast<int>(method) << " order " << order;
            for (std::size_t i = 0; i + 1 < syndromes.size(); ++i) {
                const std::size_t n = d.n_qubits();
                const Bytes row(rows.begin() + static_cast<std::ptrdiff_t>(i * n),
                                rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
                EXPECT_EQ(test::parity(checks, row), syndromes[i]) << "row " << i;
            }
        }
    }
}

TEST(BpOsdPhi, TableEndsAndRule) {
    const auto T = BpOsdTestAccess::phi_table();
    ASSERT_EQ(T.size(), 65536u);
    const double h = 19.75 / 65535.0;
    auto exact = [](double x) { return -std::log(std::tanh(x / 2.0)); };
    EXPECT_DOUBLE_EQ(T[0], exact(0.25));
    EXPECT_DOUBLE_EQ(T[65535], exact(20.0));
    EXPECT_DOUBLE_EQ(T[32768], exact(0.25 + 32768 * h));
    EXPECT_EQ(BpOsdTestAccess::phi(0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(BpOsdTestAccess::phi(0.1), exact(0.1));           // below the table: the logarithm
    EXPECT_EQ(BpOsdTestAccess::phi(0.25), T[0]);                // first sample
    EXPECT_EQ(BpOsdTestAccess::phi(20.0), 0.0);                 // beyond the table
    EXPECT_EQ(BpOsdTestAccess::phi(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_NEAR(BpOsdTestAccess::phi(20.0 - 1e-12), T[65535], 1e-15);  // last interval's far end
    // Halfway between two samples: their mean.
    const double mid = 0.25 + 1000.5 * h;
    EXPECT_NEAR(BpOsdTestAccess::phi(mid), (T[1000] + T[1001]) / 2, 1e-15);
    EXPECT_NEAR(BpOsdTestAccess::phi(3.0), exact(3.0), 1e-7);
}

}  // namespace
}  // namespace velnor
