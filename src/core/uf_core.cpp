#include "core/uf_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bp/gf2.hpp"

namespace velnor {

namespace detail {
namespace {
thread_local GrowthPath forced_path = GrowthPath::None;
}
void force_growth_path(GrowthPath p) { forced_path = p; }
}  // namespace detail

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFFu;
constexpr float kSaturationEps = 2e-6f;
constexpr uint8_t kStateSaturated = 3;

template <class T>
inline void grow_to(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n, T{});
}

/// One decode's view of the graph and scratch; methods are the steps of the algorithm.
class UfRun {
public:
    UfRun(const CheckGraph& g, UfScratch& s) : g_(g), s_(s) {}

    void prepare() {
        const std::size_t N = g_.n_nodes, E = g_.n_edges();
        grow_to(s_.parent, N);
        grow_to(s_.rank, N);
        grow_to(s_.parity, N);
        grow_to(s_.boundary, N);
        grow_to(s_.member_head, N);
        grow_to(s_.member_tail, N);
        grow_to(s_.member_next, N);
        grow_to(s_.node_round_stamp, N);
        grow_to(s_.node_touched_stamp, N);
        grow_to(s_.root_scan_mark, N);
        grow_to(s_.local_index, N);
        grow_to(s_.local_parent, N);
        grow_to(s_.local_offsets, N + 1);
        grow_to(s_.local_cursor, N);
        grow_to(s_.visited, N);
        grow_to(s_.peel_parity, N);
        grow_to(s_.tree_parent, N);
        grow_to(s_.tree_qubit, N);
        grow_to(s_.bfs_queue, N);
        grow_to(s_.bfs_order, N);
        grow_to(s_.support, E);
        grow_to(s_.wsupport, E);
        grow_to(s_.edge_round_stamp, E);
        grow_to(s_.edge_cand_stamp, E);
        grow_to(s_.local_nbr, 2 * E);
        grow_to(s_.local_qubit, 2 * E);
        // List capacities, so that no push_back reallocates during a decode.
        reserve_list(s_.defects, N);
        reserve_list(s_.odd_roots, N);
        reserve_list(s_.touched_nodes, N);
        reserve_list(s_.candidates, E);
        reserve_list(s_.cand_state, E);
        reserve_list(s_.newly_saturated, E);
        reserve_list(s_.touched_edges, E);
        reserve_list(s_.internal_edges, E);
    }

    void initialise(std::span<const uint8_t> syndrome) {
        const std::size_t N = g_.n_nodes;
        for (std::size_t v = 0; v < N; ++v) {
            s_.parent[v] = static_cast<uint32_t>(v);
            s_.rank[v] = 0;
            s_.parity[v] = 0;
            s_.boundary[v] = 0;
            s_.member_head[v] = static_cast<uint32_t>(v);
            s_.member_tail[v] = static_cast<uint32_t>(v);
            s_.member_next[v] = kEnd;
            s_.root_scan_mark[v] = kNone32;
        }
        s_.boundary[g_.n_checks] = 1;
        s_.defects.clear();
        for (std::size_t c = 0; c < g_.n_checks; ++c) {
            if (syndrome[c] & 1u) {
                s_.defects.push_back(static_cast<uint32_t>(c));
                s_.parity[c] = 1;
            }
        }
        s_.odd_roots.clear();
        s_.candidates.clear();
        s_.cand_state.clear();
        s_.newly_saturated.clear();
        s_.touched_nodes.clear();
        s_.touched_edges.clear();
        s_.internal_edges.clear();
        // Keep every stamp of this decode below the wrap point, so a stale stamp never
        // matches and the per-decode touched stamp stays valid throughout.
        const uint64_t headroom = uint64_t{N} + g_.n_edges() + 16;
        if (uint64_t{s_.stamp_counter} + 2 * headroom + 8 >= kEnd) {
            std::fill(s_.edge_round_stamp.begin(), s_.edge_round_stamp.end(), 0u);
            std::fill(s_.node_round_stamp.begin(), s_.node_round_stamp.end(), 0u);
            std::fill(s_.node_touched_stamp.begin(), s_.node_touched_stamp.end(), 0u);
            s_.stamp_counter = 0;
        }
        s_.touched_stamp = fresh_stamp();
        if (s_.generation + 1 >= kNone32) {
            std::fill(s_.edge_cand_stamp.begin(), s_.edge_cand_stamp.end(), 0u);
            s_.generation = 0;
        }
        ++s_.generation;
    }

