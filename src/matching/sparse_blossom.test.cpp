/*
 * Tests SparseBlossomDecoder from three sides. Fixed syndromes check which decodes it settles
 * itself, whose corrections must reproduce the syndrome, and which it hands to the embedded
 * BlossomDecoder, whose answer it must return unchanged. RadixHeap is checked against a stable
 * sort of the same pushes, both when everything is pushed before popping and when monotone pushes
 * and pops are interleaved. k_nearest_via_radix is compared on random graphlike codes against the
 * textbook Dijkstra below. Codes, syndromes and random streams all come from the shared test
 * helpers.
 */
#include "matching/sparse_blossom.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <queue>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.hpp"
#include "matching/blossom.hpp"

namespace velnor {
namespace {

using test::Bytes;
using test::Rng;

// ---------------------------------------------------------------------------------------
// Fallback accounting: which syndromes the decoder settles itself and which it hands on.

struct FallbackCase {
    // Serves as the test-name suffix (see the instantiation) and as what PrintTo shows.
    std::string name;
    Checks checks;
    Bytes syndrome;
    // Expected fallback_count after exactly one decode: 1 when true, 0 when false.
    bool falls_back;
    // Lets gtest print a failing case by its name instead of its raw fields.
    friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
};

// Repetition-code syndromes have 5 bytes and ring-code syndromes 6, one byte per check of that
// code.
std::vector<FallbackCase> fallback_cases() {
    const Checks rep = test::repetition_code(6);  // checks 0 and 4 hold boundary qubits 0 and 5
    const Checks ring = test::ring_code(6);       // no boundary at all
    return {
        {"no_defect", rep, {0, 0, 0, 0, 0}, false},
        {"bytes_other_than_one_are_not_defects", rep, {2, 0, 2, 0, 0}, false},
        {"bulk_pair", rep, {0, 1, 0, 1, 0}, false},
        {"ring_pair", ring, {0, 1, 0, 0, 1, 0}, false},
        // The boundary match carries no path, so verification fails.
        {"single_defect_on_boundary_check", rep, {1, 0, 0, 0, 0}, true},
        {"single_defect_on_other_boundary_check", rep, {0, 0, 0, 0, 1}, true},
        // The cheapest matching pairs 3-4 and sends 0 to the boundary, which flips nothing.
        {"boundary_match_among_pairs", rep, {1, 0, 0, 1, 1}, true},
        // A lone defect without boundary flag has no candidate edge at all.
        {"single_defect_without_boundary", ring, {0, 0, 1, 0, 0, 0}, true},
    };
}

// Each FallbackCase becomes one test instance, named after the case.
class SparseBlossomFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SparseBlossomFallback, CountsFallbacksAndDefersToTheEmbeddedDecoder) {
    const FallbackCase& fc = GetParam();
    // No qubit count and no weights are given, so the decoder uses its defaults for both.
    SparseBlossomDecoder d(fc.checks, std::nullopt, std::nullopt);
    const std::vector<uint8_t> c = d.decode(fc.syndrome);
    ASSERT_EQ(c.size(), d.n_qubits());
    // One decode must count once, whether or not it falls back.
    EXPECT_EQ(d.decode_count(), 1u);
    EXPECT_EQ(d.fallback_count(), fc.falls_back ? 1u : 0u);

