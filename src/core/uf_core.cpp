#include "core/uf_core.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bp/gf2.hpp"
#include "common/scratch.hpp"
#include "core/uf_core_test_hooks.hpp"

namespace velnor {

namespace detail {
namespace {
thread_local GrowthPath forced_path = GrowthPath::None;
// Threads with a forced path. Decodes read the thread-local only while this is non-zero:
// in a shared library every thread-local read is a call.
std::atomic<int> forcing_threads{0};

GrowthPath forced() {
    return forcing_threads.load(std::memory_order_relaxed) != 0 ? forced_path : GrowthPath::None;
}
}  // namespace
void force_growth_path(GrowthPath p) {
    const bool was = forced_path != GrowthPath::None, now = p != GrowthPath::None;
    if (now && !was) forcing_threads.fetch_add(1, std::memory_order_relaxed);
    if (was && !now) forcing_threads.fetch_sub(1, std::memory_order_relaxed);
    forced_path = p;
}
}  // namespace detail

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFFu;
constexpr float kSaturationEps = 2e-6f;
constexpr uint8_t kStateSaturated = 3;
// Cluster flags, meaningful at roots: an odd number of defects; the boundary node inside.
// A cluster grows exactly when its flags are kOdd alone.
constexpr uint8_t kOdd = 1, kHasBoundary = 2;
// Unweighted graphs up to this many edges reset their support bytes with one clear.
constexpr std::size_t kClearAllEdges = 1024;

/// Lists the checks of the syndrome with bit 0 set, ascending, into `out`; returns their
/// number.
std::size_t list_defects(const uint8_t* syn, std::size_t n, uint32_t* out) {
    std::size_t k = 0, c = 0;
    // The first two defects of a step without a test: a step holding any mostly holds one
    // or two, and how many is as good as random. Slots past the count are spare room (the
    // list has one slot more than the graph has nodes); the top bit keeps ctz defined.
    auto take = [&](uint64_t bits, std::size_t base) {
        constexpr uint64_t kTop = uint64_t{1} << 63;
        const uint64_t b0 = bits, b1 = b0 & (b0 - 1);
        out[k] = static_cast<uint32_t>(base + __builtin_ctzll(b0 | kTop));
        out[k + 1] = static_cast<uint32_t>(base + __builtin_ctzll(b1 | kTop));
        k += (b0 != 0) + (b1 != 0);
        for (bits = b1 & (b1 - 1); bits != 0; bits &= bits - 1)
            out[k++] = static_cast<uint32_t>(base + __builtin_ctzll(bits));
    };
#if defined(__SSE2__)
    // Bit 0 of each byte moved to bit 7 (a 16-bit shift carries a byte's bit 0 into the top of
    // that byte only) and gathered one bit per byte, up to 64 bytes a step: whether a step holds
    // a defect is as good as random on sparse syndromes, so the fewer steps the better.
    auto mask16 = [](const uint8_t* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return static_cast<uint64_t>(_mm_movemask_epi8(_mm_slli_epi16(v, 7)));
    };
    for (; c + 64 <= n; c += 64) {
        const uint64_t bits = mask16(syn + c) | mask16(syn + c + 16) << 16 | mask16(syn + c + 32) << 32 |
                              mask16(syn + c + 48) << 48;
        if (bits != 0) take(bits, c);
    }
    if (c + 32 <= n) {
        const uint64_t bits = mask16(syn + c) | mask16(syn + c + 16) << 16;
        if (bits != 0) take(bits, c);
        c += 32;
    }
    if (c + 16 <= n) {
        take(mask16(syn + c), c);
        c += 16;
    }
    if (c < n && n >= 16) {
        // The last 16 bytes, overlapping the bytes already seen, which are shifted out.
        take(mask16(syn + n - 16) >> (c + 16 - n), c);
        return k;
    }
#endif
    auto take_word = [&](uint64_t w, std::size_t base) {
        for (w &= 0x0101010101010101ull; w != 0; w &= w - 1)
            out[k++] = static_cast<uint32_t>(base + (static_cast<unsigned>(__builtin_ctzll(w)) >> 3));
    };
    for (; c + 8 <= n; c += 8) {
        uint64_t w;
        std::memcpy(&w, syn + c, 8);
        take_word(w, c);
    }
    if (c < n && n >= 8) {
        // As above, with the last 8 bytes.
        uint64_t w;
        std::memcpy(&w, syn + n - 8, 8);
        take_word(w >> (8 * (c + 8 - n)), c);
        return k;
    }
    for (; c < n; ++c) {
        if (syn[c] & 1u) out[k++] = static_cast<uint32_t>(c);
    }
    return k;
}

/// Unweighted syndromes whose growth ends within two rounds in one cluster that is a pair of
/// neighbouring defects, or a defect next to the boundary. Growth and peeling would fully
/// grow every edge between the two (and everything else at the lone defect), then reach the
/// second end from the first along the lowest-numbered of those edges and flip its qubit;
/// that edge is the first one in the lower end's adjacency list (ascending edge order). The
/// correction is zero on entry. False, with nothing written, for any other syndrome.
bool decode_adjacent_pair(const CheckGraph& g, std::size_t n_defects, const uint32_t* where, uint8_t* correction) {
    const uint32_t a = where[0];
    // A lone defect pairs with the boundary, the largest node: the far end of its edges.
    const uint32_t b = n_defects == 1 ? static_cast<uint32_t>(g.n_checks) : where[1];
    const uint32_t* adj = g.adj_edges.data();
    const uint32_t* exor = g.edge_ab_xor.data();
    for (uint32_t k = g.adj_offsets[a], kend = g.adj_offsets[a + 1]; k < kend; ++k) {
        const uint32_t e = adj[k];
        if ((exor[e] ^ a) == b) {
            correction[g.edge_q[e]] = 1;
            return true;
        }
    }
    return false;
}

/// Syndromes with more defects than this are never tried with decode_isolated_errors.
constexpr std::size_t kMaxPairedDefects = 16;

/// Unweighted syndromes in which every defect either neighbours exactly one other defect
/// (along one edge or several), which then neighbours it alone, or neighbours no defect but
/// the boundary: an error of isolated single qubits. The first round grows every edge between
/// two defects fully, and no other edge fully, which pairs the defects of the first kind into
/// even clusters; the second grows every edge of each lone defect fully, which joins it to the
/// boundary (its neighbours, none of them defects, join too and change nothing), so growth
/// stops there. Peeling then reaches the higher end of each pair from the lower along the
/// first of their edges in the lower end's adjacency list, and each lone defect from the
/// boundary along the first of its boundary edges (the boundary's list is in edge order too),
/// and flips those qubits. The correction is zero on entry. False, with nothing written, for
/// any other syndrome (a self-loop at a defect included).
bool decode_isolated_errors(const CheckGraph& g, std::size_t n_defects, const uint32_t* where,
                            const uint8_t* syndrome, uint8_t* correction) {
    const auto boundary = static_cast<uint32_t>(g.n_checks);
    const uint32_t* adj = g.adj_edges.data();
    const uint32_t* exor = g.edge_ab_xor.data();
    const uint32_t* off = g.adj_offsets.data();
    uint32_t flips[kMaxPairedDefects];
    std::size_t n_flips = 0;
    for (std::size_t i = 0; i < n_defects; ++i) {
        const uint32_t v = where[i];
        uint32_t partner = kNone32, first = kNone32, to_boundary = kNone32, bad = 0;
        // Without a branch per entry: whether a neighbour is a defect is as good as random.
        // The boundary has no syndrome byte; v's own stands in for it, masked off.
        for (uint32_t k = off[v], kend = off[v + 1]; k < kend; ++k) {
            const uint32_t e = adj[k];
            const uint32_t w = exor[e] ^ v;
            const auto at_boundary = static_cast<uint32_t>(w == boundary);
            const uint32_t is_defect = syndrome[at_boundary ? v : w] & (at_boundary ^ 1u) & 1u;
            const uint32_t take = 0u - (is_defect & static_cast<uint32_t>(partner == kNone32));
            partner = (w & take) | (partner & ~take);
            first = (e & take) | (first & ~take);
            const uint32_t take_b = 0u - (at_boundary & static_cast<uint32_t>(to_boundary == kNone32));
            to_boundary = (e & take_b) | (to_boundary & ~take_b);
            bad |= is_defect & (static_cast<uint32_t>(w != partner) | static_cast<uint32_t>(w == v));
        }
        if (bad != 0) return false;
        if (partner != kNone32) {
            flips[n_flips] = g.edge_q[first];
            n_flips += partner > v;
        } else {
            if (to_boundary == kNone32) return false;
            flips[n_flips++] = g.edge_q[to_boundary];
        }
    }
    for (std::size_t i = 0; i < n_flips; ++i) correction[flips[i]] = 1;
    return true;
}

template <class T>
inline void grow_to(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n, T{});
}

