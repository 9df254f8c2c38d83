/*
 * Checks the exact matcher and the large-set adapter against answers computed independently.
 * for_each_matching enumerates every matching of a small graph and acts as the oracle.
 * complemented rebuilds the weights the matcher maximises, so the brute-force tests compare totals
 * under those weights rather than particular pairings. The reuse test runs the same inputs on
 * fresh threads, in changing size order and on concurrent workers, and expects identical partner
 * vectors. The adapter tests check solve_mwpm for disjointness, defect coverage and weight, first
 * by enumeration on tiny graphs and then against exact_match on larger point clouds.
 */
#include "matching/mwpm.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "matching/fusion_mwpm.hpp"

namespace velnor {
namespace {

using test::Rng;
using Edges = std::vector<MatchEdge>;
using Partner = std::vector<int64_t>;

// ---------------------------------------------------------------------------------------
// Oracles.

/// Calls `visit` with the chosen edge indices of every matching of the graph (parallel edges
/// are distinct choices). Exponential: small graphs only.
void for_each_matching(std::size_t n, const Edges& edges, const std::function<void(const std::vector<std::size_t>&)>& visit) {
    // Each edge is listed only under its smaller endpoint, and self-loops are dropped, so a pair
    // is offered exactly once: when the search reaches that endpoint.
    std::vector<std::vector<std::size_t>> incident(n);
    for (std::size_t i = 0; i < edges.size(); ++i)
        if (edges[i].a != edges[i].b) incident[std::min(edges[i].a, edges[i].b)].push_back(i);
    std::vector<uint8_t> used(n, 0);
    std::vector<std::size_t> chosen;
    // rec always works on the lowest vertex not yet used. Any edge to a smaller vertex was already
    // decided when that vertex was handled, so each matching is produced exactly once. For the
    // path 0-1-2 the visits are {}, {1-2}, {0-1}.
    std::function<void(std::size_t)> rec = [&](std::size_t v) {
        while (v < n && used[v]) ++v;
        if (v == n) {
            visit(chosen);
            return;
        }
        used[v] = 1;
        rec(v + 1);  // v stays unmatched
        for (std::size_t i : incident[v]) {
            const std::size_t u = std::max(edges[i].a, edges[i].b);
            if (used[u]) continue;
            used[u] = 1;
            chosen.push_back(i);
            rec(v + 1);
            chosen.pop_back();
            used[u] = 0;
        }
        // Clearing the mark restores used for the caller's next alternative.
        used[v] = 0;
    };
    rec(0);
}

/// The complemented weight of every pair the matcher may use, from the documented rule
/// (0: not an edge). Inputs are small enough that no clamping is involved.
std::vector<std::vector<int64_t>> complemented(std::size_t n, const Edges& edges) {
    // Zero marks pairs the matcher cannot use; every usable pair gets a weight of at least one.
    std::vector<std::vector<int64_t>> t(n, std::vector<int64_t>(n, 0));
    if (n < 2 || edges.empty()) return t;
    int64_t m = std::numeric_limits<int64_t>::min();
    for (const MatchEdge& e : edges) m = std::max(m, e.w);
    const int64_t c = m + 1;
    // The dense branch applies once the edges reach four fifths of all n(n-1)/2 pairs. Missing
    // pairs then count as weight max+1, and every pair is complemented against the largest entry.
    // Example: K4 minus 2-3 with weights 1,9,9,9,9 gives c = 10, so pair 0-1 becomes 10, pair 2-3
    // becomes 1 and the rest become 2. {0-1, 2-3} then totals 11 and wins.
    if (5 * edges.size() >= 2 * n * (n - 1)) {
        std::vector<std::vector<int64_t>> table(n, std::vector<int64_t>(n, c));
        for (const MatchEdge& e : edges) table[e.a][e.b] = table[e.b][e.a] = e.w;
        int64_t d = std::numeric_limits<int64_t>::min();
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) d = std::max(d, table[a][b]);
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a + 1; b < n; ++b) t[a][b] = t[b][a] = d - table[a][b] + 1;
    } else {
        // In the sparse branch only real edges get a weight, c - w, which is at least 1 because w
        // never exceeds the maximum. The path 1 1 1 on four vertices gives every edge weight 1, so
        // two pairs (total 2) beat one.
        for (const MatchEdge& e : edges)
            if (e.a != e.b) t[e.a][e.b] = t[e.b][e.a] = c - e.w;
    }
    return t;
}