    // Only bytes equal to 1 count as defects, so {2, 0, 2, 0, 0} has none and must give an
    // all-zero correction.
    bool any_defect = false;
    for (uint8_t b : fc.syndrome) any_defect |= b == 1;
    if (!any_defect) {
        EXPECT_EQ(c, std::vector<uint8_t>(d.n_qubits(), 0));
        return;
    }
    // A fallback must return exactly what a separately built BlossomDecoder gives for the same
    // code and syndrome.
    if (fc.falls_back) {
        const auto blossom = BlossomDecoder::build(fc.checks, std::nullopt, std::nullopt);
        EXPECT_EQ(c, blossom->decode(fc.syndrome));
    } else {
        // A settled decode must be consistent: for bulk_pair, the parity of the correction must
        // again light only checks 1 and 3.
        EXPECT_EQ(test::parity(fc.checks, c), fc.syndrome);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SparseBlossomFallback, ::testing::ValuesIn(fallback_cases()),
                         [](const auto& info) { return info.param.name; });

// Every buffer starts filled with 7. decode_into must write the first min(len, n_qubits) bytes of
// the full correction and leave the rest at 7. The lengths cover the empty, short, exact and
// over-long cases.
TEST(SparseBlossomDecoder, DecodeIntoCopiesAPrefixAndKeepsTheRest) {
    const Checks rep = test::repetition_code(6);
    SparseBlossomDecoder d(rep, std::nullopt, std::nullopt);
    const Bytes s{0, 1, 0, 1, 0};
    const std::vector<uint8_t> full = d.decode(s);
    for (std::size_t len : {std::size_t{0}, std::size_t{3}, d.n_qubits(), d.n_qubits() + 4}) {
        std::vector<uint8_t> buf(len, 7);
        d.decode_into(s, buf);
        // With len = n_qubits + 4, the last four bytes must still be 7.
        for (std::size_t i = 0; i < len; ++i) EXPECT_EQ(buf[i], i < full.size() ? full[i] : 7) << "len " << len;
    }
}

// ---------------------------------------------------------------------------------------
// Radix heap against a stable sort of the same pushes.

struct Push {
    uint32_t cost;
    // Position in push order, so ties in cost show whether equal costs come out in the order they
    // went in.
    uint64_t id;
};

// stable_sort keeps push order among equal costs, so matching both cost and node at every position
// requires the heap to pop ascending by cost and first-in-first-out within a cost.
void expect_stable_sorted_order(const std::vector<Push>& pushes, const std::vector<RadixEntry>& popped) {
    std::vector<Push> expected = pushes;
    std::stable_sort(expected.begin(), expected.end(), [](const Push& a, const Push& b) { return a.cost < b.cost; });
    ASSERT_EQ(popped.size(), expected.size());
    for (std::size_t i = 0; i < popped.size(); ++i) {
        ASSERT_EQ(popped[i].cost, expected[i].cost) << "at " << i;
        ASSERT_EQ(popped[i].node, expected[i].id) << "at " << i;
    }
}

// The parameter is the largest cost in the first test and the largest step above last() in the
// second.
class SparseBlossomRadixHeap : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SparseBlossomRadixHeap, AllPushesFirstComeOutStablySorted) {
    const uint32_t max_cost = GetParam();
    RadixHeap h;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Rng rng(seed);
        h.clear();
        std::vector<Push> pushes;
        // Between 1 and 400 pushes per seed, so the heap is never empty at the start of popping.
        const std::size_t n = rng.between(1, 400);
        for (std::size_t i = 0; i < n; ++i) {
            // The bound is computed in size_t, so max_cost = UINT32_MAX gives below(4294967296)
            // instead of wrapping to below(0).
            pushes.push_back({static_cast<uint32_t>(rng.below(std::size_t{max_cost} + 1)), i});
            // The entry's node field carries the push index; its last two fields are zero.
            h.push({pushes.back().cost, i, 0, 0});
        }
        std::vector<RadixEntry> popped;
        while (!h.empty()) popped.push_back(h.pop());
        expect_stable_sorted_order(pushes, popped);
    }
}

TEST_P(SparseBlossomRadixHeap, InterleavedMonotonePushesComeOutStablySorted) {
    const uint32_t max_step = GetParam();
    RadixHeap h;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Rng rng(seed);
        h.clear();
        std::vector<Push> pushes;
        std::vector<RadixEntry> popped;
        uint64_t id = 0;
        // Like a shortest-path search: every push lies at or above the last extracted cost.
        for (int round = 0; round < 300; ++round) {
            // From 0 to 3 pushes per round, so some rounds only pop.
            const std::size_t k = rng.below(4);
            for (std::size_t i = 0; i < k; ++i) {
                // Summed in 64 bits and clamped to UINT32_MAX on the next line, so no push falls
                // below last(). For example, last() = 4e9 plus a step of 1e9 gives 5e9, which is
                // clamped to 4294967295.
                const uint64_t c = uint64_t{h.last()} + rng.below(std::size_t{max_step} + 1);
                const auto cost = static_cast<uint32_t>(std::min<uint64_t>(c, UINT32_MAX));
                pushes.push_back({cost, id});
                h.push({cost, id++, 0, 0});
            }
            // Pops about 60% of the rounds, so entries build up across rounds.
            if (!h.empty() && rng.chance(0.6)) popped.push_back(h.pop());
        }
        while (!h.empty()) popped.push_back(h.pop());
        // Because every push is at or above the last popped cost, the whole pop sequence is
        // non-decreasing and must equal the stable sort of all pushes.
        expect_stable_sorted_order(pushes, popped);
    }
}

// 3 makes many ties; the other three values widen the cost range up to the full uint32 range.
INSTANTIATE_TEST_SUITE_P(CostRanges, SparseBlossomRadixHeap,
                         ::testing::Values(3u, 100u, kSparseMaxCost, std::numeric_limits<uint32_t>::max()));

// ---------------------------------------------------------------------------------------
// k_nearest_via_radix against plain Dijkstra.