/// Sizes every buffer for this graph. A scratch that already served a graph at least as
/// large does nothing here, so the steady state allocates nothing.
void prepare_scratch(const CheckGraph& g, UfScratch& s) {
    const std::size_t N = g.n_nodes, E = g.n_edges();
    if (N > s.node_capacity) {
        for (auto* v : {&s.parent, &s.member_next, &s.node_round_stamp,
                        &s.node_odd_stamp, &s.root_scan_mark, &s.tree_parent, &s.tree_qubit,
                        &s.bfs_order, &s.local_index, &s.local_parent, &s.local_cursor,
                        &s.odd_roots, &s.touched_nodes})
            grow_to(*v, N);
        grow_to(s.defects, N + 1);  // list_defects writes a slot past the count
        for (auto* v : {&s.rank, &s.cluster_flags, &s.peel_parity, &s.visited}) grow_to(*v, N);
        grow_to(s.local_offsets, N + 1);
        grow_to(s.touched_bits, (N + 63) / 64);
        grow_to(s.grown_mask, N);
        for (std::size_t v = s.node_capacity; v < N; ++v) {
            const auto u = static_cast<uint32_t>(v);
            s.parent[v] = s.member_next[v] = u;
            s.root_scan_mark[v] = kNone32;
        }
        s.node_capacity = N;
    }
    if (E > s.edge_capacity) {
        for (auto* v : {&s.edge_cand_stamp, &s.candidates, &s.newly_saturated, &s.touched_edges,
                        &s.internal_edges})
            grow_to(*v, E);
        // Growth writes one slot past the edges it completes, even when every edge has.
        grow_to(s.newly_grown, E + 1);
        grow_to(s.support, E);
        grow_to(s.cand_state, E);
        grow_to(s.wsupport, E);
        grow_to(s.local_nbr, 2 * E);
        grow_to(s.local_qubit, 2 * E);
        s.edge_capacity = E;
    }
}