    void grow_unweighted(bool sparse) {
        const std::size_t N = g_.n_nodes, E = g_.n_edges();
        for (std::size_t round = 0; round < N + 2; ++round) {
            if (!find_odd_clusters()) return;
            const uint32_t stamp = round_stamp_;
            if (sparse) {
                s_.candidates.clear();
                for (uint32_t r : s_.odd_roots) {
                    for (uint32_t v = s_.member_head[r]; v != kEnd; v = s_.member_next[v]) {
                        for (uint32_t k = g_.adj_offsets[v]; k < g_.adj_offsets[v + 1]; ++k) {
                            const uint32_t e = g_.adj_edges[k];
                            if (s_.edge_round_stamp[e] == stamp) continue;
                            s_.edge_round_stamp[e] = stamp;
                            s_.candidates.push_back(e);
                        }
                    }
                }
                bool grew = false;
                for (uint32_t e : s_.candidates) grew |= grow_edge(e);
                if (!grew) return;
                for (uint32_t e : s_.candidates) {
                    if (s_.support[e] == 2) fuse(e);
                }
            } else {
                bool grew = false;
                for (std::size_t e = 0; e < E; ++e) grew |= grow_edge(static_cast<uint32_t>(e));
                if (!grew) return;
                for (std::size_t e = 0; e < E; ++e) {
                    if (s_.support[e] == 2) fuse(static_cast<uint32_t>(e));
                }
            }
        }
    }

    void grow_weighted() {
        const std::size_t N = g_.n_nodes, E = g_.n_edges();
        const float* len = g_.edge_len.data();
        for (std::size_t round = 0; round < E + N + 2; ++round) {
            if (!find_odd_clusters()) return;
            const uint32_t gen = s_.generation;
            for (uint32_t r : s_.odd_roots) {
                if (s_.root_scan_mark[r] == gen) continue;
                for (uint32_t v = s_.member_head[r]; v != kEnd; v = s_.member_next[v]) {
                    for (uint32_t k = g_.adj_offsets[v]; k < g_.adj_offsets[v + 1]; ++k) {
                        const uint32_t e = g_.adj_edges[k];
                        if (s_.edge_cand_stamp[e] == gen) continue;
                        s_.edge_cand_stamp[e] = gen;
                        s_.candidates.push_back(e);
                        s_.cand_state.push_back(0);
                    }
                }
                s_.root_scan_mark[r] = gen;
            }
            if (s_.candidates.empty()) return;

            // Pass A: time to the next saturation.
            float dt = std::numeric_limits<float>::infinity();
            const std::size_t C = s_.candidates.size();
            for (std::size_t i = 0; i < C; ++i) {
                const uint32_t e = s_.candidates[i];
                if (s_.wsupport[e] >= len[e] - kSaturationEps) {
                    s_.cand_state[i] = kStateSaturated;
                    continue;
                }
                const uint8_t rate = static_cast<uint8_t>(odd(g_.edge_a[e]) + odd(g_.edge_b[e]));
                s_.cand_state[i] = rate;
                if (rate > 0) {
                    const float t = std::max(0.0f, (len[e] - s_.wsupport[e]) / static_cast<float>(rate));
                    dt = std::min(dt, t);
                }
            }
            if (std::isinf(dt)) return;  // nothing can grow: best effort

            // Pass B: advance.
            for (std::size_t i = 0; i < C; ++i) {
                const uint8_t st = s_.cand_state[i];
                if (st != 1 && st != 2) continue;
                const uint32_t e = s_.candidates[i];
                if (s_.wsupport[e] == 0.0f) s_.touched_edges.push_back(e);
                s_.wsupport[e] += static_cast<float>(st) * dt;
                if (s_.wsupport[e] >= len[e] - kSaturationEps) {
                    s_.wsupport[e] = len[e];
                    s_.newly_saturated.push_back(e);
                }
            }
            // Pass C: fuse.
            for (uint32_t e : s_.newly_saturated) fuse(e);
            for (std::size_t i = 0; i < C; ++i) {
                if (s_.cand_state[i] == kStateSaturated) fuse(s_.candidates[i]);
            }
            s_.newly_saturated.clear();
        }
    }

