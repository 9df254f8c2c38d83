// Decoding with the Blossom decoder: the defects' k-nearest candidate pairs (read from the
// stored paths or found by bounded searches), the exact or large-set matching, the paths of
// the matched pairs flipped with their parity tracked, and the repair of an unfaithful
// result.
#include "matching/blossom.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "bp/gf2.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "core/uf_core.hpp"
#include "matching/blossom_paths.hpp"
#include "matching/flood_match.hpp"
#include "matching/fusion_mwpm.hpp"
#include "matching/mwpm.hpp"

namespace velnor {

using namespace blossom_detail;

namespace {

/// Buffers of the k-nearest search: visit stamps (no reset pass between searches), node
/// queue, and a binary heap for weighted graphs.
struct NearScratch {
    std::vector<uint32_t> stamp;
    std::vector<uint32_t> settled;
    std::vector<double> dist;
    std::vector<uint32_t> queue;
    std::vector<std::pair<double, uint32_t>> heap;
    uint32_t current = 0;

    uint32_t begin(std::size_t n) {
        if (stamp.size() < n) {
            stamp.resize(n, 0);
            settled.resize(n, 0);
            dist.resize(n, kInf);
        }
        if (++current == 0) {  // wrapped: forget every old stamp
            std::fill(stamp.begin(), stamp.end(), 0u);
            std::fill(settled.begin(), settled.end(), 0u);
            current = 1;
        }
        heap.clear();
        return current;
    }
};

/// The k-nearest search of one defect, without predecessors: it settles nodes exactly as
/// search() does and calls emit(defect index, distance) for every other defect it settles,
/// until emit returns false.
template <class Emit>
void nearest_defects(const BlossomGraph& g, uint32_t source, const int32_t* dindex, NearScratch& ns, Emit&& emit) {
    const uint32_t st = ns.begin(g.n_nodes);
    uint32_t* stamp = ns.stamp.data();
    const uint32_t* off = g.offsets.data();
    const uint32_t* nb = g.neighbour32.data();
    if (g.uniform) {
        // Breadth-first, level by level: every edge counts 1. Each node enters the queue at
        // most once; the branch-free append below may also write one slot past the last
        // entry, hence n_nodes + 1 slots.
        if (ns.queue.size() < g.n_nodes + 1) ns.queue.resize(g.n_nodes + 1);
        uint32_t* queue = ns.queue.data();
        stamp[source] = st;
        queue[0] = source;
        std::size_t head = 0, tail = 1, level_end = 1;
        double level = 0.0;
        while (head < tail) {
            if (head == level_end) {
                level += 1.0;
                level_end = tail;
            }
            const uint32_t u = queue[head++];
            if (dindex[u] >= 0 && u != source && !emit(static_cast<uint32_t>(dindex[u]), level)) return;
            for (uint32_t k = off[u], kend = off[u + 1]; k < kend; ++k) {
                const uint32_t v = nb[k];
                const bool fresh = stamp[v] != st;
                stamp[v] = st;
                queue[tail] = v;
                tail += fresh;
            }
        }
        return;
    }
    // Dijkstra with the same tie rules as search(): `stamp` marks a finite tentative distance,
    // `settled` a node already popped and reported.
    double* dist = ns.dist.data();
    uint32_t* settled = ns.settled.data();
    auto greater = [](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
        return a.first > b.first || (a.first == b.first && a.second > b.second);
    };
    stamp[source] = st;
    dist[source] = 0.0;
    ns.heap.emplace_back(0.0, source);
    while (!ns.heap.empty()) {
        std::pop_heap(ns.heap.begin(), ns.heap.end(), greater);
        const auto [d, u] = ns.heap.back();
        ns.heap.pop_back();
        if (d > dist[u] + kTol || settled[u] == st) continue;
        settled[u] = st;
        const double du = dist[u];
        if (u != source && dindex[u] >= 0 && !emit(static_cast<uint32_t>(dindex[u]), du)) return;
        for (uint32_t k = off[u]; k < off[u + 1]; ++k) {
            const uint32_t v = nb[k];
            if (settled[v] == st) continue;  // final, as in search()
            const double nd = du + g.weight[k];
            const double dv = stamp[v] == st ? dist[v] : kInf;
            if (nd < dv - kTol) {
                stamp[v] = st;
                dist[v] = nd;
                ns.heap.emplace_back(nd, v);
                std::push_heap(ns.heap.begin(), ns.heap.end(), greater);
            }
        }
    }
}

/// One k-nearest result: the target defect, its distance, and its path (qubits from the
/// target back to the source) as a range of the defect's path buffer.
struct Neighbour {
    uint32_t target;
    double dist;
};

struct DefectNeighbours {
    std::vector<Neighbour> list;
};

constexpr uint32_t kNoEntry = ~uint32_t{0};

/// One node settled by one defect's ball: its distance from the defect, the entry of its
/// predecessor in the same ball (the path back), and the next entry at the same node (the
/// balls reaching a node are chained, latest ball first).
struct BallEntry {
    double dist;
    uint32_t node;
    uint32_t owner;
    uint32_t pred;
    int32_t pred_qubit;
    uint32_t next;
};

/// A pair of defects i < j whose balls meet closer than both boundary paths: its distance
/// and where the shortest meeting happens (an entry of each ball, joined by `qubit`'s edge,
/// or the same node when the qubit is -1).
struct BallPair {
    uint32_t i, j;
    double dist;
    uint32_t e, f;
    int32_t qubit;
};

/// Per-node state of one ball search in one record, so that a relaxation touches one
/// cache line: the tentative distance, the stamps that make it this search's, the path back,
/// and the node's entry in the current ball.
struct alignas(32) BallNode {
    double dist;
    uint32_t seen;  ///< search stamp: dist and pred belong to this search
    uint32_t done;  ///< search stamp: settled
    uint32_t pred;
    int32_t pred_q;
    uint32_t entry;
    uint32_t unused;
};

/// Per-node state of one decode: the chain of ball entries at the node, and whether the node
/// is a defect (and which).
struct DecodeNode {
    uint32_t head;
    uint32_t head_mark;  ///< decode stamp of head
    uint32_t defect_mark;  ///< decode stamp of defect_of
    uint32_t defect_of;
};

/// What a ball search does after settling a node: relax its edges, leave them (and end the
/// search once the node's distance band is settled), or end at once.
enum class Settle { Relax, Finish, Stop };

/// Buffers of the ball searches. Per-node records are stamped (per search, per decode) so
/// that nothing is reset in proportion to the graph.
struct BallScratch {
    std::vector<BallNode> node;
    std::vector<DecodeNode> at;
    std::vector<std::pair<double, uint32_t>> heap;
    std::vector<uint32_t> band_head, queue_node, queue_next;  ///< band queue: one list per band
    std::vector<BallEntry> entries;
    std::vector<uint32_t> ball_begin;  ///< l + 1: the entries of ball i
    std::vector<std::pair<uint32_t, uint32_t>> exits;  ///< (entry, adjacency slot) relaxed past the radius
    std::vector<BallPair> pairs;       ///< per defect j ascending, its partners i < j
    std::vector<uint32_t> pair_begin;  ///< l + 1
    std::vector<uint32_t> best_of, best_mark;
    std::vector<uint32_t> nearest;                 ///< per defect: nearest defect, or kNoEntry
    std::vector<double> y;                         ///< per defect: its dual in the local matching
    std::vector<uint32_t> mate;                    ///< per defect: its partner there, or kNoEntry
    std::vector<uint8_t> half;                     ///< per defect: y at most half its nearest distance
    std::vector<int32_t> path;                     ///< per defect: qubits of the path to its nearest
    std::vector<uint32_t> path_begin;              ///< l + 1
    std::vector<uint32_t> cluster, cluster_size, cluster_fill, member, local;  ///< clusters of linked defects
    std::vector<std::size_t> matrix_at;                                         ///< per cluster: its weight matrix
    std::vector<int64_t> cluster_partner;
    std::vector<uint32_t> order;  ///< per defect: its ball, or kNoEntry
    std::vector<uint8_t> rest;              ///< per defect: left out of the proven local matching
    std::vector<uint32_t> sel, sel_node;    ///< the defects whose balls grow: index, node
    std::vector<double> sel_radius;         ///< and their boundary distances
    std::vector<BallEntry> local_entries;   ///< the local searches' balls, kept past the growth
    std::vector<uint32_t> local_begin;
    uint32_t search_stamp = 0, decode_stamp = 0;

