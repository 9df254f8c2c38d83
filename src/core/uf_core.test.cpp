#include "core/uf_core.hpp"
#include "core/uf_core_test_hooks.hpp"

#include <string>

#include <gtest/gtest.h>

#include "bp/gf2.hpp"
#include "testing/test_support.hpp"
#include "core/decoder.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

Bytes decode(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch) {
    Bytes out(g.n_qubits, 0xEE);  // decode_into must overwrite every byte
    decode_into(g, syndrome, scratch, out);
    return out;
}

Bytes decode(const CheckGraph& g, std::span<const uint8_t> syndrome) {
    UfScratch scratch;
    return decode(g, syndrome, scratch);
}

/// Restores automatic path selection when a test ends, even on failure.
struct ForcedPath {
    explicit ForcedPath(detail::GrowthPath p) { detail::force_growth_path(p); }
    ~ForcedPath() { detail::force_growth_path(detail::GrowthPath::None); }
};

Bytes decode_on_path(const CheckGraph& g, std::span<const uint8_t> syndrome, detail::GrowthPath p) {
    ForcedPath forced(p);
    return decode(g, syndrome);
}

/// Qubits that can never be part of a correction: no edge, or only a self-loop.
std::vector<bool> uncorrectable(const CheckGraph& g) {
    std::vector<bool> never(g.n_qubits, true);
    for (std::size_t e = 0; e < g.n_edges(); ++e)
        if (g.edge_a[e] != g.edge_b[e]) never[g.edge_q[e]] = false;
    return never;
}

struct UfCase {
    const char* name;
    Checks checks;
    std::optional<std::size_t> n_qubits;
    std::optional<std::vector<double>> weights;
    Bytes syndrome;
    Bytes expected;
};