    void peel(std::span<const uint8_t> syndrome, std::span<uint8_t> correction, bool weighted) {
        auto& touched = s_.touched_nodes;
        if (touched.empty()) return;
        std::sort(touched.begin(), touched.end());
        const std::size_t T = touched.size();
        for (std::size_t j = 0; j < T; ++j) s_.local_index[touched[j]] = static_cast<uint32_t>(j);

        // Internal edges: the fully grown edges, which are exactly the edges every cluster was
        // fused along. Edges that lie inside a cluster without having grown are left out: a
        // spanning tree through them can route a defect to the boundary along a path that
        // growth never covered, and turns correctable low-weight errors into logical errors.
        const uint32_t stamp = fresh_stamp();
        auto& internal = s_.internal_edges;
        for (uint32_t v : touched) {
            for (uint32_t k = g_.adj_offsets[v]; k < g_.adj_offsets[v + 1]; ++k) {
                const uint32_t e = g_.adj_edges[k];
                if (s_.edge_round_stamp[e] == stamp) continue;
                s_.edge_round_stamp[e] = stamp;
                if (fully_grown(e, weighted)) internal.push_back(e);
            }
        }
        if (!weighted) {
            std::sort(internal.begin(), internal.end());
        } else {
            const float* len = g_.edge_len.data();
            std::sort(internal.begin(), internal.end(), [len](uint32_t x, uint32_t y) {
                return len[x] < len[y] || (len[x] == len[y] && x < y);
            });
            // Kruskal over the touched nodes keeps a minimum spanning forest.
            for (std::size_t j = 0; j < T; ++j) s_.local_parent[j] = static_cast<uint32_t>(j);
            std::size_t kept = 0;
            for (uint32_t e : internal) {
                const uint32_t a = local_find(s_.local_index[g_.edge_a[e]]);
                const uint32_t b = local_find(s_.local_index[g_.edge_b[e]]);
                if (a == b) continue;
                s_.local_parent[a] = b;
                internal[kept++] = e;
            }
            internal.resize(kept);
        }

        // Local CSR over touched nodes.
        uint32_t* off = s_.local_offsets.data();
        std::fill(off, off + T + 1, 0u);
        for (uint32_t e : internal) {
            ++off[s_.local_index[g_.edge_a[e]] + 1];
            ++off[s_.local_index[g_.edge_b[e]] + 1];
        }
        for (std::size_t j = 0; j < T; ++j) off[j + 1] += off[j];
        std::copy(off, off + T, s_.local_cursor.data());
        for (uint32_t e : internal) {
            const uint32_t la = s_.local_index[g_.edge_a[e]], lb = s_.local_index[g_.edge_b[e]];
            const uint32_t q = g_.edge_q[e];
            uint32_t p = s_.local_cursor[la]++;
            s_.local_nbr[p] = lb;
            s_.local_qubit[p] = q;
            p = s_.local_cursor[lb]++;
            s_.local_nbr[p] = la;
            s_.local_qubit[p] = q;
        }
        for (std::size_t j = 0; j < T; ++j) {
            const uint32_t v = touched[j];
            s_.peel_parity[j] = v < g_.n_checks ? (syndrome[v] & 1u) : 0;
            s_.visited[j] = 0;
            s_.tree_parent[j] = static_cast<uint32_t>(j);
            s_.tree_qubit[j] = kNone32;
        }

        // Breadth-first spanning forest; the boundary tree first.
        std::size_t order_len = 0;
        auto bfs_from = [&](uint32_t root) {
            std::size_t head = 0, tail = 0;
            s_.visited[root] = 1;
            s_.bfs_queue[tail++] = root;
            s_.bfs_order[order_len++] = root;
            while (head < tail) {
                const uint32_t u = s_.bfs_queue[head++];
                for (uint32_t p = off[u]; p < off[u + 1]; ++p) {
                    const uint32_t w = s_.local_nbr[p];
                    if (s_.visited[w]) continue;
                    s_.visited[w] = 1;
                    s_.tree_parent[w] = u;
                    s_.tree_qubit[w] = s_.local_qubit[p];
                    s_.bfs_queue[tail++] = w;
                    s_.bfs_order[order_len++] = w;
                }
            }
        };
        if (touched.back() == g_.n_checks) bfs_from(static_cast<uint32_t>(T - 1));
        for (std::size_t j = 0; j < T; ++j) {
            if (!s_.visited[j]) bfs_from(static_cast<uint32_t>(j));
        }

        // Peel leaves first.
        for (std::size_t i = order_len; i-- > 0;) {
            const uint32_t v = s_.bfs_order[i];
            if (s_.tree_parent[v] == v || !s_.peel_parity[v]) continue;
            const uint32_t q = s_.tree_qubit[v];
            if (q < g_.n_qubits) correction[q] ^= 1u;
            s_.peel_parity[s_.tree_parent[v]] ^= 1u;
            s_.peel_parity[v] = 0;
        }
    }

