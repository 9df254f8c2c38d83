#include "bp/bp_osd.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bp/bp_osd_test_hooks.hpp"
#include "common/errors.hpp"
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

std::vector<double> random_rates(Rng& rng, std::size_t n);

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
        // Per-column rates: the sweep weighs candidates and takes free positions only.
        const auto rates = random_rates(rng, nq);
        for (std::size_t w : {1, 3})
            decoders.push_back(
                std::make_unique<BpOsdDecoder>(checks, nq, std::span<const double>(rates), BpMethod::MinSum, w));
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
                if (decoders[i]->per_column()) continue;  // OSD-0 weighed otherwise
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

// ---------------------------------------------------------------------------------------
// Per-column rates.

std::vector<double> random_rates(Rng& rng, std::size_t n) {
    std::vector<double> p(n);
    // Log-uniform over three decades, as circuit models spread them.
    for (auto& x : p) x = std::pow(10.0, rng.uniform(-3.5, -0.5));
    return p;
}

double cost(const Bytes& x, const std::vector<double>& lambda) {
    double c = 0.0;
    for (std::size_t q = 0; q < x.size(); ++q)
        if (x[q] & 1u) c += lambda[q];
    return c;
}

std::vector<double> lambdas(const std::vector<double>& p) {
    std::vector<double> out(p.size());
    for (std::size_t q = 0; q < p.size(); ++q) out[q] = std::log((1.0 - p[q]) / p[q]);
    return out;
}

TEST(BpOsdPerColumn, RatesAreValidated) {
    const Checks checks = test::repetition_code(4);  // 3 checks, 4 qubits
    const std::vector<double> ok{0.1, 0.2, 0.3, 0.4};
    EXPECT_NO_THROW(BpOsdDecoder(checks, std::nullopt, std::span<const double>(ok)));
    for (const std::vector<double>& bad :
         {std::vector<double>{0.1, 0.2, 0.3}, std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5},
          std::vector<double>{0.1, 0.0, 0.3, 0.4}, std::vector<double>{0.1, 0.2, 1.0, 0.4},
          std::vector<double>{-0.1, 0.2, 0.3, 0.4}, std::vector<double>{0.1, 0.2, 0.3, std::nan("")},
          std::vector<double>{0.1, std::numeric_limits<double>::infinity(), 0.3, 0.4}})
        EXPECT_THROW(BpOsdDecoder(checks, std::nullopt, std::span<const double>(bad)), ValueError);
    // n_qubits given: the rates follow it, not the checks.
    const std::vector<double> six(6, 0.05);
    const BpOsdDecoder wide(checks, 6, std::span<const double>(six));
    EXPECT_EQ(wide.priors().size(), 6u);
    EXPECT_THROW(BpOsdDecoder(checks, 6, std::span<const double>(ok)), ValueError);
    for (double scale : {0.0, 1.5, -0.5, std::nan("")})
        EXPECT_THROW(BpOsdDecoder(checks, std::nullopt, std::span<const double>(ok), BpMethod::MinSum, 0, scale),
                     ValueError);
    EXPECT_THROW(BpOsdDecoder(checks, std::nullopt, std::span<const double>(ok), BpMethod::MinSum, 0, 1.0, 0),
                 ValueError);
    // Tiny rates are clamped as the scalar rate is.
    const std::vector<double> tiny{1e-300, 0.5, 0.5, 0.5};
    const BpOsdDecoder t(checks, std::nullopt, std::span<const double>(tiny));
    EXPECT_DOUBLE_EQ(t.priors()[0], std::log((1.0 - 1e-10) / 1e-10));
    EXPECT_EQ(t.priors()[1], 0.0);
    EXPECT_TRUE(t.per_column());
    EXPECT_FALSE(BpOsdDecoder(checks, std::nullopt, 0.1).per_column());
}

// Flooding min-sum written from its rules, with the decoder's stop tests: every check sends
// each of its qubits the syndrome sign times the signs and the smallest magnitude of the
// other qubits' messages (1e6 when there are none); a qubit's posterior is its own λ plus
// all incoming messages, and it sends each check its λ plus the others. BP stops when no
// posterior moved by 1e-6 or when the hard decision explains the syndrome.
std::vector<double> min_sum_reference(const Checks& checks, const std::vector<double>& lambda, const Bytes& s,
                                      std::size_t limit, double scale) {
    const std::size_t n = lambda.size();
    std::vector<std::vector<double>> m(checks.size()), r(checks.size());
    for (std::size_t c = 0; c < checks.size(); ++c) {
        for (uint32_t q : checks[c]) m[c].push_back(lambda[q]);
        r[c].assign(checks[c].size(), 0.0);
    }
    std::vector<double> L(lambda);
    for (std::size_t it = 0; it < limit; ++it) {
        for (std::size_t c = 0; c < checks.size(); ++c)
            for (std::size_t k = 0; k < checks[c].size(); ++k) {
                double sign = s[c] ? -1.0 : 1.0, mag = std::numeric_limits<double>::infinity();
                for (std::size_t j = 0; j < checks[c].size(); ++j) {
                    if (j == k) continue;
                    if (std::signbit(m[c][j]) && m[c][j] != 0.0) sign = -sign;
                    mag = std::min(mag, std::fabs(m[c][j]));
                }
                r[c][k] = sign * (std::isinf(mag) ? 1e6 : mag) * scale;
            }
        std::vector<double> total(lambda);
        for (std::size_t c = 0; c < checks.size(); ++c)
            for (std::size_t k = 0; k < checks[c].size(); ++k) total[checks[c][k]] += r[c][k];
        double delta = 0.0;
        for (std::size_t q = 0; q < n; ++q) delta = std::max(delta, std::fabs(total[q] - L[q]));
        L = total;
        for (std::size_t c = 0; c < checks.size(); ++c)
            for (std::size_t k = 0; k < checks[c].size(); ++k) m[c][k] = L[checks[c][k]] - r[c][k];
        Bytes hard(n);
        for (std::size_t q = 0; q < n; ++q) hard[q] = L[q] < 0.0;
        if (delta < 1e-6 || test::parity(checks, hard) == s) break;
    }
    return L;
}