/// One decode's view of the graph and scratch; methods are the steps of the algorithm.
/// Buffers are reached through raw pointers cached here: byte stores through the vectors
/// would otherwise force the compiler to reload every vector's data pointer after each one.
/// Lists are fixed-capacity arrays (sized by prepare_scratch) with counts kept here.
class UfRun {
public:
    /// The scratch must have been prepared for g (prepare_scratch); one run serves any number
    /// of decodes on g in turn.
    UfRun(const CheckGraph& g, UfScratch& s) : g_(g), s_(s) {
        ea_ = g.edge_a.data();
        eb_ = g.edge_b.data();
        eq_ = g.edge_q.data();
        exor_ = g.edge_ab_xor.data();
        off_ = g.adj_offsets.data();
        adj_ = g.adj_edges.data();
        parent_ = s.parent.data();
        rank_ = s.rank.data();
        flags_ = s.cluster_flags.data();
        mnext_ = s.member_next.data();
        nround_ = s.node_round_stamp.data();
        nodd_ = s.node_odd_stamp.data();
        gmask_ = s.grown_mask.data();
        ebit_a_ = g.edge_bit_a.data();
        ebit_b_ = g.edge_bit_b.data();
        scan_ = s.root_scan_mark.data();
        tbits_ = s.touched_bits.data();
        support_ = s.support.data();
        wsupport_ = s.wsupport.data();
        ecand_ = s.edge_cand_stamp.data();
        defects_ = s.defects.data();
        odd_ = s.odd_roots.data();
        touched_ = s.touched_nodes.data();
        tedges_ = s.touched_edges.data();
        grown_ = s.newly_grown.data();
    }

    /// Starts a decode of the n defects already listed in the scratch (list_defects): each
    /// gets the parity of an odd singleton.
    void start(std::size_t n) {
        uint8_t* flags = flags_;
        const uint32_t* defects = defects_;
        for (std::size_t i = 0; i < n; ++i) flags[defects[i]] = kOdd;
        n_defects_ = n;
        n_odd_ = n_touched_ = n_tedges_ = 0;
        first_round_ = true;
        edges_listed_ = true;
    }

    /// The node state is already that of singletons (see restore_nodes), so set-up costs
    /// the defects, not the graph.
    void initialise() {
        const std::size_t N = g_.n_nodes;
        flags_[g_.n_checks] = kHasBoundary;
        // Keep every stamp of this decode below the wrap point, so a stale stamp never
        // matches.
        const uint64_t headroom = uint64_t{N} + g_.n_edges() + 16;
        if (uint64_t{s_.stamp_counter} + 2 * headroom + 8 >= kEnd) {
            std::fill(s_.node_round_stamp.begin(), s_.node_round_stamp.end(), 0u);
            std::fill(s_.node_odd_stamp.begin(), s_.node_odd_stamp.end(), 0u);
            s_.stamp_counter = 0;
        }
        if (s_.generation + 1 >= kNone32) {
            std::fill(s_.edge_cand_stamp.begin(), s_.edge_cand_stamp.end(), 0u);
            s_.generation = 0;
        }
        ++s_.generation;
    }

