// AmbiguityClusterDecoder: BP posteriors against a min-sum reference written from the
// update rules (check messages by a direct minimum over the other edges), repairs confined
// to ambiguous qubits, the 30-member limit of the exhaustive search, the error-rate
// replacement, and the decoder contract: nothing allocated once warm, the zero-fill length
// rule, and the same corrections for any split of decode_rows.
#include "bp/ambig_cluster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "testing/test_alloc.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

constexpr double kInf = std::numeric_limits<double>::infinity();
using Shifts = std::initializer_list<std::pair<uint32_t, uint32_t>>;
using Pairs = std::initializer_list<std::pair<int, int>>;

/// Bivariate-bicycle checks [A | B] over an l×m torus, A = x^3 + y + y^2, B = y^3 + x + x^2:
/// weight-6 checks, every qubit in three of them.
Checks bivariate_bicycle(uint32_t l, uint32_t m) {
    const uint32_t n = l * m;
    auto at = [&](uint32_t i, uint32_t j) { return (i % l) * m + (j % m); };
    Checks checks(n);
    for (uint32_t i = 0; i < l; ++i) {
        for (uint32_t j = 0; j < m; ++j) {
            auto& c = checks[at(i, j)];
            // Row (i, j) of x^a y^b has its one at column (i + a, j + b).
            for (auto [a, b] : Shifts{{3, 0}, {0, 1}, {0, 2}}) c.push_back(at(i + a, j + b));
            for (auto [a, b] : Shifts{{0, 3}, {1, 0}, {2, 0}}) c.push_back(n + at(i + a, j + b));
        }
    }
    return checks;
}

struct Code {
    std::string name;
    Checks checks;
    std::size_t n_qubits;
};

/// A layout with every oddity: an empty check, a qubit listed twice in one check, a
/// single-qubit check, an index beyond n_qubits and qubits no check lists.
Code odd_layout() { return {"odd", {{0, 1, 2}, {}, {2, 3, 3, 4}, {4}, {1, 9, 5}, {5, 0}}, 8}; }

/// Forty checks all listing the same two qubits: their messages grow by a factor 39 per
/// iteration until they overflow, which exercises the infinite-magnitude rule.
Code parallel_pair() { return {"pair40", Checks(40, std::vector<uint32_t>{0, 1}), 2}; }

std::vector<Code> codes() {
    return {{"bb6x6", bivariate_bicycle(6, 6), 72},
            {"plaquette5", test::plaquette_code(5), 25},
            {"ring9", test::ring_code(9), 9},
            odd_layout(),
            parallel_pair()};
}

Bytes random_syndrome(const Code& c, Rng& rng, double p) {
    return test::parity(c.checks, rng.bits(c.n_qubits, p));
}

/// Syndrome bytes 0..3: BP reads bit 0, faithfulness the whole byte.
Bytes random_bytes(const Code& c, Rng& rng) {
    Bytes s(c.checks.size());
    for (auto& b : s) b = static_cast<uint8_t>(rng.below(4));
    return s;
}

// ---------------------------------------------------------------------------------------
// Min-sum reference

/// Posteriors of min-sum BP as the rules state them, with each check message computed
/// directly as the smallest magnitude over the other edges of the check and the sign of the
/// syndrome bit XOR the other edges' signs.
struct Reference {
    std::vector<double> posterior;
    bool overflowed = false;  ///< a check saw only infinite magnitudes on its other edges
};