    void fit(std::size_t n) {
        if (node.size() >= n) return;
        node.resize(n, BallNode{kInf, 0, 0, 0, -1, 0, 0});
        at.resize(n, DecodeNode{kNoEntry, 0, 0, 0});
    }
    uint32_t next_search() {
        if (++search_stamp == 0) {
            for (BallNode& r : node) r.seen = r.done = 0;
            search_stamp = 1;
        }
        return search_stamp;
    }
    uint32_t next_decode() {
        if (++decode_stamp == 0) {
            for (DecodeNode& r : at) r.head_mark = r.defect_mark = 0;
            decode_stamp = 1;
        }
        return decode_stamp;
    }
};

/// Most distance bands a band-queue search may span; wider searches use the binary heap.
constexpr std::size_t kMaxBands = 4096;

/// Dijkstra from `src` over the nodes within `limit`, never through `boundary`. Every edge
/// weighs at least the graph's smallest weight w, so a node settled at distance d only
/// relaxes nodes to d + w or more: with bands of width just under w, no node can improve
/// another of its own band, and settling the bands in order, each band's nodes in any order,
/// gives every node its exact distance. Beyond kMaxBands bands (or with zero weights) a
/// binary heap settles by (distance, node). on_settle(u, d) says what follows; on_beyond(u,
/// k) hears of every edge slot k from a settled u to an unsettled node beyond the limit.
template <class OnSettle, class OnBeyond>
void ball_search(const BlossomGraph& g, uint32_t src, double limit, uint32_t boundary, BallScratch& b,
                 OnSettle&& on_settle, OnBeyond&& on_beyond) {
    const uint32_t st = b.next_search();
    BallNode* node = b.node.data();
    const uint32_t* off = g.offsets.data();
    const uint32_t* nb = g.neighbour32.data();
    const double* wt = g.weight.data();
    const uint32_t* qb = g.qubit.data();
    const bool uniform = g.uniform;
    auto relax = [&](uint32_t u, double du, auto&& push) {
        for (uint32_t k = off[u], kend = off[u + 1]; k < kend; ++k) {
            const uint32_t v = nb[k];
            if (v == boundary) continue;
            BallNode& r = node[v];
            if (r.done == st) continue;
            const double nd = du + (uniform ? 1.0 : wt[k]);
            if (nd > limit) {
                on_beyond(u, k);
                continue;
            }
            if (r.seen != st || nd < r.dist) {
                r.seen = st;
                r.dist = nd;
                r.pred = u;
                r.pred_q = static_cast<int32_t>(qb[k]);
                push(nd, v);
            }
        }
    };
    node[src].seen = st;
    node[src].dist = 0.0;
    const double step = uniform ? 1.0 : g.min_weight;
    // The margin keeps a step of w strictly more than one band wide through any rounding.
    const double inv = step > 0.0 ? 1.0 / (step * (1.0 - 1e-9)) : kInf;
    if (limit * inv < static_cast<double>(kMaxBands)) {
        const std::size_t bands = static_cast<std::size_t>(limit * inv) + 1;
        b.band_head.assign(bands, kNoEntry);
        b.queue_node.clear();
        b.queue_next.clear();
        std::size_t band = 0;
        auto push = [&](double d, uint32_t v) {
            // Never into the band being settled (which the bound above already rules out).
            const std::size_t k = std::min(bands - 1, std::max(band + 1, static_cast<std::size_t>(d * inv)));
            b.queue_node.push_back(v);
            b.queue_next.push_back(b.band_head[k]);
            b.band_head[k] = static_cast<uint32_t>(b.queue_node.size() - 1);
        };
        b.queue_node.push_back(src);
        b.queue_next.push_back(kNoEntry);
        b.band_head[0] = 0;
        for (; band < bands; ++band) {
            bool finish = false;
            for (uint32_t q = b.band_head[band]; q != kNoEntry; q = b.queue_next[q]) {
                const uint32_t u = b.queue_node[q];
                BallNode& r = node[u];
                if (r.done == st) continue;
                r.done = st;
                const Settle s = on_settle(u, r.dist);
                if (s == Settle::Stop) return;
                if (s == Settle::Finish) {
                    finish = true;
                    continue;
                }
                relax(u, r.dist, push);
            }
            if (finish) return;
        }
        return;
    }
    auto greater = [](const std::pair<double, uint32_t>& x, const std::pair<double, uint32_t>& y) {
        return x.first > y.first || (x.first == y.first && x.second > y.second);
    };
    auto push = [&](double d, uint32_t v) {
        b.heap.emplace_back(d, v);
        std::push_heap(b.heap.begin(), b.heap.end(), greater);
    };
    b.heap.clear();
    b.heap.emplace_back(0.0, src);
    while (!b.heap.empty()) {
        std::pop_heap(b.heap.begin(), b.heap.end(), greater);
        const auto [du, u] = b.heap.back();
        b.heap.pop_back();
        BallNode& r = node[u];
        if (r.done == st || du > r.dist) continue;
        r.done = st;
        if (on_settle(u, du) != Settle::Relax) return;  // the first of its band is the least
        relax(u, du, push);
    }
}

/// Per-thread state of one decode, kept between decodes so that steady decoding reuses it.
struct DecodeScratch {
    std::vector<uint32_t> bucket_start;  ///< edge ordering: counting sort by first vertex
    std::vector<MatchEdge> sorted;
    std::vector<int32_t> defect_index;  ///< per node: defect index or -1
    std::vector<uint32_t> defects;
    std::vector<DefectNeighbours> neighbours;
    std::vector<MatchEdge> edges;
    std::vector<int64_t> partner;
    std::vector<double> bd;
    std::vector<uint32_t> mrank;  ///< l x l: settle rank of defect j in defect i's search
    std::vector<double> mdist;    ///< l x l: its distance
    std::vector<int64_t> mweight; ///< l x l: that distance in fixed point
    std::vector<uint64_t> rank_bits;
    std::vector<int64_t> wmat;  ///< V x V candidate weights for the exact matcher (upper triangle)
    std::vector<uint32_t> limit;  ///< per defect: rank of the last defect its list holds
    std::vector<uint8_t> parity;    ///< per check: parity of the correction; all 0 between decodes
    std::vector<uint32_t> touched;  ///< checks whose parity was toggled
    BallScratch balls;
};

/// Number of set bits (portable builds have no popcount instruction to rely on).
inline std::size_t bit_count(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

/// Collects the checks whose byte is exactly 1, ascending, into the first `count` entries of
/// `out` (which keeps at least one slot per check); true when some byte is neither 0 nor 1.
/// Zero words are skipped eight bytes at a time.
bool collect_defects(std::span<const uint8_t> s, std::vector<uint32_t>& out, std::size_t& count) {
    const uint8_t* p = s.data();
    const std::size_t n = s.size();
    if (out.size() < n + 1) out.resize(n + 1);
    uint32_t* dst = out.data();
    count = 0;
    uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w == 0) continue;
        high |= w & 0xFEFEFEFEFEFEFEFEull;
        for (std::size_t k = 0; k < 8; ++k) {  // appended without branching on the byte
            dst[count] = static_cast<uint32_t>(i + k);
            count += p[i + k] == 1;
        }
    }
    for (; i < n; ++i) {
        high |= p[i] & 0xFEu;
        dst[count] = static_cast<uint32_t>(i);
        count += p[i] == 1;
    }
    return high != 0;
}

/// Orders edges by (first, second, weight) and keeps the lightest of each (first, second):
/// a counting sort on the first vertex, then a small sort inside each bucket.
void order_and_dedupe(std::vector<MatchEdge>& edges, std::size_t n_vertices, DecodeScratch& ds) {
    auto& start = ds.bucket_start;
    start.assign(n_vertices + 1, 0);
    for (const MatchEdge& e : edges) ++start[e.a + 1];
    for (std::size_t v = 0; v < n_vertices; ++v) start[v + 1] += start[v];
    ds.sorted.resize(edges.size());
    for (const MatchEdge& e : edges) ds.sorted[start[e.a]++] = e;
    auto by_second = [](const MatchEdge& x, const MatchEdge& y) { return x.b < y.b || (x.b == y.b && x.w < y.w); };
    edges.clear();
    std::size_t begin = 0;
    for (std::size_t v = 0; v < n_vertices; ++v) {
        const std::size_t end = start[v];  // after the scatter, start[v] is the end of bucket v
        std::sort(ds.sorted.begin() + static_cast<std::ptrdiff_t>(begin), ds.sorted.begin() + static_cast<std::ptrdiff_t>(end),
                  by_second);
        for (std::size_t k = begin; k < end; ++k) {
            if (k > begin && ds.sorted[k].b == ds.sorted[k - 1].b) continue;
            edges.push_back(ds.sorted[k]);
        }
        begin = end;
    }
}

/// Flips the qubits on the path that a search from `source` records for `target`.
template <class Flip>
void flip_search_path(const BlossomGraph& g, uint64_t source, uint64_t target, std::size_t n_nodes, Flip&& flip) {
    Lease<PathScratch> ps;
    ResetOnExit clean(*ps);
    ps->fit(n_nodes);
    search(g, source, *ps, [&](uint64_t u) { return u != target; });
    for (uint64_t v = target; v != source && ps->pred[v] != kNoNode; v = ps->pred[v]) flip(ps->pred_q[v]);
}

}  // namespace

void BlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                 DecodeContext context) const {
    if (correction.size() == n_qubits_) {
        decode_with_graph(graph_, syndrome, correction, context);
        return;
    }
    Lease<ByteScratch> full;
    full->bytes.resize(n_qubits_);
    decode_with_graph(graph_, syndrome, full->bytes, context);
    const std::size_t n = std::min(correction.size(), n_qubits_);
    std::copy_n(full->bytes.begin(), n, correction.begin());
}

void BlossomDecoder::decode_rows_weighted(const uint8_t* syndromes, const double* weights, std::size_t n_rows,
                                          uint8_t* corrections) const {
    const std::size_t nq = n_qubits_, nc = n_checks_;
    parallel::parallel_ranges(n_rows, kWeightedMinTask, [&](std::size_t begin, std::size_t end) {
        // One private copy of the graph per task, reweighted for each of its rows.
        BlossomGraph copy = graph_;
        for (std::size_t i = begin; i < end; ++i) {
            reweight(copy, {weights + i * nq, nq}, n_checks_, has_boundary_);
            decode_with_graph(copy, {syndromes + i * nc, nc}, {corrections + i * nq, nq}, DecodeContext{true});
        }
    });
}

/// One decode on one graph: the steps of the decode, in order, sharing the defects, their
/// boundary distances and the candidate graph through the decode's leased scratch.
class BlossomDecoder::Run {
public:
    Run(const BlossomDecoder& d, const BlossomGraph& g, DecodeScratch& ds) : d_(d), g_(g), ds_(ds) {}

    /// Lists the defects; true when some byte is neither 0 nor 1 (no defect, but no
    /// correction can reproduce it).
    bool collect(std::span<const uint8_t> s) { return collect_defects(s, ds_.defects, l_); }
    std::size_t defect_count() const { return l_; }
    bool uses_balls() const { return balls_; }

    /// Boundary distances, neighbour count and the matching's vertex count.
    void plan() {
        DecodeScratch& ds = ds_;
        const std::size_t l = l_;
        const uint32_t* defects = ds.defects.data();
        ds.bd.resize(l);
        any_finite_ = false;
        bool all_finite = true;
        for (std::size_t i = 0; i < l; ++i) {
            ds.bd[i] = d_.has_boundary_ ? g_.boundary_dist[defects[i]] : kInf;
            any_finite_ |= std::isfinite(ds.bd[i]);
            all_finite &= std::isfinite(ds.bd[i]);
        }
        std::size_t K = d_.k_;
        if (l > kExactLimit) {
            // Compared as a double first: a huge multiplier must not overflow the conversion.
            const double want = std::ceil(std::sqrt(static_cast<double>(l)) * d_.k_mult_);
            K = want >= static_cast<double>(l) ? l : std::max(d_.k_, static_cast<std::size_t>(want));
        }
        keff_ = std::max<std::size_t>(1, std::min(l - 1, K));
        odd_ = l % 2 == 1;
        boundary_vertex_ = d_.has_boundary_ && odd_;
        V_ = l + (boundary_vertex_ ? 1 : 0);
        table_ = g_.table.get();
        // Regions grow wherever they can, with or without stored paths, so that a graph
        // reweighted for one batch row (which stores none) matches as a decoder built with
        // those weights does.
        flood_ = d_.flood_ && d_.has_boundary_ && g_.nonnegative && all_finite;
        // With a boundary every defect can always go there, so a pair is worth an edge only
        // when it is closer than both boundary paths: bounded searches find exactly those.
        // Stored paths still serve the exact matcher's defect sets, where reading every pair
        // from them is cheaper (equal-weight ties may then fall differently).
        balls_ = d_.has_boundary_ && g_.nonnegative && all_finite && !(table_ != nullptr && l <= kExactLimit);
        if (balls_ && l > kExactLimit) {
            // The large-set solver leaves optional vertices unmatched: one boundary vertex
            // per defect replaces the pairs that would both go to the boundary.
            boundary_vertex_ = false;
            V_ = 2 * l;
        }
        // With stored paths and few enough defects for the exact matcher, candidate pairs go
        // straight into a dense weight matrix; otherwise into the edge list.
        dense_ = (table_ != nullptr || balls_) && l <= kExactLimit;
        // The dense form holds every pair anyway: nothing is gained by truncating the lists.
        if (dense_) keff_ = std::max<std::size_t>(1, l - 1);
        ds.edges.clear();
        edge_count_ = 0;
        max_weight_ = std::numeric_limits<int64_t>::min();
    }