/// Checks that `p` is a symmetric partner vector over edges with positive weight in `t` and
/// returns its total weight under `t`.
int64_t matching_total(const Partner& p, const std::vector<std::vector<int64_t>>& t) {
    int64_t total = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == -1) continue;
        EXPECT_GE(p[i], 0);
        EXPECT_LT(p[i], static_cast<int64_t>(p.size()));
        // An out-of-range partner yields -1, which no nonnegative oracle total can equal, so the
        // caller's comparison fails as well.
        if (p[i] < 0 || p[i] >= static_cast<int64_t>(p.size())) return -1;
        const auto j = static_cast<std::size_t>(p[i]);
        EXPECT_EQ(p[j], static_cast<int64_t>(i)) << "asymmetric at " << i;
        EXPECT_GT(t[i][j], 0) << "pair " << i << "-" << j << " is not an edge";
        // Each pair is seen from both ends; counting it only from the smaller end adds it once.
        if (i < j) total += t[i][j];
    }
    return total;
}

/// Random simple graph: each pair present with probability `density`, weights in [lo, hi].
Edges random_graph(Rng& rng, std::size_t n, double density, int64_t lo, int64_t hi) {
    Edges edges;
    for (uint64_t a = 0; a < n; ++a)
        for (uint64_t b = a + 1; b < n; ++b)
            if (rng.chance(density)) {
                const int64_t w = lo + static_cast<int64_t>(rng.below(static_cast<std::size_t>(hi - lo + 1)));
                // Both orientations occur, so the matcher must also handle edges with a > b.
                if (rng.chance(0.5))
                    edges.push_back({a, b, w});
                else
                    edges.push_back({b, a, w});
            }
    // Shuffling keeps the edge order from following the vertex order.
    std::shuffle(edges.begin(), edges.end(), rng.gen);
    return edges;
}

// ---------------------------------------------------------------------------------------
// Exact matcher.

struct EdgeCase {
    std::string name;
    std::size_t n;
    Edges edges;
    std::vector<Partner> accepted;  ///< every optimal answer
};

TEST(MwpmEdgeCases, Table) {
    const std::vector<EdgeCase> cases = {
        {"empty", 0, {}, {{}}},
        {"one vertex", 1, {}, {{-1}}},
        {"no edges", 3, {}, {{-1, -1, -1}}},
        {"single edge", 2, {{0, 1, 7}}, {{1, 0}}},
        {"single negative edge", 2, {{1, 0, -7}}, {{1, 0}}},
        // Only one pair fits; it must come from a light edge.
        {"triangle 1 1 5", 3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 5}}, {{1, 0, -1}, {-1, 2, 1}}},
        {"negative triangle", 3, {{0, 1, -3}, {1, 2, -3}, {0, 2, -10}}, {{2, -1, 0}}},
        // Two pairs beat one.
        {"path 1 1 1", 4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, {{1, 0, 3, 2}}},
        {"negative path", 4, {{0, 1, -4}, {1, 2, -4}, {2, 3, -4}}, {{1, 0, 3, 2}}},
        // Nearly complete (5 of 6 pairs): the missing pair 2-3 costs one more than the
        // heaviest edge, so it is used only when that is still cheaper.
        {"K4 minus one, gap used", 4, {{0, 1, 1}, {0, 2, 9}, {0, 3, 9}, {1, 2, 9}, {1, 3, 9}}, {{1, 0, 3, 2}}},
        {"K4 minus one, gap avoided", 4, {{0, 1, 5}, {0, 2, 1}, {0, 3, 1}, {1, 2, 1}, {1, 3, 1}},
         {{2, 3, 0, 1}, {3, 2, 1, 0}}},
        {"square prefers light pairs", 4, {{0, 1, 2}, {1, 2, 8}, {2, 3, 2}, {3, 0, 8}}, {{1, 0, 3, 2}}},
    };
    // Ties allow several optimal partner vectors, and any member of accepted passes.
    for (const EdgeCase& c : cases) {
        const Partner p = exact_match(c.n, c.edges);
        EXPECT_TRUE(std::find(c.accepted.begin(), c.accepted.end(), p) != c.accepted.end()) << c.name;
    }
}