    /// Half-edge growth. Only the partition after each round matters, so edges that are
    /// already fully grown (and therefore already fused) are skipped rather than re-fused,
    /// and each candidate grows as soon as it is found: nothing fuses until the pass ends.
    template <bool kListEdges>
    __attribute__((noinline)) void grow_unweighted(bool sparse) {
        const std::size_t N = g_.n_nodes, E = g_.n_edges();
        // A lone odd cluster needs two rounds per edge it crosses, so a defect r edges from
        // its partner needs 2r + 1 rounds. Within any two rounds every odd cluster either
        // merges or stops growing, so 2N + 2 rounds always suffice; a cap of N + 2 would
        // abandon defects more than about N/2 edges from the boundary.
        // Locals rather than members throughout: a byte store may alias any member, which
        // would make the compiler reload every pointer and count after each one.
        const uint32_t *off = off_, *adj = adj_, *exor = exor_, *ea = ea_, *eb = eb_;
        const uint32_t *mnext = mnext_, *odd = odd_, *nodd = nodd_;
        const uint64_t *gmask = gmask_, *entries = g_.entry_mask.data();
        uint32_t *tedges = tedges_, *grown = grown_;
        uint8_t* support = support_;
        std::size_t n_tedges = n_tedges_;
        for (std::size_t round = 0; round < 2 * N + 2; ++round) {
            if (!find_odd_clusters()) break;
            const uint32_t stamp = round_stamp_;
            const std::size_t tedges_before = n_tedges;
            std::size_t n_grown = 0;
            bool grew = false;
            auto grow = [&](uint32_t e, uint32_t sup, uint32_t inc) {
                if constexpr (kListEdges) {
                    if (sup == 0) tedges[n_tedges++] = e;
                } else {
                    // Also right for an offer without increment: the edge completed
                    // earlier in this pass.
                    grew = true;
                }
                // min(2, sup + inc) without a branch: the sum is 3 only for 1 + 2. Whether
                // an edge completes is as good as random, so the list grows without one too
                // (into the slot past its end, which has room for it).
                // An edge already fully grown, offered with no increment, keeps its support
                // and is not listed again: now ^ sup has bit 1 set exactly when this step
                // completed the edge.
                const uint32_t sum = sup + inc;
                const uint32_t now = sum - ((sum >> 1) & sum);
                support[e] = static_cast<uint8_t>(now);
                grown[n_grown] = e;
                n_grown += (now ^ sup) >> 1;
            };
            if (sparse) {
                const std::size_t n_odd = n_odd_;
                for (std::size_t i = 0; i < n_odd; ++i) {
                    const uint32_t r = odd[i];
                    uint32_t v = r;
                    do {
                        const uint32_t k0 = off[v];
                        const uint64_t all = entries[v];
                        // v lies in an odd cluster; the other end may too. Every entry open
                        // at the start of the pass holds less than full support, so an edge
                        // that holds it now was grown in this pass from an end in an odd
                        // cluster, which means both ends are in one (or it is a self-loop
                        // met at its other entry): it grew by two then, and is not grown
                        // again. Whether that happened is as good as random, so the step
                        // is taken without a branch, with no increment (shifted out).
                        auto offer = [&](uint32_t e) {
                            const uint32_t sup = support[e];
                            grow(e, sup, (1u + (nodd[exor[e] ^ v] == stamp)) >> (sup & 2));
                        };
                        if (all != ~uint64_t{0}) {
                            // Fully grown edges are exactly the entries in v's grown set, so
                            // only the others are visited.
                            for (uint64_t open = ~gmask[v] & all; open != 0; open &= open - 1)
                                offer(adj[k0 + static_cast<uint32_t>(__builtin_ctzll(open))]);
                        } else {
                            for (uint32_t k = k0, kend = off[v + 1]; k < kend; ++k) offer(adj[k]);
                        }
                        v = mnext[v];
                    } while (v != r);
                }
            } else {
                for (std::size_t e = 0; e < E; ++e) {
                    const uint32_t sup = support[e];
                    if (sup == 2) continue;
                    const uint32_t inc = (nodd[ea[e]] == stamp) + (nodd[eb[e]] == stamp);
                    if (inc == 0) continue;
                    grow(static_cast<uint32_t>(e), sup, inc);
                }
            }
            // Every growth step either starts an edge or completes one.
            if (kListEdges ? n_grown == 0 && n_tedges == tedges_before : !grew) break;
            fuse_each<false>(n_grown, [grown](std::size_t i) { return grown[i]; });
        }
        n_tedges_ = n_tedges;
        edges_listed_ = kListEdges;
    }

    void grow_weighted() {
        const std::size_t N = g_.n_nodes, E = g_.n_edges();
        const float* len = g_.edge_len.data();
        uint32_t* cand = s_.candidates.data();
        uint8_t* state = s_.cand_state.data();
        uint32_t* saturated = s_.newly_saturated.data();
        std::size_t n_cand = 0;
        for (std::size_t round = 0; round < E + N + 2; ++round) {
            if (!find_odd_clusters()) return;
            const uint32_t gen = s_.generation;
            for (std::size_t i = 0; i < n_odd_; ++i) {
                const uint32_t r = odd_[i];
                if (scan_[r] == gen) continue;
                uint32_t v = r;
                do {
                    for (uint32_t k = off_[v]; k < off_[v + 1]; ++k) {
                        const uint32_t e = adj_[k];
                        if (ecand_[e] == gen) continue;
                        ecand_[e] = gen;
                        cand[n_cand++] = e;
                    }
                    v = mnext_[v];
                } while (v != r);
                scan_[r] = gen;
            }
            if (n_cand == 0) return;

            // Pass A: time to the next saturation.
            float dt = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < n_cand; ++i) {
                const uint32_t e = cand[i];
                if (wsupport_[e] >= len[e] - kSaturationEps) {
                    state[i] = kStateSaturated;
                    continue;
                }
                const uint8_t rate = static_cast<uint8_t>(is_odd(ea_[e]) + is_odd(eb_[e]));
                state[i] = rate;
                if (rate > 0) {
                    const float t = std::max(0.0f, (len[e] - wsupport_[e]) / static_cast<float>(rate));
                    dt = std::min(dt, t);
                }
            }
            if (std::isinf(dt)) return;  // nothing can grow: best effort

            // Pass B: advance.
            std::size_t n_sat = 0;
            for (std::size_t i = 0; i < n_cand; ++i) {
                const uint8_t st = state[i];
                if (st != 1 && st != 2) continue;
                const uint32_t e = cand[i];
                if (wsupport_[e] == 0.0f) tedges_[n_tedges_++] = e;
                wsupport_[e] += static_cast<float>(st) * dt;
                if (wsupport_[e] >= len[e] - kSaturationEps) {
                    wsupport_[e] = len[e];
                    saturated[n_sat++] = e;
                }
            }
            // Pass C: fuse.
            fuse_each<true>(n_sat, [saturated](std::size_t i) { return saturated[i]; });
            fuse_each<true>(n_cand, [cand, state](std::size_t i) { return state[i] == kStateSaturated ? cand[i] : kNone32; });
        }
    }

    /// Turns the partition into a correction by peeling a spanning forest of the fully grown
    /// edges (the edges every cluster was fused along), leaves first. Edges lying inside a
    /// cluster without having grown are left out: a tree through them can route a defect to
    /// the boundary along a path growth never covered, turning correctable errors into
    /// logical errors.
    void peel(const uint8_t* syndrome, uint8_t* correction, bool weighted) {
        if (n_touched_ == 0) return;
        sort_touched_nodes();
        if (weighted) peel_weighted(syndrome, correction);
        else if (!peel_lone_edges(syndrome, correction)) peel_unweighted(syndrome, correction);
    }

    void reset(bool weighted) {
        if (weighted) {
            for (std::size_t i = 0; i < n_tedges_; ++i) wsupport_[tedges_[i]] = 0.0f;
        } else {
            if (edges_listed_) {
                for (std::size_t i = 0; i < n_tedges_; ++i) support_[tedges_[i]] = 0;
            } else {
                std::memset(support_, 0, g_.n_edges());
            }
        }
        n_tedges_ = 0;
        // Only defects and the ends of fused edges ever leave the singleton state: fusing
        // and path compression write to cluster members alone, and a cluster's members are
        // its defects and the ends of the edges it was fused along. A defect no edge was
        // fused at changed only its parity and, in weighted growth, its scan mark.
        restore_nodes(touched_, n_touched_, weighted);
        uint8_t* flags = flags_;
        uint32_t* scan = scan_;
        for (std::size_t i = 0; i < n_defects_; ++i) flags[defects_[i]] = 0;
        if (weighted) {
            for (std::size_t i = 0; i < n_defects_; ++i) scan[defects_[i]] = kNone32;
        }
        flags_[g_.n_checks] = 0;
    }