    /// Candidate pairs read from the stored all-pairs paths.
    void candidates_from_table() {
        DecodeScratch& ds = ds_;
        const std::size_t l = l_, keff = keff_, V = V_;
        const uint32_t* defects = ds.defects.data();
        const double* bd = ds.bd.data();
        const bool any_finite = any_finite_, boundary_vertex = boundary_vertex_, dense = dense_;
        const PathTable* table = table_;
        auto& edges = ds.edges;
        std::size_t edge_count = 0;
        int64_t max_weight = max_weight_;
        // The defects' mutual cells, gathered once: rank and distance of j in i's search.
        // Defect i's list is every defect that its search settles no later than its keff-th
        // defect: rank <= limit[i]; unreached defects rank above every limit. Ranks are
        // distinct and below the node count, so when lists are truncated the keff-th smallest
        // is found by marking them in a bitmap and counting.
        ds.mrank.resize(l * l);
        ds.mdist.resize(l * l);
        ds.mweight.resize(l * l);
        uint32_t* mrank = ds.mrank.data();
        double* mdist = ds.mdist.data();
        int64_t* mweight = ds.mweight.data();
        ds.limit.assign(l, PathTable::kUnreached - 1);
        const bool truncated = keff < l - 1;
        const std::size_t words = (table->n_nodes + 63) / 64;
        if (truncated) ds.rank_bits.resize(words);
        uint64_t* bits = ds.rank_bits.data();
        for (std::size_t i = 0; i < l; ++i) {
            const PathTable::Cell* ri = table->row(defects[i]);
            for (std::size_t j = 0; j < l; ++j) {
                const PathTable::Cell& cell = ri[defects[j]];
                mrank[i * l + j] = cell.rank;
                mdist[i * l + j] = cell.dist;
                mweight[i * l + j] = cell.weight;
            }
            if (!truncated) continue;
            std::fill(bits, bits + words, uint64_t{0});
            std::size_t reached = 0;
            for (std::size_t j = 0; j < l; ++j) {
                const uint32_t r = mrank[i * l + j];
                if (r == 0 || r == PathTable::kUnreached) continue;  // rank 0 is the source itself
                bits[r / 64] |= uint64_t{1} << (r % 64);
                ++reached;
            }
            if (reached <= keff) continue;
            std::size_t need = keff;
            for (std::size_t w = 0;; ++w) {
                uint64_t word = bits[w];
                const std::size_t count = bit_count(word);
                if (need > count) {
                    need -= count;
                    continue;
                }
                for (std::size_t k = 1; k < need; ++k) word &= word - 1;
                ds.limit[i] = static_cast<uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
                break;
            }
        }
        // Each pair once, with the lighter of its two list entries (rounding is monotone, so
        // rounding the smaller distance gives the lighter rounded entry), then the boundary
        // vertex. The exact matcher takes them as a dense matrix; the large-set solver as
        // the list in ascending (i, j) order, which is already ordered and deduplicated.
        // The presence of a pair and which route is lighter are as good as random, so the
        // loop selects instead of branching, and writes every cell of the upper triangle.
        const uint32_t* limit = ds.limit.data();
        if (dense) ds.wmat.resize(V * V);
        int64_t* wmat = ds.wmat.data();
        for (std::size_t i = 0; i < l; ++i) {
            const bool bi = any_finite && std::isfinite(bd[i]);
            for (std::size_t j = i + 1; j < l; ++j) {
                const std::size_t ij = i * l + j, ji = j * l + i;
                const bool hx = mrank[ij] <= limit[i], hy = mrank[ji] <= limit[j];
                const bool present = hx | hy;
                const bool use_ij = (!hy) | (hx & (mdist[ij] <= mdist[ji]));
                const std::size_t lighter = select(use_ij, ij, ji);
                int64_t w = mweight[lighter];
                if (bi) {
                    const double both = bd[i] + bd[j];
                    const int64_t w_both = fixed_point(both);
                    w = select(std::isfinite(bd[j]) && both < mdist[lighter], w_both, w);
                }
                if (dense) {
                    // Absent: kNoEdge, and no effect on the largest weight.
                    const int64_t kept = std::max(w, kNoEdge + 1);
                    wmat[i * V + j] = select(present, kept, kNoEdge);
                    edge_count += present;
                    max_weight = std::max(max_weight, select(present, w, kNoEdge));
                } else if (present) {
                    ++edge_count;
                    edges.push_back({i, j, w});
                }
            }
            if (!boundary_vertex) continue;
            const int64_t w = fixed_point(bd[i]);
            const bool present = bi;  // the boundary vertex exists only for an odd count
            if (dense) {
                wmat[i * V + l] = present ? std::max(w, kNoEdge + 1) : kNoEdge;
                edge_count += present;
                max_weight = present ? std::max(max_weight, w) : max_weight;
            } else if (present) {
                ++edge_count;
                edges.push_back({i, l, w});
            }
        }
        edge_count_ = edge_count;
        max_weight_ = max_weight;
    }

    /// Candidate pairs from a bounded shortest-path search per defect, split over the pool
    /// when allowed and worth it.
    void candidates_by_search(bool parallel_searches) {
        DecodeScratch& ds = ds_;
        const BlossomGraph& g = g_;
        const std::size_t l = l_, keff = keff_, V = V_;
        const uint32_t* defects = ds.defects.data();
        const double* bd = ds.bd.data();
        const bool any_finite = any_finite_, odd = odd_;
        auto& edges = ds.edges;
        // Weight of a candidate pair: its path, or both boundary paths when that is lighter.
        auto pair_weight = [&](std::size_t i, std::size_t j, double dist) {
            if (any_finite && std::isfinite(bd[i]) && std::isfinite(bd[j])) dist = std::min(dist, bd[i] + bd[j]);
            return fixed_point(dist);
        };
        if (ds.neighbours.size() < l) ds.neighbours.resize(l);
        DefectNeighbours* results = ds.neighbours.data();
        const std::size_t N = g.n_nodes;
        ds.defect_index.assign(N, -1);
        for (std::size_t i = 0; i < l; ++i) ds.defect_index[defects[i]] = static_cast<int32_t>(i);
        const int32_t* dindex = ds.defect_index.data();
        auto search_range = [&](std::size_t begin, std::size_t end) {
            Lease<NearScratch> ns;
            for (std::size_t i = begin; i < end; ++i) {
                DefectNeighbours& r = results[i];
                r.list.clear();
                nearest_defects(g, defects[i], dindex, *ns, [&](uint32_t target, double dist) {
                    r.list.push_back({target, dist});
                    return r.list.size() < keff;
                });
            }
        };
        // Inside a batch every worker already decodes its own rows, and a one-thread pool
        // has no one to share with: splitting the searches would only add scheduling cost.
        const bool parallel_search = parallel_searches && (l > kExactLimit || (l >= 4 && d_.intra_par_)) &&
                                     (d_.intra_pool_ || parallel::num_threads() > 1);
        if (!parallel_search) search_range(0, l);
        else if (d_.intra_pool_) parallel::parallel_ranges_in(*d_.intra_pool_, l, 1, search_range);
        else parallel::parallel_ranges(l, 1, search_range);
        for (std::size_t i = 0; i < l; ++i) {
            for (const Neighbour& nb : results[i].list) {
                const std::size_t j = nb.target;
                edges.push_back({std::min<uint64_t>(i, j), std::max<uint64_t>(i, j), pair_weight(i, j, nb.dist)});
            }
        }
        if (odd && any_finite) {
            for (std::size_t i = 0; i < l; ++i) {
                if (std::isfinite(bd[i])) edges.push_back({i, l, fixed_point(bd[i])});
            }
        }
        order_and_dedupe(edges, V, ds);
        edge_count_ = edges.size();
    }

    /// Candidate pairs from balls: defect i settles the nodes within its boundary distance
    /// bd_i. When D(i, j) < bd_i + bd_j, every node x on a shortest i-j path has
    /// d(i, x) <= bd_i or d(x, j) < bd_j, so the path crosses from ball i into ball j at one
    /// edge (or one node lies in both) and D(i, j) is the least d_i(u) + w(u, v) + d_j(v)
    /// over such meetings. Every other pair costs bd_i + bd_j whichever way, so the candidate
    /// graph is complete and the matching exact, at a cost proportional to the balls.
    /// Balls from..sel.size()-1 grow; those before `from` are kept from the previous call of
    /// the same decode and meet the new ones like any earlier ball.
    void grow_balls(std::size_t from = 0) {
        DecodeScratch& ds = ds_;
        BallScratch& b = ds.balls;
        const BlossomGraph& g = g_;
        const std::size_t l = b.sel.size();
        const uint32_t* defects = b.sel_node.data();
        const double* bd = b.sel_radius.data();
        const auto boundary = static_cast<uint32_t>(d_.n_checks_);
        const uint32_t* nb = g.neighbour32.data();
        const double* wt = g.weight.data();
        const uint32_t* qb = g.qubit.data();
        const bool uniform = g.uniform;
        b.fit(g.n_nodes);
        const uint32_t dst = from == 0 ? b.next_decode() : b.decode_stamp;
        BallNode* node = b.node.data();
        DecodeNode* at = b.at.data();
        if (from == 0) {
            b.entries.clear();
            b.pairs.clear();
            b.best_mark.clear();
        }
        b.ball_begin.resize(l + 1);
        // Meetings are found as ball i grows, against the balls before it: at a node both
        // hold, and across the edges leaving ball i. A meeting with a later ball is found when
        // that ball grows, so each pair is collected once, under its larger defect.
        b.pair_begin.resize(l + 1);
        b.best_of.resize(l);
        b.best_mark.resize(l, 0);
        for (std::size_t i = from; i < l; ++i) {
            b.ball_begin[i] = static_cast<uint32_t>(b.entries.size());
            b.pair_begin[i] = static_cast<uint32_t>(b.pairs.size());
            const auto ii = static_cast<uint32_t>(i);
            const auto mark = ii + 1;
            const double bdi = bd[i];
            auto meet = [&](uint32_t f, double base, uint32_t e, int32_t qubit) {
                for (; f != kNoEntry; f = b.entries[f].next) {
                    const BallEntry& o = b.entries[f];
                    const uint32_t j = o.owner;
                    const double cand = base + o.dist;
                    if (!(cand < bdi + bd[j])) continue;
                    if (b.best_mark[j] != mark) {
                        b.best_mark[j] = mark;
                        b.best_of[j] = static_cast<uint32_t>(b.pairs.size());
                        b.pairs.push_back({j, ii, cand, f, e, qubit});
                    } else {
                        BallPair& p = b.pairs[b.best_of[j]];
                        if (cand < p.dist) p = {j, ii, cand, f, e, qubit};
                    }
                }
            };
            const uint32_t src = defects[i];
            // Nodes a rounding error beyond the radius may join: a larger ball is still exact.
            const double limit = bdi + 1e-9 * (1.0 + bdi);
            ball_search(
                g, src, limit, boundary, b,
                [&](uint32_t u, double du) {
                    const auto e = static_cast<uint32_t>(b.entries.size());
                    BallNode& r = node[u];
                    r.entry = e;
                    const bool root = u == src;
                    DecodeNode& a = at[u];
                    const uint32_t before = a.head_mark == dst ? a.head : kNoEntry;
                    b.entries.push_back({du, u, ii, root ? kNoEntry : node[r.pred].entry, root ? -1 : r.pred_q, before});
                    a.head = e;
                    a.head_mark = dst;
                    meet(before, du, e, -1);
                    return Settle::Relax;
                },
                [&](uint32_t u, uint32_t k) {
                    // v may still join the ball by another edge: decided when it is full.
                    if (at[nb[k]].head_mark == dst) b.exits.push_back({node[u].entry, k});
                });
            // Across edges, only those leaving the ball: the last node of a shortest i-j path
            // inside ball i is followed by one outside it that lies in ball j.
            // Such an edge was relaxed beyond the radius (a lighter one would have pulled its
            // far node in), so only those, towards nodes earlier balls hold, are looked at.
            const uint32_t st = b.search_stamp;
            for (const auto& [e, k] : b.exits) {
                const uint32_t v = nb[k];
                if (node[v].done == st) continue;
                meet(at[v].head, b.entries[e].dist + (uniform ? 1.0 : wt[k]), e, static_cast<int32_t>(qb[k]));
            }
            b.exits.clear();
        }
        b.ball_begin[l] = static_cast<uint32_t>(b.entries.size());
        b.pair_begin[l] = static_cast<uint32_t>(b.pairs.size());
    }