Reference reference_posteriors(const Code& code, double p, const Bytes& s) {
    struct Edge {
        std::size_t check;
        uint32_t qubit;
    };
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < code.checks.size(); ++i)
        for (uint32_t q : code.checks[i])
            if (q < code.n_qubits) edges.push_back({i, q});
    const std::size_t E = edges.size();
    const double lambda = std::log((1 - p) / p);
    std::vector<double> c2q(E, 0.0), q2c(E, 0.0), post(code.n_qubits, lambda);
    bool overflowed = false;
    auto track = [](double& delta, double change) { delta = change > delta ? change : delta; };
    for (int it = 0; it < 200; ++it) {
        double delta = 0;
        for (std::size_t q = 0; q < code.n_qubits; ++q) {
            double t = 0;
            for (std::size_t e = 0; e < E; ++e)
                if (edges[e].qubit == q) t += c2q[e];
            for (std::size_t e = 0; e < E; ++e) {
                if (edges[e].qubit != q) continue;
                const double v = t + lambda - c2q[e];
                track(delta, std::fabs(v - q2c[e]));
                q2c[e] = v;
            }
        }
        std::vector<double> next(E);
        for (std::size_t e = 0; e < E; ++e) {
            double mag = kInf;
            bool negative = (s[edges[e].check] & 1u) != 0, others = false;
            for (std::size_t f = 0; f < E; ++f) {
                if (f == e || edges[f].check != edges[e].check) continue;
                mag = std::min(mag, std::fabs(q2c[f]));
                negative ^= q2c[f] < 0;
                others = true;
            }
            if (std::isinf(mag)) {
                overflowed |= others;
                mag = 1e6;
            }
            next[e] = negative ? -mag : mag;
        }
        for (std::size_t e = 0; e < E; ++e) {
            track(delta, std::fabs(next[e] - c2q[e]));
            c2q[e] = next[e];
        }
        for (std::size_t q = 0; q < code.n_qubits; ++q) {
            double sum = 0;
            for (std::size_t e = 0; e < E; ++e)
                if (edges[e].qubit == q) sum += c2q[e];
            track(delta, std::fabs(lambda + sum - post[q]));
            post[q] = lambda + sum;
        }
        if (delta < 1e-6) break;
    }
    return {post, overflowed};
}

TEST(AmbiguityCluster, PosteriorsFollowTheMinSumRules) {
    Rng rng(301);
    for (const Code& code : codes()) {
        for (double p : {0.01, 0.07, 0.3, 0.8}) {
            const AmbiguityClusterDecoder d(code.checks, code.n_qubits, p, 0.5, 12);
            std::vector<Bytes> syndromes = {Bytes(code.checks.size(), 0), random_bytes(code, rng)};
            for (int i = 0; i < 4; ++i) syndromes.push_back(random_syndrome(code, rng, 0.1));
            for (const Bytes& s : syndromes) {
                SCOPED_TRACE(code.name + " p=" + std::to_string(p));
                std::vector<double> got(code.n_qubits, kInf);
                d.bp_posteriors(s, got);
                const auto want = reference_posteriors(code, p, s).posterior;
                for (std::size_t q = 0; q < code.n_qubits; ++q) {
                    if (std::isinf(want[q])) EXPECT_EQ(got[q], want[q]) << "qubit " << q;
                    else EXPECT_NEAR(got[q], want[q], 1e-12 * std::max(1.0, std::fabs(want[q]))) << "qubit " << q;
                }
            }
        }
    }
}

// The overflowing code really leaves the finite range on the way (otherwise the test above
// would not reach the 1e6 rule through an infinite magnitude).
TEST(AmbiguityCluster, ParallelPairOverflows) {
    EXPECT_TRUE(reference_posteriors(parallel_pair(), 0.07, Bytes(40, 0)).overflowed);
    EXPECT_FALSE(reference_posteriors(Code{"ring9", test::ring_code(9), 9}, 0.07, Bytes(9, 0)).overflowed);
}

// ---------------------------------------------------------------------------------------
// Repair

/// The hard decision of the BP a decode runs, and its posteriors.
struct Bp {
    std::vector<double> posterior;
    Bytes hard;
};

Bp bp_of(const AmbiguityClusterDecoder& d, const Bytes& s) {
    Bp r{std::vector<double>(d.n_qubits()), Bytes(d.n_qubits())};
    d.bp_posteriors(s, r.posterior);
    for (std::size_t q = 0; q < d.n_qubits(); ++q) r.hard[q] = r.posterior[q] < 0;
    return r;
}