TEST(MwpmBruteForce, MaximisesComplementedWeight) {
    Rng rng(20240611);
    struct Mix {
        double density;
        int64_t lo, hi;
    };
    // Sparse and (nearly) complete graphs, wide and tied weights, negative ones included.
    const std::vector<Mix> mixes = {{0.25, 0, 20},   {0.5, -10, 10}, {0.6, 1, 3},     {0.85, -50, 50},
                                    {1.0, 0, 100},  {1.0, 2, 2},    {0.9, -1000, -990}, {0.4, -3, 3}};
    int dense_seen = 0, sparse_seen = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const Mix& mix = mixes[trial % mixes.size()];
        const std::size_t n = rng.between(2, 10);
        const Edges edges = random_graph(rng, n, mix.density, mix.lo, mix.hi);
        const auto t = complemented(n, edges);
        // Classifies the trial by the same threshold that complemented uses; graphs without edges
        // count toward neither branch.
        if (!edges.empty()) (5 * edges.size() >= 2 * n * (n - 1) ? dense_seen : sparse_seen)++;

        Edges tedges;
        for (uint64_t a = 0; a < n; ++a)
            for (uint64_t b = a + 1; b < n; ++b)
                if (t[a][b] > 0) tedges.push_back({a, b, t[a][b]});
        // The empty matching totals zero, so zero is a valid starting bound for the maximum.
        int64_t best = 0;
        for_each_matching(n, tedges, [&](const std::vector<std::size_t>& m) {
            int64_t s = 0;
            for (std::size_t i : m) s += tedges[i].w;
            best = std::max(best, s);
        });

        const Partner p = exact_match(n, edges);
        ASSERT_EQ(p.size(), n);
        // Only totals are compared, because tied weights allow several optimal matchings.
        EXPECT_EQ(matching_total(p, t), best) << "trial " << trial << " n=" << n << " E=" << edges.size();
        // Stops after the first failing trial, so one fault does not flood the log.
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(dense_seen, 100);
    EXPECT_GT(sparse_seen, 100);
}

TEST(MwpmBruteForce, CompleteGraphGivesMinimumWeightPerfectMatching) {
    // Independent of how weights are complemented: on a complete graph with an even vertex
    // count the answer is a minimum-weight perfect matching.
    Rng rng(77);
    for (int trial = 0; trial < 200; ++trial) {
        // A complete graph with an even vertex count has a perfect matching, which the matcher
        // prefers over any smaller one.
        const std::size_t n = 2 * rng.between(1, 5);
        const Edges edges = random_graph(rng, n, 1.0, -20, 20);
        int64_t best = std::numeric_limits<int64_t>::max();
        for_each_matching(n, edges, [&](const std::vector<std::size_t>& m) {
            // Matchings that are not perfect are skipped, so best is the minimum over perfect
            // matchings only.
            if (2 * m.size() != n) return;
            int64_t s = 0;
            for (std::size_t i : m) s += edges[i].w;
            best = std::min(best, s);
        });
        std::vector<std::vector<int64_t>> w(n, std::vector<int64_t>(n, 0));
        for (const MatchEdge& e : edges) w[e.a][e.b] = w[e.b][e.a] = e.w;
        const Partner p = exact_match(n, edges);
        int64_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NE(p[i], -1) << "trial " << trial;
            if (static_cast<int64_t>(i) < p[i]) total += w[i][p[i]];
        }
        EXPECT_EQ(total, best) << "trial " << trial;
    }
}

TEST(MwpmReuse, ResultsIndependentOfEarlierCallsAndThreads) {
    // Buffers are per thread and reused: a call must not see anything of an earlier, larger
    // or smaller, call. A fresh thread gives the reference answers.
    Rng rng(5);
    std::vector<std::pair<std::size_t, Edges>> inputs;
    for (int i = 0; i < 40; ++i) {
        const std::size_t n = rng.between(2, 60);
        inputs.emplace_back(n, random_graph(rng, n, rng.uniform(0.05, 1.0), -30, 30));
    }
    std::vector<Partner> fresh(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
        std::thread([&, i] { fresh[i] = exact_match(inputs[i].first, inputs[i].second); }).join();

    Partner reused;
    for (int round = 0; round < 2; ++round)
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            // Round 0 goes forward and round 1 goes backward, so each input follows both larger
            // and smaller earlier calls.
            const std::size_t i = round == 0 ? k : inputs.size() - 1 - k;
            exact_match_into(inputs[i].first, inputs[i].second, reused);
            EXPECT_EQ(reused, fresh[i]) << "input " << i << " round " << round;
        }

    std::vector<std::thread> workers;
    // There is one counter per worker, so no two workers write the same element.
    std::vector<int> mismatches(4, 0);
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            // Worker w takes every second input starting at w, so workers 0 and 2, and likewise 1
            // and 3, solve overlapping inputs at the same time.
            for (std::size_t i = w; i < inputs.size(); i += 2)
                mismatches[w] += exact_match(inputs[i].first, inputs[i].second) != fresh[i];
        });
    for (auto& t : workers) t.join();
    for (int w = 0; w < 4; ++w) EXPECT_EQ(mismatches[w], 0) << "worker " << w;
}