    /// Every defect's ball grows (the selection is the whole defect set).
    void select_all() {
        BallScratch& b = ds_.balls;
        b.sel.resize(l_);
        b.sel_node.assign(ds_.defects.begin(), ds_.defects.begin() + static_cast<std::ptrdiff_t>(l_));
        b.sel_radius.assign(ds_.bd.begin(), ds_.bd.begin() + static_cast<std::ptrdiff_t>(l_));
        for (std::size_t i = 0; i < l_; ++i) b.sel[i] = static_cast<uint32_t>(i);
    }

    /// The candidate graph of the balls' pairs for the whole defect set (every defect has
    /// grown its ball; vertices are ball indices).
    void candidates_from_balls() {
        DecodeScratch& ds = ds_;
        BallScratch& b = ds.balls;
        const std::size_t l = l_, V = V_;
        const double* bd = b.sel_radius.data();
        auto& edges = ds.edges;
        if (dense_) {
            // Every pair: its meeting distance when closer than both boundary paths.
            ds.wmat.resize(V * V);
            int64_t* wmat = ds.wmat.data();
            int64_t max_weight = std::numeric_limits<int64_t>::min();
            for (std::size_t i = 0; i < l; ++i)
                for (std::size_t j = i + 1; j < l; ++j) wmat[i * V + j] = fixed_point(bd[i] + bd[j]);
            for (const BallPair& p : b.pairs) wmat[p.i * V + p.j] = fixed_point(p.dist);
            for (std::size_t i = 0; i < l; ++i) {
                for (std::size_t j = i + 1; j < l; ++j) {
                    wmat[i * V + j] = std::max(wmat[i * V + j], kNoEdge + 1);
                    max_weight = std::max(max_weight, wmat[i * V + j]);
                }
                if (boundary_vertex_) {
                    wmat[i * V + l] = std::max(fixed_point(bd[i]), kNoEdge + 1);
                    max_weight = std::max(max_weight, wmat[i * V + l]);
                }
            }
            edge_count_ = l * (l - 1) / 2 + (boundary_vertex_ ? l : 0);
            max_weight_ = max_weight;
        } else {
            // Already ordered by (i, j) with j > i, then each defect's own boundary vertex.
            for (const BallPair& p : b.pairs) edges.push_back({p.i, p.j, fixed_point(p.dist)});
            for (std::size_t i = 0; i < l; ++i) edges.push_back({i, l + i, fixed_point(bd[i])});
            edge_count_ = edges.size();
        }
    }