TEST(AmbiguityCluster, RepairsTouchOnlyAmbiguousQubitsAndKeepFaithfulDecisions) {
    Rng rng(302);
    const Code code{"bb6x6", bivariate_bicycle(6, 6), 72};
    std::size_t repaired = 0, unrepaired_faithful = 0;
    for (const double threshold : {0.5, 2.0, 8.0}) {
        for (const std::size_t max_cluster : {std::size_t{0}, std::size_t{12}}) {
            const AmbiguityClusterDecoder d(code.checks, std::nullopt, 0.05, threshold, max_cluster);
            for (int i = 0; i < 60; ++i) {
                const Bytes s = random_syndrome(code, rng, rng.uniform(0.02, 0.12));
                const Bp bp = bp_of(d, s);
                const Bytes out = d.decode(s);
                if (test::parity(code.checks, bp.hard) == s) {
                    EXPECT_EQ(out, bp.hard) << "a faithful hard decision is the answer";
                    ++unrepaired_faithful;
                    continue;
                }
                for (std::size_t q = 0; q < code.n_qubits; ++q)
                    if (out[q] != bp.hard[q]) EXPECT_GT(threshold, std::fabs(bp.posterior[q])) << "qubit " << q;
                repaired += out != bp.hard;
            }
        }
    }
    // Both outcomes occur, so the checks above are not vacuous.
    EXPECT_GT(repaired, 20u);
    EXPECT_GT(unrepaired_faithful, 20u);
}

// Ring of 40 checks, every qubit ambiguous: one cluster, found from qubit 0 in the order
// 0, 1, ..., 39 (qubit 0 pushes 39 and then 1; the walk then runs up the ring and reaches
// 39 last). A syndrome has exactly two solutions x and x + all-ones, so the valid flip sets
// from the hard decision h are x + h and its complement; with max_cluster_size above 40 the
// search may flip only qubits 0..29. Defects half the ring apart leave BP undecided, so its
// hard decision needs the repair.
TEST(AmbiguityCluster, ExhaustiveSearchFlipsOnlyTheFirstThirtyMembers) {
    const Code code{"ring40", test::ring_code(40), 40};
    const AmbiguityClusterDecoder capped(code.checks, std::nullopt, 0.05, kInf, 100);
    const AmbiguityClusterDecoder gf2(code.checks, std::nullopt, 0.05, kInf, 0);
    std::size_t unchanged = 0, repaired = 0;
    for (auto [a, b] : Pairs{{5, 25}, {12, 32}, {0, 1}, {3, 29}, {29, 31}, {0, 20}, {10, 39}, {10, 30}, {15, 35}}) {
        SCOPED_TRACE("defects " + std::to_string(a) + ", " + std::to_string(b));
        Bytes s(40, 0);
        s[a] = s[b] = 1;
        const Bytes h = bp_of(capped, s).hard;
        EXPECT_EQ(test::parity(code.checks, gf2.decode(s)), s) << "GF(2) path";
        if (test::parity(code.checks, h) == s) {
            EXPECT_EQ(capped.decode(s), h);
            continue;
        }
        Bytes x(40, 0);  // qubits a..b-1 join check a to check b
        for (int q = a; q < b; ++q) x[q] = 1;
        uint64_t best = ~uint64_t{0};
        for (const uint8_t complement : {0, 1}) {
            uint64_t r = 0;
            bool fits = true;
            for (std::size_t q = 0; q < 40; ++q) {
                if (((x[q] ^ complement) ^ h[q]) == 0) continue;
                if (q >= 30) fits = false;
                else r |= uint64_t{1} << q;
            }
            if (!fits) continue;
            if (best == ~uint64_t{0} || std::popcount(r) < std::popcount(best) ||
                (std::popcount(r) == std::popcount(best) && r < best))
                best = r;
        }
        Bytes expected = h;
        if (best != ~uint64_t{0})
            for (std::size_t q = 0; q < 30; ++q) expected[q] ^= (best >> q) & 1u;
        EXPECT_EQ(capped.decode(s), expected);
        (best == ~uint64_t{0} ? unchanged : repaired)++;
    }
    EXPECT_GT(unchanged, 0u);
    EXPECT_GT(repaired, 0u);
}