/// Distances from `src` over a graphlike code where qubit q costs w[q] (qubits in one check
/// carry no edge), by textbook Dijkstra.
std::vector<uint64_t> dijkstra(const Checks& checks, const std::vector<uint32_t>& w, uint32_t src) {
    // where[q] lists the checks that contain qubit q.
    std::vector<std::vector<uint32_t>> where(w.size());
    for (uint32_t c = 0; c < checks.size(); ++c)
        for (uint32_t q : checks[c]) where[q].push_back(c);
    // Each pair of checks sharing qubit q gets edges both ways with cost w[q]. A qubit listed by
    // one check only adds no edge.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> adj(checks.size());
    for (uint32_t q = 0; q < w.size(); ++q)
        for (std::size_t i = 0; i < where[q].size(); ++i)
            for (std::size_t j = i + 1; j < where[q].size(); ++j) {
                adj[where[q][i]].push_back({where[q][j], w[q]});
                adj[where[q][j]].push_back({where[q][i], w[q]});
            }
    // UINT64_MAX marks a check that is not reachable from src.
    std::vector<uint64_t> dist(checks.size(), UINT64_MAX);
    using Item = std::pair<uint64_t, uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> pq;
    dist[src] = 0;
    pq.push({0, src});
    while (!pq.empty()) {
        const auto [d, u] = pq.top();
        pq.pop();
        // Skips queue entries made stale by a later, shorter distance.
        if (d != dist[u]) continue;
        for (const auto& [v, c] : adj[u])
            if (d + c < dist[v]) {
                dist[v] = d + c;
                pq.push({dist[v], v});
            }
    }
    return dist;
}

TEST(SparseBlossomKNearest, DistancesEqualDijkstraAndAreTheNearest) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        Rng rng(seed);
        // Between 4 and 30 checks, with n_checks to 3 * n_checks qubits.
        const std::size_t n_checks = rng.between(4, 30), n_qubits = rng.between(n_checks, 3 * n_checks);
        const Checks checks = test::random_graphlike(rng, n_checks, n_qubits, 0.2);
        // span is the largest listed qubit index + 1, so w and weights cover every qubit the
        // checks name.
        std::size_t span = 0;
        for (const auto& row : checks)
            for (uint32_t q : row) span = std::max<std::size_t>(span, q + 1);
        // Powers of two make 1000 / (1000 / w) exact, so the cost of qubit q is w[q].
        std::vector<uint32_t> w(span);
        std::vector<double> weights(span);
        for (std::size_t q = 0; q < span; ++q) {
            // Each cost is one of 1, 2, 4, 8, 16 or 32.
            w[q] = 1u << rng.below(6);
            weights[q] = w[q];
        }
        SparseBlossomDecoder d(checks, std::nullopt, std::span<const double>(weights));

        // Each check is a defect with probability 0.4, so the list may be empty or contain a
        // single defect.
        std::vector<uint32_t> defects;
        for (uint32_t c = 0; c < n_checks; ++c)
            if (rng.chance(0.4)) defects.push_back(c);
        std::vector<uint8_t> listed(n_checks, 0);
        for (uint32_t c : defects) listed[c] = 1;
        // k = n_checks is at least the number of other defects, so every reachable one must be
        // reported.
        for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{5}, n_checks}) {
            const auto found = d.k_nearest_via_radix(defects, k);
            // The whole result, across all sources, must be sorted by distance.
            for (std::size_t i = 1; i < found.size(); ++i) ASSERT_LE(found[i - 1].distance, found[i].distance);
            for (uint32_t src : defects) {
                const auto dist = dijkstra(checks, w, src);
                std::vector<uint64_t> reported;
                uint64_t farthest = 0;
                for (const auto& r : found) {
                    if (r.source != src) continue;
                    // A target must be another listed defect, at exactly its Dijkstra distance,
                    // and reported at most once per source.
                    ASSERT_NE(r.target, src);
                    ASSERT_TRUE(listed[r.target]);
                    ASSERT_EQ(r.distance, dist[r.target]) << "seed " << seed << " " << src << "->" << r.target;
                    ASSERT_EQ(std::count(reported.begin(), reported.end(), r.target), 0);
                    reported.push_back(r.target);
                    farthest = std::max<uint64_t>(farthest, r.distance);
                }
                // Counts the other defects that Dijkstra can reach from src.
                std::size_t reachable = 0;
                for (uint32_t t : defects)
                    if (t != src && dist[t] != UINT64_MAX) ++reachable;
                // Each source reports exactly min(k, reachable) targets, so unreachable defects
                // never appear.
                ASSERT_EQ(reported.size(), std::min(k, reachable)) << "seed " << seed;
                // Whatever was left out is at least as far as everything reported.
                if (reported.size() == k)
                    for (uint32_t t : defects)
                        if (t != src && std::count(reported.begin(), reported.end(), t) == 0)
                            ASSERT_GE(dist[t], farthest);
            }
        }
    }
}

}  // namespace
}  // namespace velnor
