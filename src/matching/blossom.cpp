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
#include "common/parallel.hpp"
#include "core/fast_uf.hpp"
#include "matching/fusion_mwpm.hpp"
#include "matching/mwpm.hpp"

namespace velnor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kNoNode = ~uint64_t{0};
constexpr double kTol = 1e-12;
constexpr std::size_t kNeighbourBase = 12;

/// Fixed-point path weight: x * 65536 rounded half away from zero, NaN -> 0, saturating.
int64_t fixed_point(double x) {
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

/// Each thread keeps a stack of idle objects of type T; a user borrows one for its duration.
/// A stack rather than a single thread-local object, because a thread that waits for
/// parallel work may run another decode's task meanwhile and must not share its buffers.
template <class T>
class Lease {
public:
    Lease() {
        auto& stack = idle();
        if (stack.empty()) {
            p_ = std::make_unique<T>();
        } else {
            p_ = std::move(stack.back());
            stack.pop_back();
        }
    }
    ~Lease() { idle().push_back(std::move(p_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() { return *p_; }
    T* operator->() { return p_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& idle() {
        thread_local std::vector<std::unique_ptr<T>> stack;
        return stack;
    }
    std::unique_ptr<T> p_;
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

bool reproduces(const Checks& checks, std::size_t n_qubits, std::span<const uint8_t> c, std::span<const uint8_t> s) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        uint8_t p = 0;
        for (uint32_t q : checks[i]) {
            if (q < n_qubits) p ^= c[q];
        }
        if (p != s[i]) return false;
    }
    return true;
}

void compute_boundary_paths(BlossomGraph& g, std::size_t n_checks, bool has_boundary) {
    const std::size_t N = g.n_nodes;
    g.boundary_dist.assign(N, kInf);
    g.boundary_pred.assign(N, kNoNode);
    g.boundary_pred_qubit.assign(N, -1);
    if (!has_boundary) return;
    PathScratch s;
    s.fit(N);
    search(g, n_checks, s, [](uint64_t) { return true; });
    for (uint64_t v : s.touched) {
        g.boundary_dist[v] = s.dist[v];
        g.boundary_pred[v] = s.pred[v];
        g.boundary_pred_qubit[v] = s.pred_q[v];
    }
}

bool uniform_weights(const BlossomGraph& g, std::span<const double> w) {
    if (g.check_qubits.empty()) return true;
    const double first = w[g.check_qubits[0]];
    for (uint32_t q : g.check_qubits) {
        if (!(std::abs(w[q] - first) <= 1e-12)) return false;
    }
    return true;
}

/// Flips the qubits on the path that a search from `source` records for `target`.
template <class Flip>
void flip_search_path(const BlossomGraph& g, uint64_t source, uint64_t target, std::size_t n_nodes, Flip&& flip) {
    Lease<PathScratch> ps;
    ps->fit(n_nodes);
    search(g, source, *ps, [&](uint64_t u) { return u != target; });
    for (uint64_t v = target; v != source && ps->pred[v] != kNoNode; v = ps->pred[v]) flip(ps->pred_q[v]);
    ps->reset();
}

}  // namespace

void reweight(BlossomGraph& g, std::span<const double> w, std::size_t n_checks, bool has_boundary) {
    g.table.reset();
    for (std::size_t k = 0; k < g.weight.size(); ++k) g.weight[k] = w[g.qubit[k]];
    // The boundary node's list holds one entry per check with boundary qubits, in check
    // order, mirroring each check's own boundary entry.
    uint32_t slot = g.offsets[n_checks];
    for (std::size_t c = 0; c < n_checks; ++c) {
        const auto& bq = g.boundary_qubits[c];
        if (bq.empty()) continue;
        uint32_t best = bq[0];
        for (uint32_t q : bq) {
            if (w[q] < w[best]) best = q;
        }
        const auto e = static_cast<std::size_t>(g.boundary_entry[c]);
        g.weight[e] = w[best];
        g.qubit[e] = best;
        g.weight[slot] = w[best];
        g.qubit[slot] = best;
        ++slot;
    }
    g.uniform = uniform_weights(g, w);
    compute_boundary_paths(g, n_checks, has_boundary);
}

void attach_path_table(BlossomGraph& g, std::size_t n_checks) {
    g.table.reset();
    const std::size_t N = g.n_nodes;
    const std::size_t cells = parallel::saturating_mul(n_checks, N);
    if (n_checks == 0 || parallel::saturating_mul(cells, sizeof(PathTable::Cell)) > PathTable::kMaxBytes) return;
    auto t = std::make_shared<PathTable>();
    t->n_nodes = N;
    t->cells.assign(cells, PathTable::Cell{kInf, std::numeric_limits<int64_t>::max(), PathTable::kUnreached,
                                           PathTable::kNone, -1});
    parallel::parallel_ranges(n_checks, 8, [&](std::size_t begin, std::size_t end) {
        PathScratch ps;
        ps.fit(N);
        for (std::size_t src = begin; src < end; ++src) {
            PathTable::Cell* row = t->cells.data() + src * N;
            uint32_t rank = 0;
            search(g, src, ps, [&](uint64_t u) {
                row[u].rank = rank++;
                return true;
            });
            for (uint64_t v : ps.touched) {
                row[v].dist = ps.dist[v];
                row[v].weight = fixed_point(ps.dist[v]);
                row[v].pred = ps.pred[v] == kNoNode ? PathTable::kNone : static_cast<uint32_t>(ps.pred[v]);
                row[v].pred_qubit = static_cast<int32_t>(ps.pred_q[v]);
            }
            ps.reset();
        }
    });
    g.table = std::move(t);
}

std::unique_ptr<BlossomDecoder> BlossomDecoder::build(const Checks& checks, std::optional<std::size_t> n_qubits_opt,
                                                      std::optional<std::span<const double>> edge_weights) {
    std::unique_ptr<BlossomDecoder> d(new BlossomDecoder());
    uint32_t max_index = 0;
    for (const auto& c : checks)
        for (uint32_t q : c) max_index = std::max(max_index, q);
    const std::size_t n_qubits = n_qubits_opt ? *n_qubits_opt : static_cast<std::size_t>(max_index) + 1;
    const std::size_t n_checks = checks.size();
    d->n_qubits_ = n_qubits;
    d->n_checks_ = n_checks;
    d->checks_ = checks;
    if (edge_weights) d->weights_.assign(edge_weights->begin(), edge_weights->end());
    if (d->weights_.size() < n_qubits) d->weights_.resize(n_qubits, 1.0);
    const std::vector<double>& w = d->weights_;

    // Checks of each qubit below n_qubits, ascending and distinct.
    const std::size_t used = std::min<std::size_t>(n_qubits, static_cast<std::size_t>(max_index) + 1);
    std::vector<std::vector<uint32_t>> qubit_checks(used);
    for (std::size_t c = 0; c < n_checks; ++c) {
        for (uint32_t q : checks[c]) {
            if (q >= used) continue;
            auto& l = qubit_checks[q];
            if (l.empty() || l.back() != c) l.push_back(static_cast<uint32_t>(c));
        }
    }

    struct Entry {
        uint64_t nb;
        double w;
        uint32_t q;
    };
    std::vector<std::vector<Entry>> adj(n_checks + 1);
    BlossomGraph& g = d->graph_;
    g.n_nodes = n_checks + 1;
    g.boundary_qubits.assign(n_checks, {});
    for (std::size_t q = 0; q < used; ++q) {
        const auto& l = qubit_checks[q];
        if (l.size() == 1) {
            g.boundary_qubits[l[0]].push_back(static_cast<uint32_t>(q));
        } else if (l.size() >= 2) {
            for (std::size_t i = 0; i < l.size(); ++i) {
                for (std::size_t j = i + 1; j < l.size(); ++j) {
                    adj[l[i]].push_back({l[j], w[q], static_cast<uint32_t>(q)});
                    adj[l[j]].push_back({l[i], w[q], static_cast<uint32_t>(q)});
                    d->pairs_.emplace_back(l[i], l[j]);
                }
            }
        }
    }
    g.boundary_entry.assign(n_checks, -1);
    std::vector<std::pair<std::size_t, std::size_t>> boundary_slots;  // (check, position in its list)
    for (std::size_t c = 0; c < n_checks; ++c) {
        const auto& bq = g.boundary_qubits[c];
        if (bq.empty()) continue;
        uint32_t best = bq[0];
        for (uint32_t q : bq) {
            if (w[q] < w[best]) best = q;
        }
        boundary_slots.emplace_back(c, adj[c].size());
        adj[c].push_back({n_checks, w[best], best});
        adj[n_checks].push_back({c, w[best], best});
        d->has_boundary_ = true;
    }
    g.offsets.assign(g.n_nodes + 1, 0);
    for (std::size_t v = 0; v < g.n_nodes; ++v) g.offsets[v + 1] = g.offsets[v] + static_cast<uint32_t>(adj[v].size());
    for (const auto& list : adj) {
        for (const Entry& e : list) {
            g.neighbour.push_back(e.nb);
            g.neighbour32.push_back(static_cast<uint32_t>(e.nb));
            g.weight.push_back(e.w);
            g.qubit.push_back(e.q);
        }
    }
    for (const auto& [c, pos] : boundary_slots) g.boundary_entry[c] = static_cast<int64_t>(g.offsets[c] + pos);

    try {
        d->fallback_ = CheckGraph::build(checks, n_qubits, HyperedgePolicy::Reject);
    } catch (...) {
        d->fallback_.reset();
    }

    {
        std::vector<uint8_t> in_check(n_qubits, 0);
        for (const auto& c : checks)
            for (uint32_t q : c)
                if (q < n_qubits) in_check[q] = 1;
        for (std::size_t q = 0; q < n_qubits; ++q)
            if (in_check[q]) g.check_qubits.push_back(static_cast<uint32_t>(q));
    }
    g.uniform = uniform_weights(g, w);
    compute_boundary_paths(g, n_checks, d->has_boundary_);
    attach_path_table(g, n_checks);

    // Which checks list each qubit (once per listing), for the parity of a correction.
    d->qubit_check_offsets_.assign(n_qubits + 1, 0);
    for (const auto& c : checks)
        for (uint32_t q : c)
            if (q < n_qubits) ++d->qubit_check_offsets_[q + 1];
    for (std::size_t q = 0; q < n_qubits; ++q) d->qubit_check_offsets_[q + 1] += d->qubit_check_offsets_[q];
    d->qubit_check_list_.resize(d->qubit_check_offsets_[n_qubits]);
    {
        std::vector<uint32_t> next(d->qubit_check_offsets_.begin(), d->qubit_check_offsets_.end() - 1);
        for (std::size_t c = 0; c < n_checks; ++c)
            for (uint32_t q : checks[c])
                if (q < n_qubits) d->qubit_check_list_[next[q]++] = static_cast<uint32_t>(c);
    }

    if (const char* v = std::getenv("VELNOR_BLOSSOM_K_MULT")) {
        char* end = nullptr;
        const double x = std::strtod(v, &end);
        // Strict: the whole value is a finite positive decimal number (no spaces, no hex).
        const bool plain = *v != '\0' && std::strspn(v, "+-0123456789.eE") == std::strlen(v);
        if (plain && end != v && *end == '\0' && std::isfinite(x) && x > 0.0) d->k_mult_ = x;
    }
    const char* par = std::getenv("VELNOR_BLOSSOM_INTRA_PAR");
    if (par && std::strcmp(par, "0") == 0) d->intra_par_ = false;
    else if (par && std::strcmp(par, "1") == 0) d->intra_par_ = true;
    else d->intra_par_ = n_checks > 62;
    if (const char* t = std::getenv("VELNOR_BLOSSOM_INTRA_THREADS")) {
        const char* p = t;
        if (*p == '+') ++p;
        bool valid = *p != '\0';
        unsigned long long n = 0;
        for (const char* c = p; *c; ++c) {
            if (*c < '0' || *c > '9') {
                valid = false;
                break;
            }
            if (n > (~0ull - 9) / 10) {  // an unsigned decimal that overflows is not valid
                valid = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(*c - '0');
        }
        if (valid && n > 0) {
            try {
                d->intra_pool_ = parallel::make_dedicated_arena(static_cast<int>(std::min<unsigned long long>(n, 65535)));
            } catch (...) {
                d->intra_pool_.reset();
            }
        }
    }
    d->k_ = kNeighbourBase;
    return d;
}

BlossomDecoder::~BlossomDecoder() = default;

void BlossomDecoder::set_weights(std::span<const double> w) {
    weights_.assign(w.begin(), w.end());
    if (weights_.size() < n_qubits_) weights_.resize(n_qubits_, 1.0);
    reweight(graph_, weights_, n_checks_, has_boundary_);
    attach_path_table(graph_, n_checks_);
}

void BlossomDecoder::reweight_copy(BlossomGraph& copy, std::span<const double> w) const {
    reweight(copy, w, n_checks_, has_boundary_);
}

std::vector<uint8_t> BlossomDecoder::decode(std::span<const uint8_t> syndrome) const {
    std::vector<uint8_t> out(n_qubits_, 0);
    decode_with_graph(graph_, syndrome, out);
    return out;
}

void BlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const {
    std::vector<uint8_t> out = decode(syndrome);
    const std::size_t n = std::min(correction.size(), out.size());
    std::copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), correction.begin());
}

void BlossomDecoder::decode_with_graph(const BlossomGraph& g, std::span<const uint8_t> s, std::span<uint8_t> c,
                                       bool parallel_searches) const {
    std::fill(c.begin(), c.end(), uint8_t{0});
    if (s.size() != n_checks_) return;
    Lease<DecodeScratch> lease_ds;
    DecodeScratch& ds = *lease_ds;
    // A byte other than 0 and 1 is no defect, but no correction can reproduce it.
    std::size_t l = 0;
    const bool unmatchable = collect_defects(s, ds.defects, l);
    if (l == 0) return;
    const uint32_t* defects = ds.defects.data();

    // Boundary distances of the defects.
    ds.bd.resize(l);
    const double* bd = ds.bd.data();
    bool any_finite = false;
    for (std::size_t i = 0; i < l; ++i) {
        ds.bd[i] = has_boundary_ ? g.boundary_dist[defects[i]] : kInf;
        any_finite |= std::isfinite(ds.bd[i]);
    }
    // Weight of a candidate pair: its path, or both boundary paths when that is lighter.
    auto pair_weight = [&](std::size_t i, std::size_t j, double dist) {
        if (any_finite && std::isfinite(bd[i]) && std::isfinite(bd[j])) dist = std::min(dist, bd[i] + bd[j]);
        return fixed_point(dist);
    };

    std::size_t K = k_;
    if (l > kExactLimit) {
        // Compared as a double first: a huge multiplier must not overflow the conversion.
        const double want = std::ceil(std::sqrt(static_cast<double>(l)) * k_mult_);
        K = want >= static_cast<double>(l) ? l : std::max(k_, static_cast<std::size_t>(want));
    }
    const std::size_t keff = std::max<std::size_t>(1, std::min(l - 1, K));
    const bool odd = l % 2 == 1;
    const bool boundary_vertex = has_boundary_ && odd;
    const std::size_t V = l + (boundary_vertex ? 1 : 0);

    const PathTable* table = g.table.get();
    auto& edges = ds.edges;
    edges.clear();
    // With stored paths and few enough defects for the exact matcher, candidate pairs go
    // straight into a dense weight matrix; otherwise into the edge list.
    const bool dense = table != nullptr && l <= kExactLimit;
    std::size_t edge_count = 0;
    int64_t max_weight = std::numeric_limits<int64_t>::min();
    if (table) {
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
    } else {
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
        const bool parallel_search = parallel_searches && (l > kExactLimit || (l >= 4 && intra_par_)) &&
                                     (intra_pool_ || parallel::num_threads() > 1);
        if (!parallel_search) search_range(0, l);
        else if (intra_pool_) parallel::parallel_ranges_in(*intra_pool_, l, 1, search_range);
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
        edge_count = edges.size();
    }

    // Matching.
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

    // Correction. Every flip also toggles the parity of the checks listing the qubit, so the
    // correction's syndrome is known without a pass over all checks.
    if (ds.parity.size() < n_checks_) ds.parity.resize(n_checks_, 0);
    uint8_t* parity = ds.parity.data();
    auto& touched = ds.touched;
    const uint32_t* qc_off = qubit_check_offsets_.data();
    const uint32_t* qc = qubit_check_list_.data();
    auto flip = [&](int64_t q) {
        if (q < 0 || static_cast<uint64_t>(q) >= n_qubits_) return;
        c[static_cast<std::size_t>(q)] ^= 1u;
        for (uint32_t k = qc_off[q]; k < qc_off[q + 1]; ++k) {
            parity[qc[k]] ^= 1u;
            touched.push_back(qc[k]);
        }
    };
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
    if (faithful && odd_checks == l) return;
    repair(s, c);
}

void BlossomDecoder::repair(std::span<const uint8_t> s, std::span<uint8_t> c) const {
    if (fallback_) {
        std::vector<uint8_t> alt(n_qubits_, 0);
        UfScratch scratch;
        velnor::decode_into(*fallback_, s, scratch, alt);
        if (reproduces(checks_, n_qubits_, alt, s)) {
            std::copy(alt.begin(), alt.end(), c.begin());
            return;
        }
    }
    if (auto x = gf2_solve(checks_, n_checks_, n_qubits_, s)) std::copy(x->begin(), x->end(), c.begin());
}

}  // namespace velnor