    void reset() {
        for (uint32_t e : s_.touched_edges) {
            s_.support[e] = 0;
            s_.wsupport[e] = 0.0f;
        }
        s_.touched_edges.clear();
    }

private:
    template <class T>
    static void reserve_list(std::vector<T>& v, std::size_t n) {
        if (v.capacity() < n) v.reserve(n);
    }


    uint32_t fresh_stamp() { return ++s_.stamp_counter; }

    uint32_t find(uint32_t x) {
        uint32_t* parent = s_.parent.data();
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    uint32_t local_find(uint32_t x) {
        uint32_t* parent = s_.local_parent.data();
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    /// Lists the roots of odd clusters in defect order; false when there are none.
    bool find_odd_clusters() {
        round_stamp_ = fresh_stamp();
        s_.odd_roots.clear();
        for (uint32_t d : s_.defects) {
            const uint32_t r = find(d);
            if (s_.parity[r] && !s_.boundary[r] && s_.node_round_stamp[r] != round_stamp_) {
                s_.node_round_stamp[r] = round_stamp_;
                s_.odd_roots.push_back(r);
            }
        }
        return !s_.odd_roots.empty();
    }

    /// Valid during a round: every odd root was stamped by find_odd_clusters.
    uint32_t odd(uint32_t x) { return s_.node_round_stamp[find(x)] == round_stamp_ ? 1u : 0u; }

    bool fully_grown(uint32_t e, bool weighted) const {
        return weighted ? s_.wsupport[e] >= g_.edge_len[e] - kSaturationEps : s_.support[e] == 2;
    }

    bool grow_edge(uint32_t e) {
        const uint8_t sup = s_.support[e];
        if (sup >= 2) return false;
        const uint32_t inc = odd(g_.edge_a[e]) + odd(g_.edge_b[e]);
        if (inc == 0) return false;
        if (sup == 0) s_.touched_edges.push_back(e);
        s_.support[e] = static_cast<uint8_t>(std::min<uint32_t>(2, sup + inc));
        return true;
    }

    void touch(uint32_t v) {
        if (s_.node_touched_stamp[v] == s_.touched_stamp) return;
        s_.node_touched_stamp[v] = s_.touched_stamp;
        s_.touched_nodes.push_back(v);
    }

    void fuse(uint32_t e) {
        const uint32_t a = g_.edge_a[e], b = g_.edge_b[e];
        touch(a);
        touch(b);
        uint32_t ra = find(a), rb = find(b);
        if (ra == rb) return;
        uint32_t root = ra, other = rb;
        if (s_.rank[ra] < s_.rank[rb]) {
            root = rb;
            other = ra;
        } else if (s_.rank[ra] == s_.rank[rb]) {
            ++s_.rank[ra];
        }
        s_.parent[other] = root;
        s_.parity[root] ^= s_.parity[other];
        s_.boundary[root] |= s_.boundary[other];
        s_.member_next[s_.member_tail[root]] = s_.member_head[other];
        s_.member_tail[root] = s_.member_tail[other];
        s_.root_scan_mark[root] = kNone32;
        s_.root_scan_mark[other] = kNone32;
    }

    const CheckGraph& g_;
    UfScratch& s_;
    uint32_t round_stamp_ = 0;
};

}  // namespace

void decode_into(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction) {
    UfRun run(g, scratch);
    run.prepare();
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    std::size_t n_defects = 0;
    for (std::size_t c = 0; c < g.n_checks; ++c) n_defects += syndrome[c] & 1u;
    if (n_defects == 0) return;
    run.initialise(syndrome);
    const bool weighted = g.is_weighted();
    if (weighted) {
        run.grow_weighted();
    } else {
        bool sparse = 4 * n_defects < g.n_nodes;
        if (detail::forced_path == detail::GrowthPath::Sparse) sparse = true;
        if (detail::forced_path == detail::GrowthPath::Dense) sparse = false;
        run.grow_unweighted(sparse);
    }
    run.peel(syndrome, correction, weighted);
    run.reset();
}

void decode_verified(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                     std::span<uint8_t> correction) {
    decode_into(g, syndrome, scratch, correction);
    if (!g.kept_checks) return;
    const Checks& checks = *g.kept_checks;
    if (reproduces_syndrome(checks, correction, syndrome.first(g.n_checks))) return;
    auto x = gf2_solve(checks, g.n_checks, g.n_qubits, syndrome);
    if (x) std::copy(x->begin(), x->end(), correction.begin());
    else std::fill(correction.begin(), correction.end(), uint8_t{0});
}

}  // namespace velnor