private:
    uint32_t fresh_stamp() { return ++s_.stamp_counter; }

    /// Back to a singleton cluster without parity, the state every node has between decodes.
    /// Scan marks are written by weighted growth only.
    void restore_nodes(const uint32_t* nodes, std::size_t n, bool weighted) {
        uint32_t *parent = parent_, *mnext = mnext_, *scan = scan_;
        uint64_t* gmask = gmask_;
        uint8_t *rank = rank_, *flags = flags_;
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t v = nodes[i];
            parent[v] = mnext[v] = v;
            gmask[v] = 0;
            rank[v] = flags[v] = 0;
        }
        if (weighted) {
            for (std::size_t i = 0; i < n; ++i) scan[nodes[i]] = kNone32;
        }
    }

    uint32_t find(uint32_t x) { return find_in(parent_, x); }

    /// Root of x, halving the path. Nodes are mostly roots or a step below one, and which
    /// is as good as random, so those two cases share one test; only deeper nodes loop.
    /// Compression never changes a root, so the partition and its roots are the same
    /// whatever path it takes.
    static uint32_t find_in(uint32_t* parent, uint32_t x) {
        const uint32_t p = parent[x], gp = parent[p];
        if (__builtin_expect(gp == p, 1)) return p;
        parent[x] = gp;
        x = gp;
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    /// Lists the roots of the odd clusters and marks every member of them for is_odd; false
    /// when there are none. Every defect starts as an odd singleton, and clusters only change
    /// by merging along edges grown from odd clusters, so each odd cluster of a round contains
    /// an odd cluster of the round before: the previous roots are the only places to look.
    bool find_odd_clusters() {
        round_stamp_ = fresh_stamp();
        const uint32_t stamp = round_stamp_;
        if (first_round_) {
            // Every defect is still an odd singleton, its own root and only member.
            first_round_ = false;
            const std::size_t n = n_defects_;
            uint32_t *odd = odd_, *nodd = nodd_;
            const uint32_t* defects = defects_;
            for (std::size_t i = 0; i < n; ++i) {
                const uint32_t v = defects[i];
                odd[i] = v;
                nodd[v] = stamp;
            }
            n_odd_ = n;
            return n != 0;
        }
        const uint32_t* from = odd_;
        const std::size_t n_from = n_odd_;
        std::size_t n = 0;
        for (std::size_t i = 0; i < n_from; ++i) {
            const uint32_t r = find(from[i]);
            if (flags_[r] == kOdd && nround_[r] != stamp) {
                nround_[r] = stamp;
                odd_[n++] = r;
            }
        }
        n_odd_ = n;
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t r = odd_[i];
            uint32_t v = r;
            do {
                nodd_[v] = stamp;
                v = mnext_[v];
            } while (v != r);
        }
        return n != 0;
    }

    /// Whether x lies in an odd cluster at the start of the current round.
    uint32_t is_odd(uint32_t x) const { return nodd_[x] == round_stamp_ ? 1u : 0u; }

    /// Fuses edge_at(i) for i < n, skipping kNone32. Every grown edge is fused exactly once;
    /// it marks its entry in both ends' grown sets (a self-loop its two entries), and a node
    /// is touched when the first edge at it is fused.
    template <bool kWeighted, class EdgeAt>
    void fuse_each(std::size_t n, EdgeAt edge_at) {
        const uint32_t *ea = ea_, *eb = eb_;
        const uint8_t *bit_a = ebit_a_, *bit_b = ebit_b_;
        uint64_t* gmask = gmask_;
        uint32_t *parent = parent_, *mnext = mnext_, *scan = scan_;
        uint8_t *rank = rank_, *flags = flags_;
        uint64_t* tbits = tbits_;
        std::size_t n_touched = n_touched_;
        // Without a branch: whether an end is new to the forest is as good as random.
        auto count_at = [&](uint32_t v, uint8_t bit) {
            const uint64_t before = gmask[v];
            gmask[v] = before | uint64_t{1} << bit;
            const uint64_t fresh = before == 0 ? 1 : 0;
            n_touched += fresh;
            tbits[v >> 6] |= fresh << (v & 63);
        };
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t e = edge_at(i);
            if (e == kNone32) continue;
            const uint32_t a = ea[e], b = eb[e];
            count_at(a, bit_a[e]);
            count_at(b, bit_b[e]);
            const uint32_t ra = find_in(parent, a), rb = find_in(parent, b);
            if (ra == rb) continue;
            uint32_t root = ra, other = rb;
            if (rank[ra] < rank[rb]) {
                root = rb;
                other = ra;
            } else if (rank[ra] == rank[rb]) {
                ++rank[ra];
            }
            parent[other] = root;
            // Parities add; the boundary lies in at most one of two distinct clusters, so its
            // flag adds too.
            flags[root] ^= flags[other];
            // Members form a ring through each cluster: exchanging the successors of one
            // member of each joins the two rings.
            const uint32_t after_root = mnext[root];
            mnext[root] = mnext[other];
            mnext[other] = after_root;
            if constexpr (kWeighted) {  // a merged cluster must be scanned again
                scan[root] = kNone32;
                scan[other] = kNone32;
            }
        }
        n_touched_ = n_touched;
    }

    /// Peeling when every touched node has exactly one fully grown edge (among its first 63
    /// entries): the grown edges are then disjoint, each a tree of its own whose search starts
    /// at its boundary end or else at its lower end, so the defect at the other end, if there
    /// is one, flips the edge's qubit. False, with nothing written, for any other forest.
    bool peel_lone_edges(const uint8_t* syndrome, uint8_t* correction) const {
        const uint32_t* touched = touched_;
        const uint64_t* gmask = gmask_;
        const std::size_t T = n_touched_;
        for (std::size_t j = 0; j < T; ++j) {
            const uint64_t m = gmask[touched[j]];
            if ((m & (m - 1)) != 0 || (m >> 63) != 0) return false;
        }
        const auto boundary = static_cast<uint32_t>(g_.n_checks);
        const uint32_t *off = off_, *adj = adj_, *exor = exor_, *eq = eq_;
        for (std::size_t j = 0; j < T; ++j) {
            const uint32_t v = touched[j];
            const uint32_t e = adj[off[v] + static_cast<uint32_t>(__builtin_ctzll(gmask[v]))];
            const uint32_t w = exor[e] ^ v;
            if (w < v) continue;  // met from its lower end
            correction[eq[e]] ^= static_cast<uint8_t>(syndrome[w == boundary ? v : w] & 1u);
        }
        return true;
    }

    /// Walks the search order backwards: a non-root node with odd parity flips the qubit of
    /// its tree edge and hands the parity to its parent; roots keep what reaches them.
    void peel_leaves_first(const uint32_t* order, std::size_t len, const uint32_t* tparent, const uint32_t* tqubit,
                           uint8_t* pp, uint8_t* correction) const {
        // Branch-free: whether a node hands on a parity is as good as random. Roots hold
        // tree qubit 0 and never flip it.
        for (std::size_t i = len; i-- > 0;) {
            const uint32_t v = order[i];
            const uint32_t up = tparent[v];
            const uint8_t f = static_cast<uint8_t>(pp[v] & (up != v ? 1u : 0u));
            correction[tqubit[v]] ^= f;
            pp[up] ^= f;
        }
    }

    /// Fills the touched-node list in ascending order from the touched bitmap (linear in
    /// N/64 plus the touched count) and clears the bitmap for the next decode.
    void sort_touched_nodes() {
        const std::size_t words = (g_.n_nodes + 63) / 64;
        std::size_t n = 0;
        for (std::size_t w = 0; w < words; ++w) {
            uint64_t x = tbits_[w];
            if (!x) continue;
            tbits_[w] = 0;
            while (x) {
                touched_[n++] = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(x)));
                x &= x - 1;
            }
        }
    }

    /// Unweighted forest: the tree edges of a node are its fully grown edges in ascending
    /// edge index, which is the order of the graph's own adjacency lists, so the search runs
    /// on the graph directly. Roots: the boundary first, then touched nodes ascending.
    void peel_unweighted(const uint8_t* syndrome, uint8_t* correction) {
        const uint32_t stamp = fresh_stamp();  // marks visited nodes
        uint32_t* visited = nround_;
        uint32_t* order = s_.bfs_order.data();
        uint32_t* tparent = s_.tree_parent.data();
        uint32_t* tqubit = s_.tree_qubit.data();
        uint8_t* pp = s_.peel_parity.data();
        const auto boundary = static_cast<uint32_t>(g_.n_checks);
        const std::size_t T = n_touched_;
        const uint32_t *off = off_, *adj = adj_, *exor = exor_, *eq = eq_, *touched = touched_;
        const uint64_t* gmask = gmask_;
        const uint8_t* support = support_;

        // Every touched node is reached once, as a root or from its tree parent, and takes its
        // parity then.
        pp[boundary] = 0;
        // Roots: the boundary (j = 0) when touched, then the unvisited touched nodes ascending.
        // One search ends before the next begins, so one queue serves them all.
        const bool boundary_first = touched[T - 1] == boundary;
        std::size_t len = 0, head = 0;
        for (std::size_t j = boundary_first ? 0 : 1; j <= T; ++j) {
            const uint32_t root = j == 0 ? boundary : touched[j - 1];
            if (j != 0 && visited[root] == stamp) continue;
            visited[root] = stamp;
            if (j != 0) pp[root] = syndrome[root] & 1u;
            tparent[root] = root;
            tqubit[root] = 0;  // never applied: a root has no tree edge
            order[len++] = root;
            while (head < len) {
                const uint32_t u = order[head++];
                auto reach = [&](uint32_t e) {
                    const uint32_t w = exor[e] ^ u;
                    if (visited[w] == stamp) return;
                    visited[w] = stamp;
                    // Only the boundary has no syndrome byte; its parity was set above.
                    if (w != boundary) pp[w] = syndrome[w] & 1u;
                    tparent[w] = u;
                    tqubit[w] = eq[e];
                    order[len++] = w;
                };
                // The grown entries in list order: the first 63 straight from u's grown set,
                // any later ones by their support.
                const uint32_t k0 = off[u];
                const uint64_t m = gmask[u];
                for (uint64_t low = m & ~(uint64_t{1} << 63); low != 0; low &= low - 1)
                    reach(adj[k0 + static_cast<uint32_t>(__builtin_ctzll(low))]);
                if (m >> 63) {
                    for (uint32_t k = k0 + 63, kend = off[u + 1]; k < kend; ++k) {
                        if (support[adj[k]] == 2) reach(adj[k]);
                    }
                }
            }
        }
        peel_leaves_first(order, len, tparent, tqubit, pp, correction);
    }

    /// Weighted forest: the fully grown edges ordered by growth length (ties by edge index),
    /// thinned to a minimum spanning forest, searched breadth-first over local indices.
    void peel_weighted(const uint8_t* syndrome, uint8_t* correction) {
        const std::size_t T = n_touched_;
        uint32_t* local = s_.local_index.data();
        for (std::size_t j = 0; j < T; ++j) local[touched_[j]] = static_cast<uint32_t>(j);

        const float* len = g_.edge_len.data();
        uint32_t* internal = s_.internal_edges.data();
        std::size_t n_int = 0;
        for (std::size_t i = 0; i < n_tedges_; ++i) {
            const uint32_t e = tedges_[i];
            if (wsupport_[e] >= len[e] - kSaturationEps) internal[n_int++] = e;
        }
        std::sort(internal, internal + n_int, [len](uint32_t x, uint32_t y) {
            return len[x] < len[y] || (len[x] == len[y] && x < y);
        });
        uint32_t* lparent = s_.local_parent.data();
        for (std::size_t j = 0; j < T; ++j) lparent[j] = static_cast<uint32_t>(j);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n_int; ++i) {
            const uint32_t e = internal[i];
            const uint32_t a = find_in(lparent, local[ea_[e]]);
            const uint32_t b = find_in(lparent, local[eb_[e]]);
            if (a == b) continue;
            lparent[a] = b;
            internal[kept++] = e;
        }

        uint32_t* off = s_.local_offsets.data();
        uint32_t* cursor = s_.local_cursor.data();
        uint32_t* nbr = s_.local_nbr.data();
        uint32_t* nq = s_.local_qubit.data();
        std::fill(off, off + T + 1, 0u);
        for (std::size_t i = 0; i < kept; ++i) {
            ++off[local[ea_[internal[i]]] + 1];
            ++off[local[eb_[internal[i]]] + 1];
        }
        for (std::size_t j = 0; j < T; ++j) off[j + 1] += off[j];
        std::copy(off, off + T, cursor);
        for (std::size_t i = 0; i < kept; ++i) {
            const uint32_t e = internal[i];
            const uint32_t la = local[ea_[e]], lb = local[eb_[e]];
            uint32_t p = cursor[la]++;
            nbr[p] = lb;
            nq[p] = eq_[e];
            p = cursor[lb]++;
            nbr[p] = la;
            nq[p] = eq_[e];
        }
        uint8_t* pp = s_.peel_parity.data();
        uint8_t* visited = s_.visited.data();
        uint32_t* tparent = s_.tree_parent.data();
        uint32_t* tqubit = s_.tree_qubit.data();
        uint32_t* order = s_.bfs_order.data();
        for (std::size_t j = 0; j < T; ++j) {
            const uint32_t v = touched_[j];
            pp[j] = v < g_.n_checks ? (syndrome[v] & 1u) : 0;
            visited[j] = 0;
        }

        std::size_t order_len = 0;
        auto search_from = [&](uint32_t root) {
            visited[root] = 1;
            tparent[root] = root;
            tqubit[root] = 0;  // never applied: a root has no tree edge
            std::size_t head = order_len;
            order[order_len++] = root;
            while (head < order_len) {
                const uint32_t u = order[head++];
                for (uint32_t p = off[u]; p < off[u + 1]; ++p) {
                    const uint32_t w = nbr[p];
                    if (visited[w]) continue;
                    visited[w] = 1;
                    tparent[w] = u;
                    tqubit[w] = nq[p];
                    order[order_len++] = w;
                }
            }
        };
        if (touched_[T - 1] == g_.n_checks) search_from(static_cast<uint32_t>(T - 1));
        for (std::size_t j = 0; j < T; ++j) {
            if (!visited[j]) search_from(static_cast<uint32_t>(j));
        }
        peel_leaves_first(order, order_len, tparent, tqubit, pp, correction);
    }

    const CheckGraph& g_;
    UfScratch& s_;
    const uint32_t *ea_, *eb_, *eq_, *exor_, *off_, *adj_;
    uint32_t *parent_, *mnext_, *nround_, *nodd_, *scan_;
    uint64_t* gmask_;
    const uint8_t *ebit_a_, *ebit_b_;
    uint8_t *rank_, *flags_, *support_;
    float* wsupport_;
    uint32_t* ecand_;
    uint64_t* tbits_;
    uint32_t *defects_, *odd_, *touched_, *tedges_, *grown_;
    std::size_t n_defects_ = 0, n_odd_ = 0, n_touched_ = 0, n_tedges_ = 0;
    uint32_t round_stamp_ = 0;
    bool first_round_ = true;
    bool edges_listed_ = true;  ///< touched_edges lists every edge with support
};

}  // namespace