TEST(UnionFind, EdgeCases) {
    const Checks one_defect = {{1, 0}, {0, 2}};  // q0 inner (edge 0), q1 and q2 boundary
    const Checks adjacent = {{0, 1}, {1, 2}};    // q0, q2 boundary, q1 joins the checks
    const Checks triangle = test::ring_code(3);  // no boundary at all
    const Checks two_boundary = {{0, 1}};
    const std::vector<UfCase> cases = {
        {"all zero", test::repetition_code(5), std::nullopt, std::nullopt, {0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"all zero, weighted", test::repetition_code(5), std::nullopt, std::vector<double>{1, 2, 3, 4, 5},
         {0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"only a self-loop at the defect", {{0, 0}, {1, 2}, {2}}, std::nullopt, std::nullopt, {1, 0, 0}, {0, 0, 0}},
        {"only a self-loop, weighted", {{0, 0}, {1, 2}, {2}}, std::nullopt, std::vector<double>{1, 1, 1},
         {1, 0, 0}, {0, 0, 0}},
        {"single defect: boundary qubit", one_defect, std::nullopt, std::nullopt, {1, 0}, {0, 1, 0}},
        {"single defect: boundary qubit, weighted", one_defect, std::nullopt, std::vector<double>{1, 1, 1}, {1, 0},
         {0, 1, 0}},
        {"two adjacent defects: joining qubit", adjacent, std::nullopt, std::nullopt, {1, 1}, {0, 1, 0}},
        {"two adjacent defects, weighted", adjacent, std::nullopt, std::vector<double>{1, 1, 1}, {1, 1}, {0, 1, 0}},
        // The lowest touched node (check 0) keeps the leftover defect.
        {"odd cluster without boundary", triangle, std::nullopt, std::nullopt, {0, 0, 1}, {0, 0, 1}},
        {"odd cluster without boundary, weighted", triangle, std::nullopt, std::vector<double>{1, 1, 1}, {0, 0, 1},
         {1, 1, 0}},
        {"unweighted: lower-numbered boundary qubit", two_boundary, std::nullopt, std::nullopt, {1}, {1, 0}},
        {"weighted: the likelier boundary qubit", two_boundary, std::nullopt, std::vector<double>{100, 1}, {1},
         {0, 1}},
        {"weighted: the likelier one, other way round", two_boundary, std::nullopt, std::vector<double>{1, 100}, {1},
         {1, 0}},
        {"extra qubits stay zero", test::repetition_code(3), 5, std::nullopt, {1, 0}, {1, 0, 0, 0, 0}},
        {"only bit 0 of syndrome bytes", adjacent, std::nullopt, std::nullopt, {3, 2}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckGraph g = CheckGraph::build(c.checks, c.n_qubits);
        if (c.weights) g.set_weights(*c.weights);
        EXPECT_EQ(decode(g, c.syndrome), c.expected);
    }
}

// The leftover parity of an unpairable cluster stays at its lowest-numbered touched node,
// in both growth modes, and nothing else of the syndrome is lost.
TEST(UnionFind, UnpairableClusterLeavesOneDefect) {
    Checks checks = test::ring_code(6);        // checks 0..5, no boundary
    checks.push_back({6});                     // check 6: boundary qubit 6, its own component
    for (const bool weighted : {false, true}) {
        CheckGraph g = CheckGraph::build(checks, std::nullopt);
        if (weighted) g.set_weights(std::vector<double>{1, 2, 3, 1, 2, 3, 1});
        const Bytes s = {0, 0, 1, 1, 1, 0, 1};  // three defects on the ring, one at check 6
        const Bytes x = decode(g, s);
        Bytes residual = test::parity(checks, x);
        for (std::size_t i = 0; i < s.size(); ++i) residual[i] ^= s[i];
        EXPECT_EQ(residual, (Bytes{1, 0, 0, 0, 0, 0, 0})) << "weighted=" << weighted;
    }
}

/// A random graphlike code on which unweighted growth always completes.
struct Code {
    std::string name;
    Checks checks;
    CheckGraph graph;
};

std::vector<Code> random_codes(Rng& rng, int count) {
    std::vector<Code> out;
    while (static_cast<int>(out.size()) < count) {
        Checks checks;
        std::optional<std::size_t> nq;
        std::string name;
        switch (out.size() % 4) {
            case 0:
                name = "repetition";
                checks = test::repetition_code(rng.between(2, 24));
                break;
            case 1:
                name = "ring";
                checks = test::ring_code(rng.between(3, 16));
                if (rng.chance(0.5)) {  // one boundary edge somewhere
                    name += "+boundary";
                    checks[rng.below(checks.size())].push_back(static_cast<uint32_t>(checks.size()));
                }
                break;
            default: {
                name = "random";
                const std::size_t n = rng.between(2, 30);
                checks = test::random_graphlike(rng, n, rng.between(n, 3 * n), rng.uniform(0.1, 0.6));
                uint32_t m = 0;
                for (auto& c : checks)
                    for (uint32_t q : c) m = std::max(m, q);
                nq = m + 1 + rng.below(3);  // a few edgeless qubits
            }
        }
        CheckGraph g = CheckGraph::build(checks, nq);
        if (!test::unweighted_growth_completes(g)) continue;
        out.push_back({name + " #" + std::to_string(out.size()), std::move(checks), std::move(g)});
    }
    return out;
}

std::vector<double> random_weights(Rng& rng, std::size_t n) {
    std::vector<double> w(n);
    for (auto& x : w) x = rng.chance(0.1) ? rng.uniform(-2, 0) : rng.uniform(0.05, 12);
    w[0] = 1.0;  // at least one positive weight (qubit 0 always has an edge here)
    return w;
}

// Every correction reproduces its syndrome whenever each odd component holds the boundary,
// in unweighted and weighted growth; qubits without a non-loop edge are never flipped.
TEST(UnionFind, CorrectionsAreFaithful) {
    Rng rng(31);
    int checked = 0;
    for (auto& code : random_codes(rng, 120)) {
        SCOPED_TRACE(code.name);
        CheckGraph weighted = code.graph;
        weighted.set_weights(random_weights(rng, code.graph.n_qubits));
        const auto never = uncorrectable(code.graph);
        UfScratch scratch;
        for (int shot = 0; shot < 40; ++shot) {
            // Errors give pairable syndromes; raw random bits sometimes do.
            const Bytes s = shot % 2 == 0
                                ? test::parity(code.checks, rng.bits(code.graph.n_qubits, rng.uniform(0.02, 0.5)))
                                : rng.bits(code.graph.n_checks, rng.uniform(0.05, 0.6));
            if (!test::pairable(code.graph, s)) continue;
            for (const CheckGraph* g : {&code.graph, &weighted}) {
                const Bytes x = decode(*g, s, scratch);
                ASSERT_EQ(test::parity(code.checks, x), s) << "weighted=" << g->is_weighted() << " shot " << shot;
                for (std::size_t q = 0; q < x.size(); ++q) {
                    if (never[q]) {
                        ASSERT_EQ(x[q], 0) << "qubit " << q;
                    }
                }
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 4000);
}

// Check 0 has 70 entries (past a 64-bit mask); only its last qubit reaches the boundary.
Checks hub_checks() {
    Checks hub(70);
    for (uint32_t i = 0; i < 70; ++i) {
        hub[0].push_back(i);
        if (i < 69) hub[i + 1] = {i};
    }
    return hub;
}

// Sparse and dense candidate search give identical corrections on every syndrome, including
// unpairable ones, with defect counts on both sides of N/4.
TEST(UnionFind, SparseAndDensePathsAgree) {
    Rng rng(32);
    Checks long_path = test::repetition_code(40);  // growth limited by the round count
    long_path.front() = {0, 0, 1};  // qubit 0 becomes a self-loop: the boundary is at the far end only
    // A hub check of 70 qubits whose entries overflow a 64-bit entry set: 69 lead to spoke
    // checks of one qubit each, and only the last reaches the boundary.
    const Checks hub = hub_checks();
    std::vector<Code> codes = random_codes(rng, 60);
    codes.push_back({"unbounded path", long_path, CheckGraph::build(long_path, std::nullopt)});
    codes.push_back({"hub of 70 entries", hub, CheckGraph::build(hub, std::nullopt)});
    for (const auto& code : codes) {
        SCOPED_TRACE(code.name);
        const std::size_t N = code.graph.n_nodes, C = code.graph.n_checks;
        for (const std::size_t k : {std::size_t{1}, N / 8, N / 4 - 1, N / 4, N / 4 + 1, N / 2, C}) {
            if (k == 0 || k > C) continue;
            for (int rep = 0; rep < 4; ++rep) {
                Bytes s(C, 0);
                const auto perm = rng.permutation(C);
                for (std::size_t i = 0; i < k; ++i) s[perm[i]] = 1;
                const Bytes sparse = decode_on_path(code.graph, s, detail::GrowthPath::Sparse);
                const Bytes dense = decode_on_path(code.graph, s, detail::GrowthPath::Dense);
                ASSERT_EQ(sparse, dense) << k << " defects";
                ASSERT_EQ(decode(code.graph, s), sparse);
            }
        }
    }
}

// Syndromes of one or two defects: where the two are neighbours (or the lone one touches
// the boundary) the decoder corrects without growing clusters, and must give what growth
// gives (the forced path always grows). Parallel edges, self-loops, entries past 63 and
// expanded hyperedges are all among the graphs.
TEST(UnionFind, OneErrorSyndromesMatchGrowth) {
    Rng rng(35);
    const Checks hub = hub_checks();
    // Checks 0 and 1 share qubits 1 and 3; check 0 has two boundary qubits and a self-loop.
    const Checks parallel = {{0, 1, 2, 3, 5, 5}, {1, 3, 4}, {4, 6}};
    std::vector<CheckGraph> graphs;
    for (auto& code : random_codes(rng, 40)) graphs.push_back(std::move(code.graph));
    graphs.push_back(CheckGraph::build(hub, std::nullopt));
    graphs.push_back(CheckGraph::build(parallel, std::nullopt));
    graphs.push_back(CheckGraph::build(test::plaquette_code(4), std::nullopt, HyperedgePolicy::BestEffortVerified));
    int shortcut = 0;
    for (std::size_t gi = 0; gi < graphs.size(); ++gi) {
        const CheckGraph& g = graphs[gi];
        SCOPED_TRACE("graph " + std::to_string(gi));
        const auto C = static_cast<uint32_t>(g.n_checks);
        auto neighbours = [&](uint32_t a, uint32_t b) {
            for (std::size_t e = 0; e < g.n_edges(); ++e)
                if (g.edge_a[e] == std::min(a, b) && g.edge_b[e] == std::max(a, b)) return true;
            return false;
        };
        // b == a: the lone defect a.
        for (uint32_t a = 0; a < C; ++a) {
            for (uint32_t b = a; b < C; ++b) {
                Bytes s(C, 0);
                s[a] = s[b] = 1;
                shortcut += neighbours(a, b == a ? C : b);
                const Bytes grown = decode_on_path(g, s, detail::GrowthPath::Sparse);
                ASSERT_EQ(decode(g, s), grown) << "defects " << a << ", " << b;
            }
        }
    }
    EXPECT_GT(shortcut, 300);
}

// Syndromes of a few random qubit errors, where often every defect has exactly one defect
// as neighbour, or none but the boundary (the decoder then corrects without growing
// clusters): the result must be what growth gives. Parallel edges, self-loops and entries
// past 63 are among the graphs.
TEST(UnionFind, IsolatedErrorsMatchGrowth) {
    Rng rng(36);
    const Checks hub = hub_checks();
    const Checks parallel = {{0, 1, 2, 3, 5, 5}, {1, 3, 4}, {4, 6}, {6, 7, 8}, {8, 9}};
    std::vector<CheckGraph> graphs;
    for (auto& code : random_codes(rng, 40)) graphs.push_back(std::move(code.graph));
    graphs.push_back(CheckGraph::build(hub, std::nullopt));
    graphs.push_back(CheckGraph::build(parallel, std::nullopt));
    graphs.push_back(CheckGraph::build(test::rotated_surface_faces(9, true), std::size_t{81}));
    int paired = 0, tried = 0;
    for (std::size_t gi = 0; gi < graphs.size(); ++gi) {
        const CheckGraph& g = graphs[gi];
        SCOPED_TRACE("graph " + std::to_string(gi));
        const auto C = static_cast<uint32_t>(g.n_checks);
        for (int rep = 0; rep < 300; ++rep) {
            Bytes error(g.n_qubits, 0), s(C, 0);
            const std::size_t n_errors = rng.between(1, 6);
            for (std::size_t i = 0; i < n_errors; ++i) error[rng.below(g.n_qubits)] ^= 1;
            g.syndrome_over_edges(error, s);
            // Whether every defect has exactly one defect neighbour, or none and a boundary
            // edge, and no self-loop.
            bool all_paired = true;
            std::size_t n_defects = 0;
            for (uint32_t v = 0; v < C; ++v) {
                if (!s[v]) continue;
                ++n_defects;
                uint32_t partner = kNone32;
                bool at_boundary = false;
                for (std::size_t e = 0; e < g.n_edges(); ++e) {
                    if (g.edge_a[e] != v && g.edge_b[e] != v) continue;
                    const uint32_t w = g.edge_a[e] == v ? g.edge_b[e] : g.edge_a[e];
                    at_boundary |= w == C;
                    if (w == C || !s[w]) continue;
                    if (w == v || (partner != kNone32 && partner != w)) all_paired = false;
                    partner = w;
                }
                if (partner == kNone32 && !at_boundary) all_paired = false;
            }
            if (n_defects < 3) continue;
            ++tried;
            paired += all_paired;
            const Bytes grown = decode_on_path(g, s, detail::GrowthPath::Sparse);
            ASSERT_EQ(decode(g, s), grown) << "repetition " << rep;
        }
    }
    EXPECT_GT(paired, 500);
    EXPECT_GT(tried - paired, 500);
}

std::vector<CheckGraph> mixed_graphs(Rng& rng) {
    std::vector<CheckGraph> graphs;
    for (auto& code : random_codes(rng, 12)) graphs.push_back(std::move(code.graph));
    graphs.push_back(CheckGraph::build(test::repetition_code(200), std::nullopt));
    for (std::size_t i = 0; i < 6; ++i) {
        CheckGraph w = graphs[i];
        w.set_weights(random_weights(rng, w.n_qubits));
        graphs.push_back(std::move(w));
    }
    graphs.push_back(CheckGraph::build(test::plaquette_code(4), std::nullopt, HyperedgePolicy::BestEffortVerified));
    return graphs;
}

struct Shot {
    const CheckGraph* graph;
    Bytes syndrome;
    Bytes fresh;  // decoded with a new scratch
};

Shot make_shot(Rng& rng, const CheckGraph& g, double p) {
    Shot s{&g, rng.bits(g.n_checks, p), Bytes(g.n_qubits, 0xEE)};
    UfScratch scratch;
    decode_auto(g, s.syndrome, scratch, s.fresh);
    return s;
}

std::vector<Shot> mixed_shots(Rng& rng, const std::vector<CheckGraph>& graphs, int count) {
    std::vector<Shot> shots;
    for (int i = 0; i < count; ++i) shots.push_back(make_shot(rng, graphs[rng.below(graphs.size())], rng.uniform(0.02, 0.7)));
    return shots;
}

void expect_same_as_fresh(const std::vector<Shot>& shots, UfScratch& shared) {
    for (std::size_t i = 0; i < shots.size(); ++i) {
        Bytes reused(shots[i].graph->n_qubits, 0xEE);
        decode_auto(*shots[i].graph, shots[i].syndrome, shared, reused);
        ASSERT_EQ(reused, shots[i].fresh) << "shot " << i << ", graph of " << shots[i].graph->n_checks << " checks";
    }
}

// One scratch serving graphs of different sizes (and modes) in turn decodes exactly as fresh
// scratches do.
TEST(UnionFind, ScratchReuseMatchesFreshScratch) {
    Rng rng(33);
    const auto graphs = mixed_graphs(rng);
    UfScratch shared;
    expect_same_as_fresh(mixed_shots(rng, graphs, 400), shared);
}

// Stamp counters about to wrap. The sequence is replayed right after the wrap, so every decode
// takes the very stamps it took in the first pass; the large graphs are decoded once each, so
// their high-numbered nodes and edges still hold exactly those stamps, and any stamp array
// left uncleared at the wrap is caught.
TEST(UnionFind, StampWrapKeepsResults) {
    Rng rng(35);
    const auto graphs = mixed_graphs(rng);
    std::vector<CheckGraph> large;
    large.push_back(CheckGraph::build(test::repetition_code(400), std::nullopt));
    large.push_back(CheckGraph::build(test::random_graphlike(rng, 300, 700, 0.3), std::nullopt));
    large.back().set_weights(random_weights(rng, large.back().n_qubits));
    large.push_back(CheckGraph::build(test::random_graphlike(rng, 200, 500, 0.3), std::nullopt));
    auto shots = mixed_shots(rng, graphs, 40);
    for (const auto& g : large)
        shots.insert(shots.begin() + static_cast<std::ptrdiff_t>(rng.below(shots.size() + 1)), make_shot(rng, g, 0.1));
    UfScratch shared;
    expect_same_as_fresh(shots, shared);
    shared.stamp_counter = 0xFFFFFFFFu - 1;
    shared.generation = 0xFFFFFFFFu - 1;
    expect_same_as_fresh(shots, shared);
}

// With expanded hyperedges the verified decode reproduces every consistent syndrome and
// answers every inconsistent one with all zeros (consistency by enumeration of all errors).
TEST(UnionFind, VerifiedDecodeOnHyperedges) {
    Rng rng(34);
    std::vector<Checks> codes = {test::plaquette_code(3), test::plaquette_code(4)};
    for (int i = 0; i < 6; ++i) {  // random hypergraph codes
        const std::size_t n = rng.between(4, 12), m = rng.between(3, 9);
        Checks c(m);
        c[0].push_back(0), c[1].push_back(0), c[2].push_back(0);  // at least one hyperedge
        for (uint32_t q = 1; q < n; ++q)
            for (std::size_t t = 0, k = rng.between(1, 4); t < k; ++t) c[rng.below(m)].push_back(q);
        for (auto& check : c)
            if (check.empty()) check.push_back(static_cast<uint32_t>(rng.below(n)));
        codes.push_back(std::move(c));
    }
    int consistent = 0, inconsistent = 0;
    for (const auto& checks : codes) {
        const CheckGraph g = CheckGraph::build(checks, std::nullopt, HyperedgePolicy::BestEffortVerified);
        ASSERT_TRUE(g.kept_checks);
        const std::size_t n = g.n_qubits, m = g.n_checks;
        ASSERT_LE(n, 16u);
        std::vector<bool> reachable(std::size_t{1} << m, false);
        for (uint64_t e = 0; e < (uint64_t{1} << n); ++e) {
            const Bytes s = test::parity(checks, test::mask_bits(e, n));
            uint64_t key = 0;
            for (std::size_t i = 0; i < m; ++i) key |= uint64_t{s[i]} << i;
            reachable[key] = true;
        }
        const UnionFindEngine engine(g);
        UfScratch scratch;
        for (int shot = 0; shot < 150; ++shot) {
            Bytes s = shot % 3 == 0 ? test::parity(checks, rng.bits(n, 0.3)) : rng.bits(m, 0.5);
            uint64_t key = 0;
            for (std::size_t i = 0; i < m; ++i) key |= uint64_t{s[i]} << i;
            if (shot % 5 == 4)
                for (auto& b : s) b |= 2;  // not 0/1 bytes: never verify, repaired from bit 0
            Bytes x(n, 0xEE);
            decode_verified(g, s, scratch, x);
            EXPECT_EQ(engine.decode(s), x);
            Bytes bit0 = s;
            for (auto& b : bit0) b &= 1u;
            if (reachable[key]) {
                ++consistent;
                EXPECT_EQ(test::parity(checks, x), bit0) << "shot " << shot;
                const Bytes plain = decode(g, s);
                if (test::parity(checks, plain) == s) {
                    EXPECT_EQ(x, plain) << "a faithful result stands";
                }
            } else {
                ++inconsistent;
                EXPECT_EQ(x, Bytes(n, 0)) << "shot " << shot;
            }
        }
    }
    EXPECT_GT(consistent, 300);
    EXPECT_GT(inconsistent, 100);
}

TEST(UnionFind, EngineZeroFillsOnLengthMismatch) {
    const UnionFindEngine engine(CheckGraph::build(test::repetition_code(4), std::nullopt));
    EXPECT_EQ(engine.decode(Bytes{1, 0}), Bytes(4, 0));
    EXPECT_EQ(engine.decode(Bytes{1, 0, 0}), (Bytes{1, 0, 0, 0}));
    Bytes out(4, 7);
    engine.decode_into(Bytes{1, 0, 0}, out);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));
    Bytes wrong(5, 7);
    engine.decode_into(Bytes{1, 0, 0}, wrong);
    EXPECT_EQ(wrong, Bytes(5, 0));
    std::fill(out.begin(), out.end(), 7);
    engine.decode_into(Bytes{1, 0}, out);
    EXPECT_EQ(out, Bytes(4, 0));
}

}  // namespace
}  // namespace velnor
