// Large defect sets go to LEMON's weighted matching. It maximises total weight without any
// notion of a required vertex, so the weights are rewritten: every defect an edge covers is
// worth `big`, more than any difference of input weight sums, and the input weight is
// subtracted. The best matching then covers as many defects as possible and, among those,
// has the smallest input weight. Edges between two optional vertices can never help and are
// left out, so virtual vertices stay unmatched unless a defect needs them.
//
// Boost.Graph's maximum_weighted_matching is not used: the releases Debian 12 ships (1.74,
// 1.81) predate its rewrite and crash, loop or return suboptimal matchings on inputs of
// exactly this shape (tens of vertices, many tied weights).
#include "matching/fusion_mwpm.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <type_traits>

// Templates only: nothing of the compiled LEMON library is needed.
#define LEMON_ONLY_TEMPLATES
#include <lemon/smart_graph.h>

// LEMON 1.3's default map for class and enum values (ArrayMap) calls std::allocator members
// that C++20 removed. For the graph used here, such maps of plain values go to the
// vector-backed map instead; the constraint keeps clear of LEMON's own specialisations
// (fundamental and pointer values). No other file includes LEMON, so every use of these maps
// sees this specialisation.
namespace lemon {
template <typename Item, typename Value>
    requires(std::is_class_v<Value> || std::is_enum_v<Value>) && std::is_trivially_copyable_v<Value>
struct DefaultMapSelector<GraphExtender<SmartGraphBase>, Item, Value> {
    typedef VectorMap<GraphExtender<SmartGraphBase>, Item, Value> Map;
};
}  // namespace lemon

#include <lemon/matching.h>

namespace velnor {
namespace {

/// Bound on rewritten weights: the solver keeps duals at four times the weights.
constexpr int64_t kMaxRewritten = int64_t{1} << 58;

}  // namespace

std::vector<std::size_t> solve_mwpm(std::size_t n_vertices, std::span<const MatchEdge> edges,
                                    std::span<const uint64_t> virtual_vertices, std::span<const uint64_t> defects) {
    // Any vertex that is not a defect (virtual ones included) may stay unmatched, so the
    // virtual list needs no separate treatment.
    (void)virtual_vertices;
    std::vector<uint8_t> is_defect(n_vertices, 0);
    for (uint64_t d : defects)
        if (d < n_vertices) is_defect[d] = 1;

    // Usable edges, one per unordered pair: the lightest (earliest among equals).
    std::vector<std::size_t> kept;
    kept.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const MatchEdge& e = edges[i];
        if (e.a >= n_vertices || e.b >= n_vertices || e.a == e.b) continue;
        if (!is_defect[e.a] && !is_defect[e.b]) continue;
        kept.push_back(i);
    }
    auto key = [&](std::size_t i) {
        const MatchEdge& e = edges[i];
        return std::tuple(std::min(e.a, e.b), std::max(e.a, e.b), e.w, i);
    };
    std::sort(kept.begin(), kept.end(), [&](std::size_t x, std::size_t y) { return key(x) < key(y); });
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [&](std::size_t x, std::size_t y) {
                               return std::min(edges[x].a, edges[x].b) == std::min(edges[y].a, edges[y].b) &&
                                      std::max(edges[x].a, edges[x].b) == std::max(edges[y].a, edges[y].b);
                           }),
               kept.end());
    if (kept.empty()) return {};

    // Any matching covers at most one edge per defect, so two matchings' input sums differ by
    // at most 2·l·max|w|: a bonus above that per covered defect makes coverage dominate.
    // Weights are clamped so that the rewritten ones fit the solver's arithmetic (it works
    // with four times them); decoders pass fixed-point path lengths far below that bound.
    const int64_t l = std::count(is_defect.begin(), is_defect.end(), uint8_t{1});
    const int64_t limit = (kMaxRewritten - 2) / (4 * l + 1);
    auto clamped = [&](std::size_t i) { return std::clamp(edges[i].w, -limit, limit); };
    int64_t max_abs = 0;
    for (std::size_t i : kept) max_abs = std::max(max_abs, std::abs(clamped(i)));
    const int64_t big = 2 * l * max_abs + 1;

    // Compact vertex numbering: only endpoints of usable edges enter the solver.
    lemon::SmartGraph g;
    std::vector<lemon::SmartGraph::Node> node(n_vertices, lemon::INVALID);
    auto node_of = [&](uint64_t v) {
        if (node[v] == lemon::INVALID) node[v] = g.addNode();
        return node[v];
    };
    // SmartGraph numbers edges 0, 1, … in insertion order, so kept[id] is the input index.
    for (std::size_t i : kept) g.addEdge(node_of(edges[i].a), node_of(edges[i].b));
    lemon::SmartGraph::EdgeMap<int64_t> weight(g);
    for (lemon::SmartGraph::EdgeIt e(g); e != lemon::INVALID; ++e) {
        const MatchEdge& in = edges[kept[g.id(e)]];
        const int64_t covered = int64_t{is_defect[in.a]} + int64_t{is_defect[in.b]};
        weight[e] = covered * big - clamped(kept[g.id(e)]);
    }

    lemon::MaxWeightedMatching<lemon::SmartGraph, lemon::SmartGraph::EdgeMap<int64_t>> solver(g, weight);
    solver.run();

    std::vector<std::size_t> out;
    for (lemon::SmartGraph::EdgeIt e(g); e != lemon::INVALID; ++e)
        if (solver.matching(e)) out.push_back(kept[g.id(e)]);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace velnor