    /// The matching that pairs each defect with its nearest one (or sends it to the boundary)
    /// when it is provably optimal. Defect i searches up to its boundary distance and stops
    /// at the first defect it settles. Duals y with y_i <= bd_i, summing to the matching's
    /// weight, and y_a + y_b <= D(a, b) for every pair, prove it (perfect matching duality,
    /// with one boundary copy per defect). False when no such duals are found: nothing has
    /// been written, and the full search decides.
    bool local_matching() {
        DecodeScratch& ds = ds_;
        BallScratch& b = ds.balls;
        const BlossomGraph& g = g_;
        const std::size_t l = l_;
        const uint32_t* defects = ds.defects.data();
        const double* bd = ds.bd.data();
        const auto boundary = static_cast<uint32_t>(d_.n_checks_);
        const uint32_t* off = g.offsets.data();
        const uint32_t* nb = g.neighbour32.data();
        const double* wt = g.weight.data();
        const bool uniform = g.uniform;
        b.fit(g.n_nodes);
        const uint32_t dst = b.next_decode();
        BallNode* node = b.node.data();
        DecodeNode* at = b.at.data();
        for (std::size_t i = 0; i < l; ++i) {
            at[defects[i]].defect_mark = dst;
            at[defects[i]].defect_of = static_cast<uint32_t>(i);
        }
        b.entries.clear();
        b.ball_begin.resize(l + 1);
        b.nearest.resize(l);
        b.y.resize(l);
        b.path_begin.resize(l + 1);
        b.path.clear();
        for (std::size_t i = 0; i < l; ++i) {
            b.ball_begin[i] = static_cast<uint32_t>(b.entries.size());
            b.path_begin[i] = static_cast<uint32_t>(b.path.size());
            b.nearest[i] = kNoEntry;
            b.y[i] = bd[i];
            const uint32_t src = defects[i];
            const double limit = bd[i] + 1e-9 * (1.0 + bd[i]);
            // The nearest defect is the least (distance, node) among those its band settles.
            uint32_t best = kNoEntry;
            double best_d = kInf;
            ball_search(
                g, src, limit, boundary, b,
                [&](uint32_t u, double du) {
                    if (u != src && at[u].defect_mark == dst) {
                        if (du < best_d || (du == best_d && u < best)) {
                            best = u;
                            best_d = du;
                        }
                        return Settle::Finish;
                    }
                    b.entries.push_back({du, u, static_cast<uint32_t>(i), kNoEntry, -1, kNoEntry});
                    // Once a defect is found, the rest of its band only competes with it.
                    return best == kNoEntry ? Settle::Relax : Settle::Finish;
                },
                [](uint32_t, uint32_t) {});
            if (best != kNoEntry) {
                // A zero distance leaves ties the search may not have settled: no proof.
                if (!(best_d > 0.0)) return false;
                b.nearest[i] = at[best].defect_of;
                b.y[i] = best_d / 2;
                for (uint32_t v = best; v != src; v = node[v].pred) b.path.push_back(node[v].pred_q);
            }
        }
        b.ball_begin[l] = static_cast<uint32_t>(b.entries.size());
        b.path_begin[l] = static_cast<uint32_t>(b.path.size());
        // Mates: mutual nearest defects share their distance; a defect whose nearest has no
        // defect within its own boundary distance takes it, that one's dual being its whole
        // boundary distance. Anything else (chains, a defect claimed twice) is left to the
        // full search.
        b.mate.assign(l, kNoEntry);
        b.half.assign(l, 0);
        b.rest.assign(l, 0);
        for (std::size_t i = 0; i < l; ++i) {
            const uint32_t j = b.nearest[i];
            if (j == kNoEntry) continue;
            const double delta = 2 * b.y[i];
            if (b.nearest[j] == i) {
                b.mate[i] = j;
                b.half[i] = 1;
            } else if (b.nearest[j] == kNoEntry && b.mate[j] == kNoEntry && bd[j] > 0.0 && delta > bd[j]) {
                b.mate[i] = j;
                b.mate[j] = static_cast<uint32_t>(i);
                b.y[i] = delta - bd[j];
                b.half[i] = b.y[i] <= delta / 2;
            } else {
                b.rest[i] = 1;
            }
        }
        // Every pair but mates and two defects whose duals are at most half their nearest
        // distances (those two sum to at most the larger, hence at most D) is checked by ball
        // meetings. A search settles every node closer than its stop, so each ball holds at
        // least the nodes within y.
        const BallEntry* ent = b.entries.data();
        for (std::size_t i = 0; i < l; ++i) {
            for (uint32_t e = b.ball_begin[i]; e < b.ball_begin[i + 1]; ++e) {
                DecodeNode& a = at[ent[e].node];
                a.head = a.head_mark == dst ? a.head : kNoEntry;
                b.entries[e].next = a.head;
                a.head = e;
                a.head_mark = dst;
            }
        }
        // A violated pair leaves the proven part with both mates; the rest is matched by the
        // full search (see finish_partial).
        uint8_t* rest = b.rest.data();
        for (std::size_t i = 0; i < l; ++i) {
            if (rest[i]) continue;
            const bool half_i = b.half[i];
            const uint32_t mate_i = b.mate[i];
            const double yi = b.y[i];
            uint32_t culprit = kNoEntry;
            auto violated = [&](uint32_t f, double base) {
                for (; f != kNoEntry; f = ent[f].next) {
                    const uint32_t j = ent[f].owner;
                    if (j == i || j == mate_i || rest[j] || (half_i && b.half[j])) continue;
                    // Ties are common (circuit weights take few values) and feasible; a
                    // rounding error's worth below the bound is forgiven as well, which costs
                    // the matching at most that much.
                    const double bound = yi + b.y[j];
                    if (base + ent[f].dist < bound - 1e-9 * (1.0 + bound)) {
                        culprit = j;
                        return true;
                    }
                }
                return false;
            };
            auto leave = [&](uint32_t x) {
                rest[x] = 1;
                if (b.mate[x] != kNoEntry) rest[b.mate[x]] = 1;
            };
            for (uint32_t e = b.ball_begin[i]; e < b.ball_begin[i + 1] && culprit == kNoEntry; ++e) {
                const uint32_t u = ent[e].node;
                const double du = ent[e].dist;
                if (du > yi + 1e-9 * (1.0 + yi)) continue;  // beyond this ball's radius
                if (violated(at[u].head, du)) break;
                for (uint32_t k = off[u], kend = off[u + 1]; k < kend; ++k) {
                    const uint32_t v = nb[k];
                    if (v == boundary || at[v].head_mark != dst) continue;
                    if (violated(at[v].head, du + (uniform ? 1.0 : wt[k]))) break;
                }
            }
            if (culprit != kNoEntry) {
                leave(static_cast<uint32_t>(i));
                leave(culprit);
            }
        }
        std::size_t left = 0;
        for (std::size_t i = 0; i < l; ++i) left += rest[i];
        if (left == 0) {
            local_ = true;
            return true;
        }
        partial_ = left < l;
        return false;
    }

    /// After a partly proven local matching: the defects left out (R) are matched alone by
    /// their balls, and the proven part (P) keeps its pairs when no path from a in P to b in
    /// R is shorter than y_a + bd_b. Then any matching of all defects weighs at least
    /// sum(y over P) plus the best of R alone: a pair inside P weighs at least its two
    /// duals, a defect of P at the boundary at least its own, and a pair across at least
    /// y_a plus b's boundary path, which leaves a matching of R alone. Both parts reach
    /// their bounds, so together they are optimal. False when the check fails or a cluster
    /// of R is too large (the full search then decides).
    bool finish_partial() {
        if (!partial_) return false;
        DecodeScratch& ds = ds_;
        BallScratch& b = ds.balls;
        const BlossomGraph& g = g_;
        const std::size_t l = l_;
        const auto boundary = static_cast<uint32_t>(d_.n_checks_);
        const uint32_t* off = g.offsets.data();
        const uint32_t* nb = g.neighbour32.data();
        const double* wt = g.weight.data();
        const bool uniform = g.uniform;
        std::swap(b.local_entries, b.entries);
        std::swap(b.local_begin, b.ball_begin);
        b.sel.clear();
        b.sel_node.clear();
        b.sel_radius.clear();
        // Every defect enters the grown set at most once, and the checks below read the radii
        // through a pointer while join() appends: the room is made before any of it.
        b.sel.reserve(l);
        b.sel_node.reserve(l);
        b.sel_radius.reserve(l);
        for (std::size_t i = 0; i < l; ++i) {
            if (!b.rest[i]) continue;
            b.sel.push_back(static_cast<uint32_t>(i));
            b.sel_node.push_back(ds.defects[i]);
            b.sel_radius.push_back(ds.bd[i]);
        }
        // A defect of P whose check fails joins R with its mate, and their balls grow on top
        // of R's; the checks run again until none fails (at worst every defect is in R).
        auto join = [&](uint32_t x) {
            if (b.rest[x]) return;
            b.rest[x] = 1;
            b.sel.push_back(x);
            b.sel_node.push_back(ds.defects[x]);
            b.sel_radius.push_back(ds.bd[x]);
        };
        std::size_t grown = 0;
        bool again = true;
        while (again) {
            grow_balls(grown);
            grown = b.sel.size();
            again = false;
            const uint32_t dst = b.decode_stamp;
            const DecodeNode* at = b.at.data();
            const BallEntry* ent = b.entries.data();
            const double* radius = b.sel_radius.data();
        for (std::size_t a = 0; a < l; ++a) {
            if (b.rest[a]) continue;
            const double ya = b.y[a];
            auto crossed = [&](uint32_t f, double base) {
                for (; f != kNoEntry; f = ent[f].next) {
                    const double bound = ya + radius[ent[f].owner];
                    if (base + ent[f].dist < bound - 1e-9 * (1.0 + bound)) return true;
                }
                return false;
            };
            bool bad = false;
            for (uint32_t e = b.local_begin[a]; e < b.local_begin[a + 1] && !bad; ++e) {
                const BallEntry& x = b.local_entries[e];
                if (x.dist > ya + 1e-9 * (1.0 + ya)) continue;
                if (at[x.node].head_mark == dst && crossed(at[x.node].head, x.dist)) bad = true;
                for (uint32_t k = off[x.node], kend = off[x.node + 1]; k < kend && !bad; ++k) {
                    const uint32_t v = nb[k];
                    if (v == boundary || at[v].head_mark != dst) continue;
                    bad = crossed(at[v].head, x.dist + (uniform ? 1.0 : wt[k]));
                }
            }
            if (bad) {
                const uint32_t mate = b.mate[a];
                join(static_cast<uint32_t>(a));
                if (mate != kNoEntry) join(mate);
                again = true;
            }
        }
        }
        if (!match_clusters()) {
            // A cluster too large for the exact matcher: the kept part's balls grow too, and
            // the whole set goes to one candidate graph.
            for (std::size_t a = 0; a < l; ++a) join(static_cast<uint32_t>(a));
            grow_balls(grown);
            candidates_from_balls();
            match();
        }
        local_ = true;
        return true;
    }