// ---------------------------------------------------------------------------------------
// Large-set adapter.

/// Checks that `chosen` holds valid, vertex-disjoint edge indices; returns coverage of the
/// defects and the input weight sum.
std::pair<std::size_t, int64_t> check_disjoint(std::size_t n, const Edges& edges, const std::vector<std::size_t>& chosen,
                                               const std::vector<uint8_t>& is_defect) {
    std::vector<uint8_t> used(n, 0);
    std::size_t covered = 0;
    int64_t weight = 0;
    for (std::size_t i : chosen) {
        EXPECT_LT(i, edges.size());
        if (i >= edges.size()) continue;
        const MatchEdge& e = edges[i];
        EXPECT_NE(e.a, e.b);
        EXPECT_FALSE(used[e.a]) << "vertex " << e.a << " matched twice";
        EXPECT_FALSE(used[e.b]) << "vertex " << e.b << " matched twice";
        used[e.a] = used[e.b] = 1;
        // Counts defect endpoints, so a pair of two defects adds two.
        covered += is_defect[e.a] + is_defect[e.b];
        weight += e.w;
    }
    return {covered, weight};
}

TEST(FusionBruteForce, CoversMostDefectsThenLightest) {
    Rng rng(99);
    for (int trial = 0; trial < 600; ++trial) {
        const std::size_t n = rng.between(2, 9);
        // Parallel edges and edges between two optional vertices included on purpose.
        Edges edges = random_graph(rng, n, rng.uniform(0.2, 1.0), 0, 10);
        for (std::size_t k = rng.below(4); k > 0 && !edges.empty(); --k) {
            MatchEdge e = edges[rng.below(edges.size())];
            // Copying an existing pair with a new even weight creates a parallel edge; the
            // doubling below keeps it even.
            e.w = 2 * static_cast<int64_t>(rng.below(6));
            edges.push_back(e);
        }
        // After this step every weight is even.
        for (auto& e : edges) e.w *= 2;
        std::vector<uint64_t> defects, virtuals;
        std::vector<uint8_t> is_defect(n, 0);
        for (uint64_t v = 0; v < n; ++v) {
            // Vertices not chosen as defects are passed as the optional vertices.
            if (rng.chance(0.75)) {
                defects.push_back(v);
                is_defect[v] = 1;
            } else {
                virtuals.push_back(v);
            }
        }

        std::size_t best_cover = 0;
        int64_t best_weight = 0;
        for_each_matching(n, edges, [&](const std::vector<std::size_t>& m) {
            std::size_t c = 0;
            int64_t w = 0;
            for (std::size_t i : m) {
                c += is_defect[edges[i].a] + is_defect[edges[i].b];
                w += edges[i].w;
            }
            // Ranks matchings first by defect endpoints covered and then by lower input weight.
            // The empty matching is visited first and agrees with the zero seeds.
            if (c > best_cover || (c == best_cover && w < best_weight)) best_cover = c, best_weight = w;
        });

        // The result is a list of indices into edges, not a partner vector.
        const auto chosen = solve_mwpm(n, edges, virtuals, defects);
        const auto [cover, weight] = check_disjoint(n, edges, chosen, is_defect);
        EXPECT_EQ(cover, best_cover) << "trial " << trial;
        EXPECT_EQ(weight, best_weight) << "trial " << trial;
        for (std::size_t i : chosen) {
            const MatchEdge& e = edges[i];
            EXPECT_TRUE(is_defect[e.a] || is_defect[e.b]) << "edge between optional vertices, trial " << trial;
            // Among parallel edges the lightest (earliest of equals) is the one reported.
            for (std::size_t j = 0; j < edges.size(); ++j) {
                const MatchEdge& f = edges[j];
                const bool same = std::min(f.a, f.b) == std::min(e.a, e.b) && std::max(f.a, f.b) == std::max(e.a, e.b);
                // The reported edge must be the lightest of its parallel copies, and among copies
                // of equal weight the one with the lowest index.
                if (same) EXPECT_TRUE(f.w > e.w || (f.w == e.w && j >= i)) << "trial " << trial;
            }
        }
        if (::testing::Test::HasFailure()) return;
    }
}