// Every engine layout starts each qubit from its own prior: posteriors after a few min-sum
// iterations match the reference, and batch decodes (shots in vector lanes) equal single
// decodes (nodes in vector lanes) row by row, for every method.
TEST(BpOsdPerColumn, EveryLayoutUsesEachColumnsPrior) {
    Rng rng(91);
    for (int code_i = 0; code_i < 12; ++code_i) {
        const std::size_t nc = rng.between(4, 30), nq = rng.between(6, 50);
        const Checks checks = random_ldpc(rng, nc, nq);
        const auto p = random_rates(rng, nq);
        const auto lambda = lambdas(p);
        std::vector<Bytes> syndromes;
        for (int i = 0; i < 19; ++i) syndromes.push_back(test::parity(checks, rng.bits(nq, 0.1)));
        for (double scale : {1.0, 0.625}) {
            const BpOsdDecoder d(checks, nq, std::span<const double>(p), BpMethod::MinSum, 0, scale);
            for (std::size_t limit : {1, 2, 5}) {
                for (const auto& s : syndromes) {
                    std::vector<double> L(nq);
                    d.bp_posteriors(s, limit, L);
                    const auto ref = min_sum_reference(checks, lambda, s, limit, scale);
                    for (std::size_t q = 0; q < nq; ++q)
                        ASSERT_NEAR(L[q], ref[q], 1e-9 * (1.0 + std::fabs(ref[q]))) << "code " << code_i << " q " << q;
                }
            }
            std::vector<double> L0(nq);
            d.bp_posteriors(syndromes[0], 0, L0);
            for (std::size_t q = 0; q < nq; ++q) EXPECT_NEAR(L0[q], lambda[q], 1e-12);
        }
        Bytes flat;
        for (const auto& s : syndromes) flat.insert(flat.end(), s.begin(), s.end());
        for (BpMethod method : {BpMethod::MinSum, BpMethod::Exact, BpMethod::Relay}) {
            const BpOsdDecoder d(checks, nq, std::span<const double>(p), method, 2, 0.75);
            Bytes rows(syndromes.size() * nq);
            d.decode_rows(flat.data(), nc, syndromes.size(), rows.data(), kSerialRows);
            for (std::size_t i = 0; i < syndromes.size(); ++i) {
                Bytes one(nq);
                d.decode_into(syndromes[i], one);
                const Bytes row(rows.begin() + static_cast<std::ptrdiff_t>(i * nq),
                                rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * nq));
                ASSERT_EQ(row, one) << "code " << code_i << " method " << static_cast<int>(method) << " row " << i;
                EXPECT_EQ(test::parity(checks, one), syndromes[i]);
            }
        }
    }
}

// Codes whose kernel has dimension 1: every syndrome in the column space has exactly two
// explanations, so OSD with a sweep over every position sees both and must return the one of
// smaller total ln((1 − p)/p), which enumeration finds. OSD runs on the priors themselves (a
// deadline of 0 ms: no BP iteration), as BP's own answer is taken without OSD once it explains
// the syndrome, right or wrong; the full decode must still explain it. The rates are spread so
// that the lighter explanation in columns is often the heavier one in weight.
TEST(BpOsdPerColumn, PicksTheMostLikelyOfTwoExplanations) {
    Rng rng(2024);
    std::size_t cases = 0, weight_disagrees = 0;
    int codes = 0;
    while (codes < 30) {
        const std::size_t nq = rng.between(5, 11), nc = nq - 1;
        Checks checks(nc);
        for (auto& c : checks) {
            for (uint32_t q = 0; q < nq; ++q)
                if (rng.chance(0.4)) c.push_back(q);
            if (c.empty()) c.push_back(static_cast<uint32_t>(rng.below(nq)));
        }
        if (test::all_solutions(checks, nc, nq, Bytes(nc, 0)).size() != 2) continue;  // rank nq - 1 only
        ++codes;
        const auto p = random_rates(rng, nq);
        const auto lambda = lambdas(p);
        for (BpMethod method : {BpMethod::MinSum, BpMethod::Exact}) {
            // Per-column sweeps flip free positions only, so order 1 reaches the one there is.
            const BpOsdDecoder d(checks, nq, std::span<const double>(p), method, 1);
            for (uint64_t e = 0; e < (uint64_t{1} << nq); e += 1 + rng.below(3)) {
                const Bytes s = test::parity(checks, test::mask_bits(e, nq));
                const auto both = test::all_solutions(checks, nc, nq, s);
                ASSERT_EQ(both.size(), 2u);
                const double c0 = cost(both[0], lambda), c1 = cost(both[1], lambda);
                if (std::fabs(c0 - c1) < 1e-9) continue;  // a tie: either is right
                const Bytes& best = c0 < c1 ? both[0] : both[1];
                const Bytes& other = c0 < c1 ? both[1] : both[0];
                Bytes out(nq);
                d.decode_timed_into(s, out, 0.0);
                ASSERT_EQ(out, best) << "code " << codes << " method " << static_cast<int>(method) << " e " << e;
                d.decode_into(s, out);
                ASSERT_EQ(test::parity(checks, out), s);
                ++cases;
                if (weight(best) > weight(other)) ++weight_disagrees;
            }
        }
    }
    // The rates decided often, not the column counts.
    EXPECT_GT(weight_disagrees, cases / 25) << cases;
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