    /// The matching of the balls' pairs cluster by cluster. Only pairs closer than both
    /// boundary paths are worth an edge, and every defect can go to the boundary alone, so
    /// the defects linked by such pairs (transitively) match among themselves and the
    /// boundary whatever the others do: each cluster is an independent, small exact
    /// matching. False when some cluster is beyond the exact matcher (nothing is written).
    bool match_clusters() {
        DecodeScratch& ds = ds_;
        BallScratch& b = ds.balls;
        const std::size_t l = b.sel.size();
        const double* bd = b.sel_radius.data();
        auto& root = b.cluster;
        root.resize(l);
        for (std::size_t i = 0; i < l; ++i) root[i] = static_cast<uint32_t>(i);
        auto find = [&](uint32_t x) {
            while (root[x] != x) x = root[x] = root[root[x]];
            return x;
        };
        for (const BallPair& p : b.pairs) {
            const uint32_t x = find(p.i), y = find(p.j);
            if (x != y) root[std::max(x, y)] = std::min(x, y);
        }
        // Members of each cluster, contiguous and ascending, under the cluster's least defect.
        // Links always point to a smaller defect: ascending, each defect's parent is final.
        for (std::size_t i = 0; i < l; ++i) root[i] = root[root[i]];
        auto& size = b.cluster_size;
        size.assign(l + 1, 0);
        for (std::size_t i = 0; i < l; ++i) ++size[root[i] + 1];
        for (std::size_t i = 0; i < l; ++i)
            if (size[i + 1] > kExactLimit) return false;
        for (std::size_t i = 0; i < l; ++i) size[i + 1] += size[i];
        auto& member = b.member;
        auto& local = b.local;
        member.resize(l);
        local.resize(l);
        {
            // Places within a cluster follow the defects' order whatever the order the balls
            // grew in, so that equal-weight matchings fall as they do for the whole set.
            auto& order = b.order;
            order.assign(l_, kNoEntry);
            for (std::size_t i = 0; i < l; ++i) order[b.sel[i]] = static_cast<uint32_t>(i);
            auto& fill = b.cluster_fill;
            fill.assign(size.begin(), size.end() - 1);
            for (const uint32_t i : order) {
                if (i == kNoEntry) continue;
                const uint32_t c = root[i];
                local[i] = fill[c] - size[c];
                member[fill[c]++] = i;
            }
        }
        auto& partner = ds.partner;
        partner.assign(l, -1);
        const auto to_boundary = static_cast<int64_t>(l);
        // Every cluster of three or more gets its weight matrix, all in one buffer.
        auto& at = b.matrix_at;
        at.assign(l, 0);
        std::size_t cells = 0;
        for (std::size_t c = 0; c < l; ++c) {
            const std::size_t n = size[c + 1] - size[c];
            if (n < 3) continue;
            const std::size_t V = n + (n % 2);
            at[c] = cells;
            cells += V * V;
        }
        ds.wmat.resize(cells);
        int64_t* wmat = ds.wmat.data();
        for (std::size_t c = 0; c < l; ++c) {
            const std::size_t n = size[c + 1] - size[c];
            if (n < 3) continue;
            const std::size_t V = n + (n % 2);
            int64_t* w = wmat + at[c];
            const uint32_t* m = member.data() + size[c];
            for (std::size_t x = 0; x < n; ++x) {
                for (std::size_t y = x + 1; y < n; ++y) w[x * V + y] = fixed_point(bd[m[x]] + bd[m[y]]);
                if (V > n) w[x * V + n] = fixed_point(bd[m[x]]);
            }
        }
        for (const BallPair& p : b.pairs) {
            const uint32_t c = root[p.i];
            const std::size_t n = size[c + 1] - size[c];
            if (n < 3) continue;
            const std::size_t V = n + (n % 2);
            const uint32_t x = std::min(local[p.i], local[p.j]), y = std::max(local[p.i], local[p.j]);
            wmat[at[c] + x * V + y] = fixed_point(p.dist);
        }
        auto& part = b.cluster_partner;
        for (std::size_t c = 0; c < l; ++c) {
            const std::size_t n = size[c + 1] - size[c];
            const uint32_t* m = member.data() + size[c];
            if (n == 0) continue;
            if (n == 1) {
                partner[m[0]] = to_boundary;
                continue;
            }
            if (n == 2) {
                // Linked by a pair, which is closer than both boundary paths.
                partner[m[0]] = m[1];
                partner[m[1]] = m[0];
                continue;
            }
            const std::size_t V = n + (n % 2);
            int64_t* w = wmat + at[c];
            int64_t max_weight = std::numeric_limits<int64_t>::min();
            for (std::size_t x = 0; x < V; ++x)
                for (std::size_t y = x + 1; y < V; ++y) {
                    w[x * V + y] = std::max(w[x * V + y], kNoEdge + 1);
                    max_weight = std::max(max_weight, w[x * V + y]);
                }
            exact_match_dense(V, w, V * (V - 1) / 2, max_weight, part);
            for (std::size_t x = 0; x < n; ++x) {
                const int64_t y = part[x];
                if (y < 0) continue;
                partner[m[x]] = static_cast<std::size_t>(y) >= n ? to_boundary : static_cast<int64_t>(m[y]);
            }
        }
        return true;
    }

    /// The path of a matched pair when it met inside the balls: back from each side of the
    /// meeting to its defect. False when the pair is lighter through the boundary.
    template <class Flip>
    bool flip_ball_pair(std::size_t i, std::size_t j, Flip&& flip) {
        const BallScratch& b = ds_.balls;
        const BallPair* p = b.pairs.data();
        for (uint32_t k = b.pair_begin[j]; k < b.pair_begin[j + 1]; ++k) {
            if (p[k].i != i) continue;
            const BallEntry* ent = b.entries.data();
            if (p[k].qubit >= 0) flip(p[k].qubit);
            for (uint32_t e = p[k].e; ent[e].pred != kNoEntry; e = ent[e].pred) flip(ent[e].pred_qubit);
            for (uint32_t f = p[k].f; ent[f].pred != kNoEntry; f = ent[f].pred) flip(ent[f].pred_qubit);
            return true;
        }
        return false;
    }

    /// Minimum-weight matching of the candidate graph into ds.partner.
    void match() {
        DecodeScratch& ds = ds_;
        const std::size_t l = l_, V = V_;
        const bool dense = dense_, boundary_vertex = boundary_vertex_;
        const std::size_t edge_count = edge_count_;
        const int64_t max_weight = max_weight_;
        auto& edges = ds.edges;
        auto& partner = ds.partner;
        if (V == 2) {
            // Two vertices: the matcher pairs them exactly when they share an edge.
            partner.assign(2, -1);
            if (edge_count > 0) {
                partner[0] = 1;
                partner[1] = 0;
            }
        } else if (dense) {
            exact_match_dense(V, ds.wmat.data(), edge_count, max_weight, partner);
        } else if (l <= kExactLimit) {
            exact_match_into(V, edges, partner);
        } else {
            partner.assign(V, -1);
            std::vector<MatchEdge> doubled(edges);
            for (auto& e : doubled) {
                // Saturating: a doubled weight must never wrap into a small or negative one.
                const int64_t half_max = std::numeric_limits<int64_t>::max() / 2;
                e.w = e.w > half_max ? std::numeric_limits<int64_t>::max() - 1 : (e.w < -half_max ? -half_max * 2 : e.w * 2);
            }
            std::vector<uint64_t> virt;
            if (boundary_vertex) virt.push_back(l);
            std::vector<uint64_t> defs(l);
            for (std::size_t i = 0; i < l; ++i) defs[i] = i;
            for (std::size_t idx : solve_mwpm(V, doubled, virt, defs)) {
                const auto a = static_cast<int64_t>(doubled[idx].a), b = static_cast<int64_t>(doubled[idx].b);
                partner[static_cast<std::size_t>(a)] = b;
                partner[static_cast<std::size_t>(b)] = a;
            }
        }

    }

    bool uses_flood() const { return flood_; }

    /// Flips qubits into a correction. Every flip also toggles the parity of the checks listing
    /// the qubit, so the correction's syndrome is known without a pass over all checks; qubits
    /// of edges lie below both n_qubits and the model's qubit rows, and -1 (no qubit) is skipped.
    struct Flipper {
        std::span<uint8_t> c;
        uint8_t* parity;
        std::vector<uint32_t>& touched;
        const uint32_t* qc_off;
        const uint32_t* qc;
        std::size_t flippable;
        void operator()(int64_t q) const {
            if (q < 0 || static_cast<uint64_t>(q) >= flippable) return;
            c[static_cast<std::size_t>(q)] ^= 1u;
            for (uint32_t k = qc_off[q]; k < qc_off[q + 1]; ++k) {
                parity[qc[k]] ^= 1u;
                touched.push_back(qc[k]);
            }
        }
    };
    Flipper flipper(std::span<uint8_t> c) {
        if (ds_.parity.size() < d_.n_checks_) ds_.parity.resize(d_.n_checks_, 0);
        return {c, ds_.parity.data(), ds_.touched, d_.model_->qubit_checks().offsets.data(),
                d_.model_->qubit_checks().items.data(), d_.model_->rows_end()};
    }