/// Defects as random points in a square; edge weight = twice the rounded distance (even).
struct PointCloud {
    std::vector<double> x, y;
    int64_t weight(std::size_t i, std::size_t j) const {
        // Four times the Euclidean distance, rounded, then doubled: points 1.3 apart give 2 * 5 =
        // 10.
        return 2 * std::llround(4 * std::hypot(x[i] - x[j], y[i] - y[j]));
    }
};

TEST(FusionVersusExact, SameWeightOnLargeDefectSets) {
    Rng rng(4242);
    int compared = 0;
    const int trials = 60;
    for (int trial = 0; trial < trials; ++trial) {
        const std::size_t l = rng.between(41, 79);
        // Every third trial uses all pairs; the others use lists of nearest-neighbour candidates.
        const bool complete = trial % 3 == 0;
        PointCloud pc;
        for (std::size_t i = 0; i < l; ++i) {
            pc.x.push_back(rng.uniform(0, 12));
            pc.y.push_back(rng.uniform(0, 12));
        }
        Edges edges;
        if (complete) {
            for (uint64_t i = 0; i < l; ++i)
                for (uint64_t j = i + 1; j < l; ++j) edges.push_back({i, j, pc.weight(i, j)});
        } else {
            // Each defect's k nearest, as the decoders hand over candidates.
            const std::size_t k = rng.between(4, 13);
            std::set<std::pair<uint64_t, uint64_t>> pairs;
            for (uint64_t i = 0; i < l; ++i) {
                std::vector<uint64_t> others;
                for (uint64_t j = 0; j < l; ++j)
                    if (j != i) others.push_back(j);
                // stable_sort keeps neighbours of equal weight in index order, so the candidate
                // list is repeatable.
                std::stable_sort(others.begin(), others.end(),
                                 [&](uint64_t a, uint64_t b) { return pc.weight(i, a) < pc.weight(i, b); });
                // The set removes the duplicate when i and j each pick the other.
                for (std::size_t r = 0; r < k; ++r) pairs.insert({std::min(i, others[r]), std::max(i, others[r])});
            }
            for (const auto& [i, j] : pairs) edges.push_back({i, j, pc.weight(i, j)});
        }
        std::size_t n = l;
        std::vector<uint64_t> virtuals;
        // An odd defect count cannot be perfectly matched, so the extra vertex l makes n even. Its
        // edges weigh twice the rounded 4x, the scaled distance to the left side.
        if (l % 2 == 1) {
            // One boundary vertex, reached through the left edge of the square.
            virtuals.push_back(l);
            for (uint64_t i = 0; i < l; ++i) edges.push_back({i, l, 2 * std::llround(4 * pc.x[i])});
            n = l + 1;
        }
        std::vector<uint64_t> defects(l);
        std::iota(defects.begin(), defects.end(), uint64_t{0});
        std::vector<uint8_t> is_defect(n, 0);
        std::fill(is_defect.begin(), is_defect.begin() + l, 1);

        const auto chosen = solve_mwpm(n, edges, virtuals, defects);
        const auto [cover, weight] = check_disjoint(n, edges, chosen, is_defect);

        const Partner p = exact_match(n, edges);
        std::vector<std::vector<int64_t>> w(n, std::vector<int64_t>(n, 0));
        for (const MatchEdge& e : edges) w[e.a][e.b] = w[e.b][e.a] = e.w;
        // The comparison is made only when exact_match pairs every vertex, because only then is
        // its total the minimum-weight perfect matching that the adapter's weight should equal.
        const bool exact_perfect = std::none_of(p.begin(), p.end(), [](int64_t q) { return q == -1; });
        if (exact_perfect) {
            int64_t exact_weight = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (static_cast<int64_t>(i) < p[i]) exact_weight += w[i][p[i]];
            // All l defects must be covered, and the chosen input weight must equal the exact
            // matcher's total.
            EXPECT_EQ(cover, l) << "trial " << trial << " leaves a defect unmatched";
            EXPECT_EQ(weight, exact_weight) << "trial " << trial << " l=" << l << (complete ? " complete" : " sparse");
            ++compared;
        }
        if (::testing::Test::HasFailure()) return;
    }
    // The comparison must actually happen on most inputs.
    EXPECT_GT(compared, trials * 3 / 4);
}

}  // namespace
}  // namespace velnor