TEST(AmbiguityCluster, NanErrorRateDecodesAsTenPercentOthersAreClamped) {
    const Code code{"bb6x6", bivariate_bicycle(6, 6), 72};
    Rng rng(303);
    const AmbiguityClusterDecoder reference(code.checks, std::nullopt, 0.1, 1.0, 12);
    const AmbiguityClusterDecoder d(code.checks, std::nullopt, std::nan(""), 1.0, 12);
    EXPECT_EQ(d.error_rate(), 0.1);
    for (int i = 0; i < 10; ++i) {
        const Bytes s = random_syndrome(code, rng, 0.08);
        EXPECT_EQ(d.decode(s), reference.decode(s));
    }
    for (auto [given, used] : std::initializer_list<std::pair<double, double>>{
             {0.0, 1e-10}, {-3.0, 1e-10}, {-kInf, 1e-10}, {1.0, 0.9999999999}, {7.0, 0.9999999999},
             {kInf, 0.9999999999}, {0.25, 0.25}}) {
        const AmbiguityClusterDecoder d(code.checks, std::nullopt, given, 1.0, 12);
        EXPECT_EQ(d.error_rate(), used) << given;
        std::vector<double> post(72);
        d.bp_posteriors(Bytes(72, 0), post);
        EXPECT_TRUE(std::all_of(post.begin(), post.end(), [](double v) { return std::isfinite(v); })) << given;
    }
}

// ---------------------------------------------------------------------------------------
// Decoder contract

struct Config {
    const char* name;
    double threshold;
    std::size_t max_cluster;
};
// Exhaustive search, the GF(2) path for every cluster, and every qubit ambiguous.
constexpr Config kConfigs[] = {{"default", 0.5, 12}, {"gf2", 2.0, 0}, {"everything ambiguous", kInf, 12}};

std::vector<Bytes> mixed_syndromes(const Code& code, Rng& rng, std::size_t count) {
    std::vector<Bytes> out;
    while (out.size() < count) {
        out.push_back(random_syndrome(code, rng, rng.uniform(0.01, 0.2)));
        if (out.size() % 5 == 0) out.push_back(random_bytes(code, rng));
    }
    return out;
}

TEST(AmbiguityCluster, DecodeIntoAndSerialRowsAllocateNothingOnceWarm) {
    Rng rng(304);
    for (const Code& code : {Code{"bb6x6", bivariate_bicycle(6, 6), 72}, odd_layout(),
                             Code{"plaquette6", test::plaquette_code(6), 36}}) {
        for (const Config& cfg : kConfigs) {
            SCOPED_TRACE(code.name + " " + cfg.name);
            const AmbiguityClusterDecoder d(code.checks, code.n_qubits, 0.05, cfg.threshold, cfg.max_cluster);
            const std::size_t nc = code.checks.size(), nq = code.n_qubits;
            const std::vector<Bytes> syndromes = mixed_syndromes(code, rng, 30);
            Bytes out(nq + 1), syn(nc + 1, 0);
            std::vector<Bytes> corrections;
            for (const Bytes& s : syndromes) corrections.push_back(d.decode(s));  // warm-up
            const std::size_t before = test::thread_allocations();
            for (int pass = 0; pass < 2; ++pass) {
                for (std::size_t i = 0; i < syndromes.size(); ++i) {
                    std::copy(syndromes[i].begin(), syndromes[i].end(), syn.begin());
                    for (std::size_t sl : {nc, nc + 1, nc == 0 ? 0 : nc - 1})
                        for (std::size_t bl : {nq, nq + 1, nq - 1}) d.decode_into({syn.data(), sl}, {out.data(), bl});
                    d.decode_into(syndromes[i], {out.data(), nq});
                    EXPECT_TRUE(std::equal(corrections[i].begin(), corrections[i].end(), out.begin())) << i;
                }
            }
            EXPECT_EQ(test::thread_allocations() - before, 0u);

            const std::size_t rows = syndromes.size(), stride = nc + 1;
            Bytes packed(rows * stride, 1), batch(rows * nq, 0xEE);
            for (std::size_t i = 0; i < rows; ++i)
                std::copy(syndromes[i].begin(), syndromes[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * stride));
            const std::size_t rows_before = test::thread_allocations();
            d.decode_rows(packed.data(), stride, rows, batch.data());
            EXPECT_EQ(test::thread_allocations() - rows_before, 0u) << "decode_rows";
            for (std::size_t i = 0; i < rows; ++i)
                EXPECT_TRUE(std::equal(corrections[i].begin(), corrections[i].end(),
                                       batch.begin() + static_cast<std::ptrdiff_t>(i * nq)))
                    << "row " << i;
        }
    }
}