namespace {

/// Growth and peeling of the n defects listed in the scratch. Kept out of line so that the
/// row loop around the cheap cases stays small.
__attribute__((noinline)) void grow_and_peel(const CheckGraph& g, UfRun& run, std::size_t n_defects,
                                             const uint8_t* syndrome, uint8_t* correction) {
    const bool weighted = g.is_weighted();
    run.start(n_defects);
    run.initialise();
    if (weighted) {
        run.grow_weighted();
    } else {
        // Walking the odd clusters' open entries beats scanning every edge even when half
        // the nodes are defects (rotated surface code, error rates up to 0.3); the scan is
        // kept for syndromes denser than that.
        bool sparse = 4 * n_defects < 3 * g.n_nodes;
        const detail::GrowthPath forced = detail::forced();
        if (forced == detail::GrowthPath::Sparse) sparse = true;
        if (forced == detail::GrowthPath::Dense) sparse = false;
        // On small graphs clearing every support byte afterwards is cheaper than listing
        // the edges growth starts (a branch per growth step that is as good as random).
        if (g.n_edges() <= kClearAllEdges) run.grow_unweighted<false>(sparse);
        else run.grow_unweighted<true>(sparse);
    }
    run.peel(syndrome, correction, weighted);
    run.reset(weighted);
}

/// One syndrome of g (n_checks bytes) into its zeroed correction, on a run of g.
inline void decode_row(const CheckGraph& g, UfRun& run, uint32_t* defects, const uint8_t* syndrome,
                       uint8_t* correction) {
    // Most shots at low error rates have no defect, or one error's worth: they cost a pass
    // over the syndrome and, for one error, a walk over one adjacency list.
    const std::size_t n_defects = list_defects(syndrome, g.n_checks, defects);
    if (n_defects == 0) return;
    if (n_defects <= kMaxPairedDefects && !g.is_weighted() && detail::forced() == detail::GrowthPath::None) {
        if (n_defects <= 2 && decode_adjacent_pair(g, n_defects, defects, correction)) return;
        // The more errors, the less likely every one of them is isolated: beyond a few
        // defects the shape is only tried while they are sparse (one check in eight at most).
        if (n_defects > 1 && (n_defects <= 4 || 8 * n_defects <= g.n_checks) &&
            decode_isolated_errors(g, n_defects, defects, syndrome, correction))
            return;
    }
    grow_and_peel(g, run, n_defects, syndrome, correction);
}

}  // namespace