    /// The matching by growing regions, its paths flipped into `c` with their parity
    /// tracked; false (nothing flipped) when it could not match every defect.
    bool flood(std::span<uint8_t> c) {
        Lease<FloodMatcher> fm;
        if (!fm->run(g_, d_.n_checks_, {ds_.defects.data(), l_})) return false;
        const Flipper flip = flipper(c);
        const int32_t* path = fm->path().data();
        for (const flood_detail::Link& link : fm->links())
            for (uint32_t i = link.path_begin; i < link.path_end; ++i) flip(path[i]);
        return true;
    }

    /// Flips the paths of the matched pairs into `c`, tracking the parity they give each
    /// check.
    void flip_matched_paths(std::span<uint8_t> c) {
        DecodeScratch& ds = ds_;
        const BlossomGraph& g = g_;
        const std::size_t l = l_;
        const uint32_t* defects = ds.defects.data();
        const double* bd = ds.bd.data();
        const bool any_finite = any_finite_;
        const PathTable* table = table_;
        auto& partner = ds.partner;
        const std::size_t n_checks_ = d_.n_checks_;
        const Flipper flip = flipper(c);
        auto flip_boundary_path = [&](std::size_t m) {
            uint64_t v = defects[m];
            while (v != n_checks_ && g.boundary_pred[v] != kNoNode) {
                flip(g.boundary_pred_qubit[v]);
                v = g.boundary_pred[v];
            }
        };
        // The list entry of `to` in the list of `from`: its distance, or nullopt.
        auto entry = [&](std::size_t from, std::size_t to) -> std::optional<double> {
            if (table) {
                if (ds.mrank[from * l + to] > ds.limit[from]) return std::nullopt;
                return ds.mdist[from * l + to];
            }
            for (const Neighbour& nb : ds.neighbours[from].list)
                if (nb.target == to) return nb.dist;
            return std::nullopt;
        };
        // The path the search from defect `owner` records for defect `other`.
        auto flip_path = [&](std::size_t owner, std::size_t other) {
            const uint32_t source = defects[owner], target = defects[other];
            if (table) {
                const PathTable::Cell* r = table->row(source);
                for (uint32_t v = target; v != source && r[v].pred != PathTable::kNone; v = r[v].pred) flip(r[v].pred_qubit);
            } else {
                flip_search_path(g, source, target, g.n_nodes, flip);
            }
        };
        if (local_) {
            const BallScratch& b = ds.balls;
            if (partial_) {
                const std::size_t r = b.sel.size();
                for (std::size_t m = 0; m < r; ++m) {
                    const int64_t p = partner[m];
                    if (p < 0) continue;
                    const auto pi = static_cast<std::size_t>(p);
                    if (pi >= r) {
                        flip_boundary_path(b.sel[m]);
                    } else if (pi > m && !flip_ball_pair(m, pi, flip)) {
                        flip_boundary_path(b.sel[m]);
                        flip_boundary_path(b.sel[pi]);
                    }
                }
            }
            for (std::size_t m = 0; m < l; ++m) {
                if (partial_ && b.rest[m]) continue;
                const uint32_t p = b.mate[m];
                if (p == kNoEntry) flip_boundary_path(m);
                else if (b.nearest[m] == p && (b.nearest[p] != m || p > m))
                    for (uint32_t k = b.path_begin[m]; k < b.path_begin[m + 1]; ++k) flip(b.path[k]);
            }
            return;
        }
        if (balls_) {
            // The whole defect set grew its balls: ball indices are defect indices.
            for (std::size_t m = 0; m < l; ++m) {
                const int64_t p = partner[m];
                if (p < 0) continue;
                const auto pi = static_cast<std::size_t>(p);
                if (pi >= l) {
                    flip_boundary_path(m);
                } else if (pi > m && !flip_ball_pair(m, pi, flip)) {
                    flip_boundary_path(m);
                    flip_boundary_path(pi);
                }
            }
            return;
        }
        for (std::size_t m = 0; m < l; ++m) {
            const int64_t p = partner[m];
            if (p < 0 || static_cast<std::size_t>(p) < m) continue;
            const auto pi = static_cast<std::size_t>(p);
            if (pi >= l) {
                flip_boundary_path(m);
                continue;
            }
            std::optional<double> dist = entry(m, pi);
            std::size_t owner = m;
            if (!dist) {
                dist = entry(pi, m);
                owner = pi;
            }
            if (any_finite && std::isfinite(bd[m]) && std::isfinite(bd[pi]) && dist.value_or(kInf) > bd[m] + bd[pi]) {
                flip_boundary_path(m);
                flip_boundary_path(pi);
            } else if (dist) {
                flip_path(owner, owner == m ? pi : m);
            }
        }

    }

    /// True when the checks of odd parity are exactly the defects (and every byte was 0/1).
    bool faithful(std::span<const uint8_t> s, bool unmatchable) {
        DecodeScratch& ds = ds_;
        const std::size_t l = l_;
        uint8_t* parity = ds.parity.data();
        auto& touched = ds.touched;
        // Verification: the checks of odd parity must be exactly the defects.
        bool faithful = !unmatchable;
        std::size_t odd_checks = 0;
        for (uint32_t t : touched) {
            if (parity[t] == 0) continue;
            ++odd_checks;
            faithful &= s[t] == 1;
            parity[t] = 0;
        }
        touched.clear();
        return faithful && odd_checks == l;
    }

private:
    const BlossomDecoder& d_;
    const BlossomGraph& g_;
    DecodeScratch& ds_;
    const PathTable* table_ = nullptr;
    std::size_t l_ = 0, keff_ = 0, V_ = 0, edge_count_ = 0;
    int64_t max_weight_ = 0;
    bool any_finite_ = false, odd_ = false, boundary_vertex_ = false, dense_ = false, balls_ = false, local_ = false,
         partial_ = false, flood_ = false;
};

void BlossomDecoder::decode_with_graph(const BlossomGraph& g, std::span<const uint8_t> s, std::span<uint8_t> c,
                                       DecodeContext context) const {
    std::fill(c.begin(), c.end(), uint8_t{0});
    if (s.size() != n_checks_) return;
    Lease<DecodeScratch> scratch;
    Run run(*this, g, *scratch);
    const bool unmatchable = run.collect(s);
    if (run.defect_count() == 0) return;
    run.plan();
    if (run.uses_flood() && run.flood(c)) {
        if (run.faithful(s, unmatchable)) return;
        repair(s, c);
        return;
    }
    if (!run.uses_balls() || (!run.local_matching() && !run.finish_partial())) {
        if (run.uses_balls()) {
            run.select_all();
            run.grow_balls();
            if (!run.match_clusters()) {
                run.candidates_from_balls();
                run.match();
            }
        } else {
            if (g.table) run.candidates_from_table();
            else run.candidates_by_search(!context.nested);
            run.match();
        }
    }
    run.flip_matched_paths(c);
    if (run.faithful(s, unmatchable)) return;
    repair(s, c);
}

void BlossomDecoder::repair(std::span<const uint8_t> s, std::span<uint8_t> c) const {
    if (fallback_) {
        Lease<ByteScratch> alt;
        alt->bytes.assign(n_qubits_, 0);
        {
            Lease<UfScratch> scratch;
            velnor::decode_into(*fallback_, s, *scratch, alt->bytes);
        }
        if (model_->reproduces(alt->bytes, s)) {
            std::copy(alt->bytes.begin(), alt->bytes.end(), c.begin());
            return;
        }
    }
    Lease<Gf2Scratch> gf2;
    gf2_solve_into(model_->checks(), n_checks_, n_qubits_, s, *gf2, c);
}

}  // namespace velnor