TEST(AmbiguityCluster, WrongLengthsZeroTheBufferAndTouchNothingElse) {
    constexpr std::size_t kGuard = 16;
    constexpr uint8_t kSentinel = 0xA5;
    Rng rng(305);
    const Code code{"bb6x6", bivariate_bicycle(6, 6), 72};
    const std::size_t nc = code.checks.size(), nq = code.n_qubits;
    const AmbiguityClusterDecoder d(code.checks, code.n_qubits, 0.05, 2.0, 12);
    EXPECT_EQ(d.length_rule(), LengthRule::ZeroFill);
    for (int i = 0; i < 5; ++i) {
        const Bytes s = random_syndrome(code, rng, 0.1);
        const Bytes reference = d.decode(s);
        for (std::size_t sl : {nc - 1, nc, nc + 1, std::size_t{0}}) {
            for (std::size_t bl : {nq - 1, nq, nq + 1, std::size_t{0}}) {
                // Guards that look like defects: a read past the span would change the result.
                Bytes syn_area(kGuard + nc + 1 + kGuard, 1);
                std::copy(s.begin(), s.end(), syn_area.begin() + kGuard);
                const Bytes syn_before = syn_area;
                Bytes buf_area(kGuard + bl + kGuard, kSentinel);
                d.decode_into({syn_area.data() + kGuard, sl}, {buf_area.data() + kGuard, bl});
                EXPECT_EQ(syn_area, syn_before);
                const Bytes got(buf_area.begin() + kGuard, buf_area.end() - kGuard);
                EXPECT_EQ(got, sl == nc && bl == nq ? reference : Bytes(bl, 0)) << sl << " " << bl;
                EXPECT_TRUE(std::all_of(buf_area.begin(), buf_area.begin() + kGuard, [](uint8_t b) { return b == kSentinel; }));
                EXPECT_TRUE(std::all_of(buf_area.end() - kGuard, buf_area.end(), [](uint8_t b) { return b == kSentinel; }));
            }
        }
    }
}

TEST(AmbiguityCluster, RowsGiveTheSameCorrectionsForAnySplit) {
    Rng rng(306);
    const Code code{"bb6x6", bivariate_bicycle(6, 6), 72};
    const std::size_t nc = code.checks.size(), nq = code.n_qubits, rows = 40, stride = nc + 3;
    for (const Config& cfg : kConfigs) {
        SCOPED_TRACE(cfg.name);
        const AmbiguityClusterDecoder d(code.checks, std::nullopt, 0.05, cfg.threshold, cfg.max_cluster);
        const std::vector<Bytes> syndromes = mixed_syndromes(code, rng, rows);
        Bytes expected, packed(syndromes.size() * stride, 1);
        for (std::size_t i = 0; i < syndromes.size(); ++i) {
            const Bytes c = d.decode(syndromes[i]);
            expected.insert(expected.end(), c.begin(), c.end());
            std::copy(syndromes[i].begin(), syndromes[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * stride));
        }
        const std::size_t n = syndromes.size();
        for (const std::size_t min_task : {std::size_t{0}, std::size_t{1}, std::size_t{3}, kSerialRows}) {
            Bytes top(n * nq, 0xEE);
            d.decode_rows(packed.data(), stride, n, top.data(), min_task);
            EXPECT_EQ(top, expected) << "min_task " << min_task;
            Bytes inner(n * nq, 0xEE);
            parallel::parallel_ranges(n, 4, [&](std::size_t begin, std::size_t end) {
                d.decode_rows(packed.data() + begin * stride, stride, end - begin, inner.data() + begin * nq, min_task);
            });
            EXPECT_EQ(inner, expected) << "inside pool tasks, min_task " << min_task;
        }
    }
}

}  // namespace
}  // namespace velnor
