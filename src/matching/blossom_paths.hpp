// Internals shared by the two halves of the Blossom decoder (graph building and decoding):
// the fixed-point rounding of path weights and the single-source shortest-path search whose
// settle order every stored path and every decode-time search agree on.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "matching/blossom_graph.hpp"

namespace velnor::blossom_detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr uint64_t kNoNode = ~uint64_t{0};
inline constexpr double kTol = 1e-12;

/// Fixed-point path weight: x * 65536 rounded half away from zero, NaN -> 0, saturating.
inline int64_t fixed_point(double x) {
    const double y = x * 65536.0;
    if (!(std::abs(y) < 4611686018427387904.0)) {  // 2^62: NaN, huge, or already integral
        if (std::isnan(y)) return 0;
        if (y >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (y <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(y);
    }
    // Truncate, then round the exact remainder half away from zero (as llround does).
    int64_t t = static_cast<int64_t>(y);
    const double rest = y - static_cast<double>(t);
    if (rest >= 0.5) ++t;
    else if (rest <= -0.5) --t;
    return t;
}

/// Buffers of one shortest-path search. Only the entries a search touched are reset after
/// it, so a search costs what it visits, not the graph size.
struct PathScratch {
    std::vector<double> dist;
    std::vector<uint64_t> pred;
    std::vector<int64_t> pred_q;
    std::vector<uint8_t> visited;
    std::vector<std::pair<double, uint64_t>> heap;
    std::vector<uint64_t> queue;
    std::vector<uint64_t> touched;

    void fit(std::size_t n) {
        if (dist.size() < n) {
            dist.resize(n, kInf);
            pred.resize(n, kNoNode);
            pred_q.resize(n, -1);
            visited.resize(n, 0);
        }
    }
    void touch(uint64_t v) { touched.push_back(v); }
    void reset() {
        for (uint64_t v : touched) {
            dist[v] = kInf;
            pred[v] = kNoNode;
            pred_q[v] = -1;
            visited[v] = 0;
        }
        touched.clear();
        heap.clear();
        queue.clear();
    }
};

/// Returns a search's scratch clean whatever happens: a leased scratch goes back to its
/// thread's stack even when the search throws, and the next search trusts it to be clean.
class ResetOnExit {
public:
    explicit ResetOnExit(PathScratch& s) : s_(s) {}
    ~ResetOnExit() { s_.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    PathScratch& s_;
};

struct HeapGreater {
    bool operator()(const std::pair<double, uint64_t>& a, const std::pair<double, uint64_t>& b) const {
        return a.first > b.first || (a.first == b.first && a.second > b.second);
    }
};

/// Generic single-source search. `on_settle(node)` is called for every settled node (the
/// source first) and returns false to stop the search.
template <class OnSettle>
void search(const BlossomGraph& g, uint64_t source, PathScratch& s, OnSettle&& on_settle) {
    s.dist[source] = 0.0;
    s.touch(source);
    if (g.uniform) {
        s.visited[source] = 1;
        s.queue.push_back(source);
        for (std::size_t head = 0; head < s.queue.size(); ++head) {
            const uint64_t u = s.queue[head];
            if (!on_settle(u)) return;
            for (uint32_t k = g.offsets[u]; k < g.offsets[u + 1]; ++k) {
                const uint64_t v = g.neighbour[k];
                if (s.visited[v]) continue;
                s.visited[v] = 1;
                s.touch(v);
                s.dist[v] = s.dist[u] + 1.0;
                s.pred[v] = u;
                s.pred_q[v] = g.qubit[k];
                s.queue.push_back(v);
            }
        }
        return;
    }
    s.heap.emplace_back(0.0, source);
    while (!s.heap.empty()) {
        std::pop_heap(s.heap.begin(), s.heap.end(), HeapGreater{});
        const auto [d, u] = s.heap.back();
        s.heap.pop_back();
        if (d > s.dist[u] + kTol || s.visited[u]) continue;
        s.visited[u] = 1;
        if (!on_settle(u)) return;
        for (uint32_t k = g.offsets[u]; k < g.offsets[u + 1]; ++k) {
            const uint64_t v = g.neighbour[k];
            // A settled node is final. With non-negative weights nothing could lower it anyway;
            // with negative ones, lowering it would close a loop in the predecessors.
            if (s.visited[v]) continue;
            const double nd = s.dist[u] + g.weight[k];
            if (nd < s.dist[v] - kTol) {
                if (s.dist[v] == kInf) s.touch(v);
                s.dist[v] = nd;
                s.pred[v] = u;
                s.pred_q[v] = g.qubit[k];
                s.heap.emplace_back(nd, v);
                std::push_heap(s.heap.begin(), s.heap.end(), HeapGreater{});
            }
        }
    }
}

}  // namespace velnor::blossom_detail
