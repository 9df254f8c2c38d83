/*
 * Tests the graph builder. They cover edge order and endpoints for plain, self-loop and expanded
 * codes, and every build message exactly, including which one wins when several apply. They check
 * how weights become growth lengths, and that a failing set_weights keeps the old lengths. CSR
 * invariants are checked on random codes against an edge list derived independently from the
 * checks. The syndrome helpers are checked byte for byte.
 */
#include "core/check_graph.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "testing/test_support.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;
using Edge = std::tuple<uint32_t, uint32_t, uint32_t>;  // (a, b, q)

// Tuples let a whole graph be compared with one EXPECT_EQ.
std::vector<Edge> edges_of(const CheckGraph& g) {
    std::vector<Edge> out;
    for (std::size_t e = 0; e < g.n_edges(); ++e) out.emplace_back(g.edge_a[e], g.edge_b[e], g.edge_q[e]);
    return out;
}

/// The message of the ValueError `f` throws, or "<no error>".
template <class F>
std::string error_of(F&& f) {
    // Only ValueError is caught; any other exception escapes and fails the test.
    try {
        f();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

// The expected text is written out separately from kHyperedgeMessage, so any change to that
// message shows up here.
std::string hyperedge_message(std::size_t q, std::size_t k) {
    return "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \u2264 2.\n"
           "Qubit " + std::to_string(q) + " participates in " + std::to_string(k) +
           " checks (hyperedge).\n"
           "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
           "HyperedgePolicy::BestEffortVerified.\n"
           "(Codes from generate_surface_code_checks() contain weight-4 checks)";
}

TEST(CheckGraph, RepetitionCodeEdgesInQubitOrder) {
    // Four checks; qubits 0 and 4 are the only ones reaching boundary node 4.
    const CheckGraph g = CheckGraph::build(test::repetition_code(5), std::nullopt);
    EXPECT_EQ(g.n_checks, 4u);
    EXPECT_EQ(g.n_qubits, 5u);
    EXPECT_EQ(g.n_nodes, 5u);
    EXPECT_EQ(edges_of(g), (std::vector<Edge>{{0, 4, 0}, {0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 4, 4}}));
    EXPECT_FALSE(g.kept_checks);
    EXPECT_FALSE(g.is_weighted());
}

TEST(CheckGraph, ExtraQubitsGetNoEdges) {
    // Qubits 3 to 5 lie beyond every listed index: they are counted in n_qubits but get no edges.
    const CheckGraph g = CheckGraph::build(test::repetition_code(3), 6);
    EXPECT_EQ(g.n_qubits, 6u);
    EXPECT_EQ(edges_of(g), (std::vector<Edge>{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
}

// Qubits beyond the largest listed index cost nothing to build, up to the largest size.
TEST(CheckGraph, HugeQubitCountBuildsOnlyListedQubits) {
    for (const std::size_t n : {std::size_t{1} << 40, std::numeric_limits<std::size_t>::max()}) {
        const CheckGraph g = CheckGraph::build(test::repetition_code(3), n);
        EXPECT_EQ(g.n_qubits, n);
        EXPECT_EQ(edges_of(g), (std::vector<Edge>{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
    }
}

TEST(CheckGraph, TwiceListedQubitIsSelfLoop) {
    // Qubit 0 is in checks 0 and 1. Qubit 1 is listed twice in check 0, giving self-loop (0,0,1),
    // which appears twice in node 0's list [0,1,1]. Node 1 holds [0] and the boundary nothing, so
    // the offsets are 0,3,4,4.
    const CheckGraph g = CheckGraph::build({{1, 0, 1}, {0}}, std::nullopt);
    EXPECT_EQ(edges_of(g), (std::vector<Edge>{{0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(g.adj_offsets, (std::vector<uint32_t>{0, 3, 4, 4}));
    EXPECT_EQ(g.adj_edges, (std::vector<uint32_t>{0, 1, 1, 0}));
}

TEST(CheckGraph, BestEffortExpandsHyperedgesPairwise) {
    // Qubit 0 in checks 0, 1, 2 (three edges); qubit 1 in four checks (six edges).
    const Checks checks = {{0, 1}, {1, 0, 2}, {1, 0}, {1, 2}};
    // Qubit 2 is in checks 1 and 3 only, so it gives a single ordinary edge after the nine
    // expanded ones.
    const CheckGraph g = CheckGraph::build(checks, std::nullopt, HyperedgePolicy::BestEffortVerified);
    EXPECT_EQ(edges_of(g), (std::vector<Edge>{{0, 1, 0}, {0, 2, 0}, {1, 2, 0},
                                              {0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 2, 1}, {1, 3, 1}, {2, 3, 1},
                                              {1, 3, 2}}));
    ASSERT_TRUE(g.kept_checks);
    EXPECT_EQ(*g.kept_checks, checks);
    // Without any hyperedge the policy changes nothing.
    EXPECT_FALSE(CheckGraph::build(test::repetition_code(4), std::nullopt, HyperedgePolicy::BestEffortVerified)
                     .kept_checks);
}

struct BuildError {
    const char* name;
    Checks checks;
    std::optional<std::size_t> n_qubits;
    std::string message;
};

// Every build message exactly, including which one wins when several conditions hold.
TEST(CheckGraph, BuildMessages) {
    const uint32_t kMax = 0xFFFFFFFFu;
    // In "index before hyperedge", qubits 0 and 1 are each in three checks, yet the out-of-range
    // index 7 is reported. In "hyperedge names lowest qubit", qubit 5 (three checks) and qubit 2
    // (checks 1 to 4) are both hyperedges; the lower one, 2, is named with k = 4.
    const std::vector<BuildError> cases = {
        {"no checks", {}, std::nullopt, "check_to_qubits must be non-empty"},
        {"empty check after invalid index", {{kMax}, {}}, std::nullopt, "All checks must be non-empty"},
        {"u32 max", {{0, 1}, {2, kMax}}, 3, "Invalid qubit index (u32::MAX)"},
        {"largest index named, not the first", {{5, 1}, {2, 9}}, 3, "Qubit index 9 >= n_qubits 3"},
        {"n_qubits 0", {{0, 1}}, 0, "Qubit index 1 >= n_qubits 0"},
        {"index before hyperedge", {{0, 1}, {0, 1}, {0, 7}}, 4, "Qubit index 7 >= n_qubits 4"},
        {"hyperedge names lowest qubit",
         {{5, 3}, {5, 2}, {5, 2}, {2, 4}, {2}},
         std::nullopt,
         hyperedge_message(2, 4)},
        {"plaquettes", test::plaquette_code(3), std::nullopt, hyperedge_message(3, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { CheckGraph::build(c.checks, c.n_qubits); }), c.message);
    }
}

struct WeightCase {
    const char* name;
    std::vector<double> weights;
    std::vector<float> lengths;
};

TEST(CheckGraph, WeightsBecomeGrowthLengths) {
    // Three qubits with an edge each (boundary, inner, boundary) and one edgeless qubit 3,
    // whose weight never becomes w_min.
    const Checks checks = {{0, 1}, {1, 2}};
    // With weights 1, 2, 10, w_min is 1 and the lengths are 2, 4, 20. 10000 gives 20000, clamped
    // to 4096. In {0,-3,5}, w_min is 5 and all three lengths are 2. Qubit 3's weight is ignored
    // because it has no edge.
    const std::vector<WeightCase> cases = {
        {"1, 2, 10", {1, 2, 10, 0.01}, {2, 4, 20}},
        {"capped at 4096", {1, 10000, 1, 0.01}, {2, 4096, 2}},
        {"zero and negative give 2", {0, -3, 5, 0.01}, {2, 2, 2}},
        {"uniform", {0.7, 0.7, 0.7, 0.7}, {2, 2, 2}},
        {"tiny w_min", {1e-300, 1e300, 1e-300, 1}, {2, 4096, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh graph and checks that build_weighted produces the same lengths.
        CheckGraph g = CheckGraph::build(checks, 4);
        g.set_weights(c.weights);
        EXPECT_EQ(g.edge_len, c.lengths);
        EXPECT_EQ(CheckGraph::build_weighted(checks, 4, HyperedgePolicy::Reject, c.weights).edge_len, c.lengths);
    }
}

struct WeightError {
    const char* name;
    std::vector<double> weights;
    std::string message;
};

// Failing set weights: exact message, and the previous lengths (or their absence) stay.
TEST(CheckGraph, WeightMessagesKeepPreviousLengths) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lengths are checked first, so the NaN in the too-long case goes unreported. NaN and infinity
    // are then reported at the lowest index, and positivity is checked last.
    const std::vector<WeightError> cases = {
        {"too short", {1, 1}, "qubit_weights length 2 != n_qubits 3"},
        {"too long, with NaN", {1, 1, 1, nan}, "qubit_weights length 4 != n_qubits 3"},
        {"NaN", {1, nan, inf}, "qubit_weights[1] is NaN \u2014 weights must be finite"},
        {"inf", {-1, 1, inf}, "qubit_weights[2] is inf \u2014 weights must be finite"},
        {"-inf before nothing positive", {-inf, 0, 0}, "qubit_weights[0] is -inf \u2014 weights must be finite"},
        {"all <= 0", {0, -1, -0.5},
         "no edge carries a positive weight \u2014 cannot build a weighted growth metric"},
    };
    const Checks checks = test::repetition_code(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure is tried twice: on an unweighted graph, which must stay unweighted, and
        // after valid weights, which must survive unchanged.
        CheckGraph g = CheckGraph::build(checks, std::nullopt);
        EXPECT_EQ(error_of([&] { g.set_weights(c.weights); }), c.message);
        EXPECT_FALSE(g.is_weighted());
        g.set_weights(std::vector<double>{1, 2, 3});
        const std::vector<float> before = g.edge_len;
        EXPECT_EQ(error_of([&] { g.set_weights(c.weights); }), c.message);
        EXPECT_EQ(g.edge_len, before);
        EXPECT_EQ(error_of([&] { CheckGraph::build_weighted(checks, std::nullopt, HyperedgePolicy::Reject, c.weights); }),
                  c.message);
    }
    // A positive weight only on an edgeless qubit does not count.
    CheckGraph g = CheckGraph::build(checks, 4);
    EXPECT_EQ(error_of([&] { g.set_weights(std::vector<double>{0, 0, 0, 5}); }),
              "no edge carries a positive weight \u2014 cannot build a weighted growth metric");
    // The build error comes before any weight error.
    EXPECT_EQ(error_of([&] { CheckGraph::build_weighted({{}}, std::nullopt, HyperedgePolicy::Reject, std::vector<double>{nan}); }),
              "All checks must be non-empty");
}

// CSR and edge invariants on random codes, against the edge list defined from the checks.
TEST(CheckGraph, CsrInvariantsOnRandomCodes) {
    // A fixed seed makes every trial reproducible.
    Rng rng(21);
    for (int trial = 0; trial < 300; ++trial) {
        const bool hyper = trial % 2 == 1;
        const std::size_t n_checks = rng.between(1, 12), n_qubits = rng.between(1, 20);
        Checks checks(n_checks);
        for (uint32_t q = 0; q < n_qubits; ++q) {
            // Odd trials allow up to four checks per qubit, producing hyperedges; even trials
            // allow at most two.
            const std::size_t k = hyper ? rng.between(0, 4) : rng.between(0, 2);
            for (std::size_t t = 0; t < k; ++t) checks[rng.below(n_checks)].push_back(q);
        }
        for (auto& c : checks)
            if (c.empty()) c.push_back(static_cast<uint32_t>(n_qubits));  // one extra qubit fills every empty check
        for (auto& c : checks) std::shuffle(c.begin(), c.end(), rng.gen);
        // Adds zero to two trailing edgeless qubits on top of the filler.
        const std::size_t nq = n_qubits + 1 + rng.below(3);
        // Under Reject the shared extra qubit may exceed two checks; use the lenient policy then.
        std::size_t uses = 0;
        for (auto& c : checks) uses += std::count(c.begin(), c.end(), static_cast<uint32_t>(n_qubits));
        const auto policy = hyper || uses > 2 ? HyperedgePolicy::BestEffortVerified : HyperedgePolicy::Reject;
        const CheckGraph g = CheckGraph::build(checks, nq, policy);

        // Expected edges: per qubit ascending, its checks in ascending order (with multiplicity).
        std::vector<Edge> expected;
        bool expanded = false;
        // Derives each qubit's checks in ascending order with repetition. One check gives a
        // boundary edge, and two or more give every pair. A qubit listed twice in one check gives
        // a pair (c,c), a self-loop.
        for (uint32_t q = 0; q < nq; ++q) {
            std::vector<uint32_t> L;
            for (uint32_t c = 0; c < n_checks; ++c)
                for (uint32_t x : checks[c])
                    if (x == q) L.push_back(c);
            if (L.size() == 1) expected.emplace_back(L[0], static_cast<uint32_t>(n_checks), q);
            expanded |= L.size() > 2;
            for (std::size_t i = 0; i < L.size() && L.size() >= 2; ++i)
                for (std::size_t j = i + 1; j < L.size(); ++j) expected.emplace_back(L[i], L[j], q);
        }
        ASSERT_EQ(edges_of(g), expected) << "trial " << trial;
        EXPECT_EQ(g.kept_checks.has_value(), expanded);
        EXPECT_EQ(g.n_nodes, n_checks + 1);

        ASSERT_EQ(g.adj_offsets.size(), g.n_nodes + 1);
        EXPECT_EQ(g.adj_offsets.front(), 0u);
        EXPECT_EQ(g.adj_offsets.back(), 2 * g.n_edges());
        ASSERT_EQ(g.adj_edges.size(), 2 * g.n_edges());
        // Each node's list must hold ascending edge ids, with a self-loop listed twice.
        for (uint32_t v = 0; v < g.n_nodes; ++v) {
            ASSERT_LE(g.adj_offsets[v], g.adj_offsets[v + 1]);
            std::vector<uint32_t> want;
            for (uint32_t e = 0; e < g.n_edges(); ++e) {
                if (g.edge_a[e] == v) want.push_back(e);
                if (g.edge_b[e] == v) want.push_back(e);  // a self-loop twice
            }
            const std::vector<uint32_t> got(g.adj_edges.begin() + g.adj_offsets[v],
                                            g.adj_edges.begin() + g.adj_offsets[v + 1]);
            EXPECT_EQ(got, want) << "node " << v;
        }
    }
}

TEST(CheckGraph, SyndromeHelpersCompareExactBytes) {
    // Four qubits give three checks. The 0xEE fill shows the output is zeroed first.
    const CheckGraph g = CheckGraph::build(test::repetition_code(4), std::nullopt);  // checks 0..2
    Bytes s(3, 0xEE);
    // Qubit 1 flips checks 0 and 1; qubit 3 flips check 2 and the boundary, which has no bit.
    g.syndrome_over_edges(Bytes{0, 1, 3, 1}, s);  // byte 3 is not exactly 1: ignored
    EXPECT_EQ(s, (Bytes{1, 1, 1}));
    const Checks checks = test::repetition_code(4);
    EXPECT_TRUE(reproduces_syndrome(checks, Bytes{0, 1, 0, 1}, Bytes{1, 1, 1}));
    // The third byte 3 is not 1, so the comparison is byte-exact rather than by parity.
    EXPECT_FALSE(reproduces_syndrome(checks, Bytes{0, 1, 0, 1}, Bytes{1, 1, 3}));
    // Indices beyond the correction are skipped.
    EXPECT_TRUE(reproduces_syndrome({{0, 9}}, Bytes{1}, Bytes{1}));
}

}  // namespace
}  // namespace velnor