void decode_into(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction) {
    std::memset(correction.data(), 0, correction.size());
    prepare_scratch(g, scratch);
    UfRun run(g, scratch);
    decode_row(g, run, scratch.defects.data(), syndrome.data(), correction.data());
}

void decode_rows_auto(const CheckGraph& g, const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                      UfScratch& scratch, uint8_t* corrections) {
    const std::size_t nc = g.n_checks, nq = g.n_qubits;
    if (g.kept_checks) {
        for (std::size_t i = 0; i < n_rows; ++i)
            decode_verified(g, {syndromes + i * stride, nc}, scratch, {corrections + i * nq, nq});
        return;
    }
    // Set up once for all rows: the buffers' addresses stay put while the graph is the same.
    prepare_scratch(g, scratch);
    UfRun run(g, scratch);
    uint32_t* defects = scratch.defects.data();
    // Corrections are zeroed a block of rows at a time: on small codes a call per row would
    // cost as much as the clearing; blocks stay within 2 KiB, which is cleared with vector
    // stores and is still in cache when its rows are decoded.
    const std::size_t block = std::max<std::size_t>(1, 2048 / std::max<std::size_t>(nq, 1));
    for (std::size_t b = 0; b < n_rows; b += block) {
        const std::size_t end = std::min(n_rows, b + block);
        std::memset(corrections + b * nq, 0, (end - b) * nq);
        for (std::size_t i = b; i < end; ++i) decode_row(g, run, defects, syndromes + i * stride, corrections + i * nq);
    }
}

void decode_verified(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                     std::span<uint8_t> correction) {
    decode_into(g, syndrome, scratch, correction);
    if (!g.kept_checks) return;
    const Checks& checks = *g.kept_checks;
    if (reproduces_syndrome(checks, correction, syndrome.first(g.n_checks))) return;
    Lease<Gf2Scratch> gf2;
    if (!gf2_solve_into(checks, g.n_checks, g.n_qubits, syndrome, *gf2, correction))
        std::fill(correction.begin(), correction.end(), uint8_t{0});
}

}  // namespace velnor
