// Belief propagation for BP-OSD, written once over "lanes": W shots advance in lockstep, one
// per element of a vector of W doubles. A single shot is the same code with W = 1, and every
// lane performs exactly the IEEE operations a lone shot would (no contraction into fused
// multiply-adds, the same summation orders, the same comparisons), so a shot's posteriors do
// not depend on which lane, or which batch, it ran in. Each lane keeps its own iteration
// count and stop test; a lane whose shot has finished is refilled with the next shot.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include "bp/bp_osd_impl.hpp"

namespace velnor::bp_detail {

const double* phi_table() {
    // A function-local static is initialised exactly once, even when several threads reach
    // it first together. It is never freed: a decode still running on a detached thread (the
    // tool server abandons decodes that outlive their time budget) may read it while the
    // process exits.
    static const std::vector<double>* const table = [] {
        auto* t = new std::vector<double>(kPhiSize);
        for (std::size_t k = 0; k < kPhiSize; ++k) (*t)[k] = -std::log(std::tanh((kPhiLow + k * kPhiStep) / 2.0));
        return t;
    }();
    return table->data();
}

void build_node_lanes(TannerGraph& g) {
    NodeLanes& nl = g.lanes;
    const std::size_t edges = g.c2q.size();
    // Nodes of one degree together, by index within a degree.
    auto by_degree = [](std::size_t count, const std::vector<uint32_t>& start) {
        std::vector<uint32_t> nodes(count);
        for (std::size_t i = 0; i < count; ++i) nodes[i] = static_cast<uint32_t>(i);
        std::stable_sort(nodes.begin(), nodes.end(), [&](uint32_t a, uint32_t b) {
            return start[a + 1] - start[a] < start[b + 1] - start[b];
        });
        return nodes;
    };
    std::vector<std::size_t> slot_of(edges);  // per check-edge
    nl.check_lane.assign(g.n_checks, 0);
    std::size_t slots = 0;
    const auto checks = by_degree(g.n_checks, g.c2q_start);
    for (std::size_t i = 0; i < checks.size();) {
        const uint32_t deg = g.c2q_start[checks[i] + 1] - g.c2q_start[checks[i]];
        const std::size_t group = nl.check_groups.size();
        nl.check_groups.push_back({deg, static_cast<uint32_t>(slots)});
        for (std::size_t l = 0; l < kNodeLanes && i < checks.size(); ++l, ++i) {
            const uint32_t c = checks[i];
            if (g.c2q_start[c + 1] - g.c2q_start[c] != deg) break;
            nl.check_lane[c] = static_cast<uint32_t>(group * kNodeLanes + l);
            for (std::size_t k = 0; k < deg; ++k) slot_of[g.c2q_start[c] + k] = slots + k * kNodeLanes + l;
        }
        slots += std::size_t{deg} * kNodeLanes;
    }
    nl.slots = slots;
    nl.qubit_lane.assign(g.n_qubits, 0);
    const auto qubits = by_degree(g.n_qubits, g.q2c_start);
    for (std::size_t i = 0; i < qubits.size();) {
        const uint32_t deg = g.q2c_start[qubits[i] + 1] - g.q2c_start[qubits[i]];
        const std::size_t group = nl.qubit_groups.size(), first = nl.qubit_slots.size();
        nl.qubit_groups.push_back({deg, static_cast<uint32_t>(first)});
        // Unfilled lanes point at the spare slot.
        nl.qubit_slots.resize(first + std::size_t{deg} * kNodeLanes, static_cast<uint32_t>(slots));
        for (std::size_t l = 0; l < kNodeLanes && i < qubits.size(); ++l, ++i) {
            const uint32_t q = qubits[i];
            if (g.q2c_start[q + 1] - g.q2c_start[q] != deg) break;
            nl.qubit_lane[q] = static_cast<uint32_t>(group * kNodeLanes + l);
            for (std::size_t j = 0; j < deg; ++j)
                nl.qubit_slots[first + j * kNodeLanes + l] =
                    static_cast<uint32_t>(slot_of[g.qe_to_ce[g.q2c_start[q] + j]]);
        }
    }
    nl.qubit_prior.assign(nl.qubit_groups.size() * kNodeLanes, 0.0);
    for (std::size_t q = 0; q < g.n_qubits; ++q) nl.qubit_prior[nl.qubit_lane[q]] = g.priors[q];
    // Unused slots (padding lanes, the spare) start where a lone qubit would: 0 messages in,
    // and their outgoing message is never read.
    nl.slot_prior.assign(slots + 1, 0.0);
    for (std::size_t e = 0; e < edges; ++e) nl.slot_prior[slot_of[e]] = g.edge_prior[e];
    // Padding costs up to seven lanes per distinct degree; beyond twice the edges (many
    // distinct degrees) the one-lane code is the better deal. Slots are 32-bit indices.
    nl.usable = slots <= 2 * edges + 16 * kNodeLanes && nl.qubit_slots.size() <= 2 * edges + 16 * kNodeLanes &&
                slots < 0xFFFFFFFFu;
}

namespace {

#define VELNOR_LANES_INLINE inline __attribute__((always_inline))

// Lane access; with one lane the "vector" is a plain double.
VELNOR_LANES_INLINE double lane_of(double x, int) { return x; }
template <class V>
VELNOR_LANES_INLINE double lane_of(V x, int l) {
    return x[l];
}
VELNOR_LANES_INLINE double phi_lanes(double x, const double* table) { return phi(x, table); }
template <class V>
VELNOR_LANES_INLINE V phi_lanes(V x, const double* table) {
    V out = x;
    for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l) out[l] = phi(x[l], table);
    return out;
}

// Vector types of W doubles and of W 64-bit masks, spelled out per width (an attribute on a
// dependent alias would be dropped silently).
template <int W>
struct VectorOf;
template <>
struct VectorOf<1> {
    using V = double;
    using M = int64_t;
};
template <>
struct VectorOf<8> {
    typedef double V __attribute__((vector_size(64)));
    typedef int64_t M __attribute__((vector_size(64)));
};

template <int W>
struct Lanes {
    using V = typename VectorOf<W>::V;
    using M = typename VectorOf<W>::M;
    static_assert(sizeof(V) == W * sizeof(double) && sizeof(M) == sizeof(V));

    static VELNOR_LANES_INLINE V load(const double* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static VELNOR_LANES_INLINE void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
    static VELNOR_LANES_INLINE M load(const int64_t* p) {
        M v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static VELNOR_LANES_INLINE void store(int64_t* p, M v) { std::memcpy(p, &v, sizeof v); }
    static VELNOR_LANES_INLINE V all(double x) { return V{} + x; }
    static VELNOR_LANES_INLINE V abs(V x) {
        return std::bit_cast<V>(std::bit_cast<M>(x) & (M{} + std::numeric_limits<int64_t>::max()));
    }
    /// The sign bit where x < 0 (a negative zero counts as positive).
    static VELNOR_LANES_INLINE M sign_if_negative(V x) {
        return x < V{} ? M{} + std::numeric_limits<int64_t>::min() : M{};
    }
    /// A non-negative magnitude with the given sign bits: −mag where set.
    static VELNOR_LANES_INLINE V signed_by(V mag, M sign) { return std::bit_cast<V>(std::bit_cast<M>(mag) ^ sign); }
    /// The larger of a running maximum and x; x is ignored where it is NaN.
    static VELNOR_LANES_INLINE V max_into(V acc, V x) { return acc < x ? x : acc; }
    static VELNOR_LANES_INLINE V finite(V mu) {
        return mu == all(std::numeric_limits<double>::infinity()) ? all(kInfiniteMessage) : mu;
    }
    static VELNOR_LANES_INLINE V phi(V x, const double* table) { return phi_lanes(x, table); }
    static VELNOR_LANES_INLINE double lane(V x, int l) { return lane_of(x, l); }
};

/// Per-lane message arrays of one run.
struct LaneArrays {
    double* r;
    double* m;
    double* L;
    int64_t* flag;
    double* gather;
    int64_t* negative;
};

// Check to qubit, min-sum. With min1 ≤ min2 the two smallest magnitudes of the check (as a
// multiset), the smallest magnitude over the other edges is min2 at an edge holding min1
// (the only such edge, or another one holding it too, in which case min2 = min1) and min1
// elsewhere; minima are exact, so this is the minimum over the other edges however taken.
// One check in every lane: edge k's messages in and out at m + k·W and r + k·W; `sign` holds
// the lanes' syndrome flags. D > 0 fixes the degree at compile time.
template <int W, int D = 0>
VELNOR_LANES_INLINE void min_sum_check(std::size_t deg, const double* m, double* r, typename Lanes<W>::M sign,
                                       double scale) {
    using X = Lanes<W>;
    using V = typename X::V;
    const std::size_t n = D > 0 ? D : deg;
    const V inf = X::all(std::numeric_limits<double>::infinity());
    V min1 = inf, min2 = inf;
    for (std::size_t k = 0; k < n; ++k) {
        const V x = X::load(m + k * W);
        const V mag = X::abs(x);
        sign ^= X::sign_if_negative(x);
        const V high = mag < min1 ? min1 : mag;
        min2 = high < min2 ? high : min2;
        min1 = mag < min1 ? mag : min1;
    }
    const V mu1 = X::finite(min1) * scale, mu2 = X::finite(min2) * scale;
    for (std::size_t k = 0; k < n; ++k) {
        const V x = X::load(m + k * W);
        const V mu = X::abs(x) == min1 ? mu2 : mu1;
        X::store(r + k * W, X::signed_by(mu, sign ^ X::sign_if_negative(x)));
    }
}

template <int W>
VELNOR_LANES_INLINE void check_pass_min_sum(const TannerGraph& d, const LaneArrays& a) {
    using X = Lanes<W>;
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        const std::size_t b = d.c2q_start[c], deg = d.c2q_start[c + 1] - b;
        min_sum_check<W>(deg, a.m + b * W, a.r + b * W, X::load(a.flag + c * W), d.min_sum_scale);
    }
}

// Check to qubit, sum-product: φ of the sum, in list order, of φ of the other magnitudes.
template <int W>
VELNOR_LANES_INLINE void check_pass_exact(const TannerGraph& d, const LaneArrays& a, const double* table) {
    using X = Lanes<W>;
    using V = typename X::V;
    using M = typename X::M;
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        const std::size_t b = d.c2q_start[c], deg = d.c2q_start[c + 1] - b;
        M sign = X::load(a.flag + c * W);
        for (std::size_t k = 0; k < deg; ++k) {
            const V x = X::load(a.m + (b + k) * W);
            const M neg = X::sign_if_negative(x);
            sign ^= neg;
            X::store(a.negative + k * W, neg);
            X::store(a.gather + k * W, X::phi(X::abs(x), table));
        }
        for (std::size_t k = 0; k < deg; ++k) {
            V sum = V{};
            for (std::size_t j = 0; j < deg; ++j)
                if (j != k) sum += X::load(a.gather + j * W);
            const V mu = X::finite(X::phi(sum, table));
            X::store(a.r + (b + k) * W, X::signed_by(mu, sign ^ X::load(a.negative + k * W)));
        }
    }
}

// Posteriors from the check messages (λ plus their sum in list order), and with them the
// qubit-to-check messages of the next iteration (λ plus the sum of the other ones), for one
// qubit of `deg` edges (a compile-time count when D > 0). Folds its posterior change into
// delta.
template <int W, int D>
VELNOR_LANES_INLINE void qubit_update(const uint32_t* edge, std::size_t deg, typename Lanes<W>::V lambda,
                                      const LaneArrays& a, double* L, typename Lanes<W>::V& delta) {
    using X = Lanes<W>;
    using V = typename X::V;
    constexpr std::size_t kHeld = D > 0 ? D : 1;
    V held[kHeld];
    const std::size_t n = D > 0 ? D : deg;
    V total = V{};
    for (std::size_t j = 0; j < n; ++j) {
        const V rj = X::load(a.r + edge[j] * W);
        if constexpr (D > 0) held[j] = rj;
        else X::store(a.gather + j * W, rj);
        total += rj;
    }
    const V updated = lambda + total;
    delta = X::max_into(delta, X::abs(updated - X::load(L)));
    X::store(L, updated);
    for (std::size_t j = 0; j < n; ++j) {
        V others = V{};
        for (std::size_t k = 0; k < n; ++k)
            if (k != j) others += D > 0 ? held[k] : X::load(a.gather + k * W);
        X::store(a.m + edge[j] * W, lambda + others);
    }
}

template <int W>
VELNOR_LANES_INLINE typename Lanes<W>::V qubit_pass(const TannerGraph& d, const LaneArrays& a) {
    using X = Lanes<W>;
    using V = typename X::V;
    V delta = V{};
    for (std::size_t q = 0; q < d.n_qubits; ++q) {
        const V lambda = X::all(d.priors[q]);
        const std::size_t b = d.q2c_start[q], deg = d.q2c_start[q + 1] - b;
        const uint32_t* edge = d.qe_to_ce.data() + b;
        double* L = a.L + q * W;
        switch (deg) {
#define VELNOR_CASE(D) \
    case D: qubit_update<W, D>(edge, deg, lambda, a, L, delta); break;
            VELNOR_CASE(1) VELNOR_CASE(2) VELNOR_CASE(3) VELNOR_CASE(4) VELNOR_CASE(5) VELNOR_CASE(6)
#undef VELNOR_CASE
            default: qubit_update<W, 0>(edge, deg, lambda, a, L, delta);
        }
    }
    return delta;
}

// One relay iteration: check by check, every edge's new message from the current messages of
// the qubit's other checks, applied to the posterior at once and to the message itself after
// the check (when it moved by more than 1e-12). Returns each lane's largest posterior change.
template <int W>
VELNOR_LANES_INLINE typename Lanes<W>::V relay_pass(const TannerGraph& d, const LaneArrays& a,
                                                    const double* table) {
    using X = Lanes<W>;
    using V = typename X::V;
    using M = typename X::M;
    const V keep = X::all(kRelayKeep);
    V delta = V{};
    for (std::size_t c = 0; c < d.n_checks; ++c) {
        const std::size_t b = d.c2q_start[c], deg = d.c2q_start[c + 1] - b;
        const M flag = X::load(a.flag + c * W);
        for (std::size_t k = 0; k < deg; ++k) {
            const uint32_t q = d.c2q[b + k];
            M sign = flag;
            V sum = V{};
            for (std::size_t j = d.q2c_start[q]; j < d.q2c_start[q + 1]; ++j) {
                if (d.q2c[j] == c) continue;
                const V x = X::load(a.r + d.qe_to_ce[j] * W);
                sign ^= X::sign_if_negative(x);
                sum += X::phi(X::abs(x), table);
            }
            const V v = X::signed_by(X::finite(X::phi(sum, table)), sign);
            X::store(a.gather + k * W, v);
            const V old = X::load(a.L + q * W);
            const V updated = old - X::load(a.r + (b + k) * W) + v;
            delta = X::max_into(delta, X::abs(updated - old));
            X::store(a.L + q * W, updated);
        }
        for (std::size_t k = 0; k < deg; ++k) {
            const V v = X::load(a.gather + k * W), old = X::load(a.r + (b + k) * W);
            X::store(a.r + (b + k) * W, X::abs(v - old) > keep ? v : old);
        }
    }
    return delta;
}

template <int W>
VELNOR_LANES_INLINE typename Lanes<W>::V iterate(const TannerGraph& d, const LaneArrays& a,
                                                 const double* table) {
    switch (d.method) {
        case BpMethod::MinSum:
            check_pass_min_sum<W>(d, a);
            return qubit_pass<W>(d, a);
        case BpMethod::Exact:
            check_pass_exact<W>(d, a, table);
            return qubit_pass<W>(d, a);
        case BpMethod::Relay:
            break;
    }
    return relay_pass<W>(d, a, table);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

template <int W>
VELNOR_LANES_INLINE void run_lanes(const TannerGraph& d, const BpJob& job, BpScratch& s) {
    using X = Lanes<W>;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t edges = d.c2q.size(), n = d.n_qubits, nc = d.n_checks;
    s.r.resize(edges * W);
    s.m.resize(edges * W);
    s.lane_posterior.resize(n * W);
    s.flag.resize(nc * W);
    s.gather.resize(d.max_degree * W);
    s.negative.resize(d.max_degree * W);
    s.posterior.resize(n);
    const LaneArrays a{s.r.data(), s.m.data(), s.lane_posterior.data(), s.flag.data(), s.gather.data(),
                       s.negative.data()};
    const double* table = d.method == BpMethod::MinSum ? nullptr : phi_table();
    constexpr std::size_t kIdle = ~std::size_t{0};

    std::size_t shot[W], iterations[W];
    std::size_t next = 0, active = 0;
    // Puts the next shot that needs an iteration into lane l (a limit of 0 finishes each
    // shot on its prior right away); false when none is left.
    auto fill = [&](int l) {
        while (next < job.n_rows) {
            const std::size_t i = next++;
            if (job.limit == 0) {
                std::copy(d.priors.begin(), d.priors.end(), s.posterior.begin());
                job.done(job.context, i, s);
                continue;
            }
            const uint8_t* syn = job.syndromes + i * job.stride;
            for (std::size_t c = 0; c < nc; ++c)
                a.flag[c * W + l] = syn[c] == 1 ? std::numeric_limits<int64_t>::min() : 0;
            // r = 0 on every edge makes the first qubit-to-check message λ + 0 = λ.
            for (std::size_t e = 0; e < edges; ++e) {
                a.r[e * W + l] = 0.0;
                a.m[e * W + l] = d.edge_prior[e];
            }
            for (std::size_t q = 0; q < n; ++q) a.L[q * W + l] = d.priors[q];
            shot[l] = i;
            iterations[l] = 0;
            return true;
        }
        shot[l] = kIdle;
        return false;
    };
    auto finish = [&](int l) {
        for (std::size_t q = 0; q < n; ++q) s.posterior[q] = a.L[q * W + l];
        job.done(job.context, shot[l], s);
    };
    // Whether lane l's hard decisions (L < 0) explain its syndrome: the same test, in the same
    // terms, as the one-shot code's.
    auto explained = [&](int l) {
        for (std::size_t c = 0; c < nc; ++c) {
            bool odd = a.flag[c * W + static_cast<std::size_t>(l)] != 0;
            for (std::size_t e = d.c2q_start[c]; e < d.c2q_start[c + 1]; ++e)
                odd ^= a.L[d.c2q[e] * W + static_cast<std::size_t>(l)] < 0.0;
            if (odd) return false;
        }
        return true;
    };
    for (int l = 0; l < W; ++l) active += fill(l);
    while (active > 0) {
        if (job.deadline_ms && elapsed_ms(start) >= *job.deadline_ms) {
            // Single shots only: the one lane ends where it stands.
            for (int l = 0; l < W; ++l)
                if (shot[l] != kIdle) finish(l);
            return;
        }
        const auto delta = iterate<W>(d, a, table);
        for (int l = 0; l < W; ++l) {
            if (shot[l] == kIdle) continue;
            if (++iterations[l] == job.limit || X::lane(delta, l) < kStopDelta ||
                (d.stop_when_explained && explained(l))) {
                finish(l);
                if (!fill(l)) --active;
            }
        }
    }
}

// Eight lanes fill one AVX-512 register, two AVX2 or four SSE2 ones; the widest the
// processor has is chosen at run time. Lane count and instruction set change speed only.
__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) void run8_avx512(const TannerGraph& d,
                                                                          const BpJob& job, BpScratch& s) {
    run_lanes<8>(d, job, s);
}
__attribute__((target("avx2"))) void run8_avx2(const TannerGraph& d, const BpJob& job, BpScratch& s) {
    run_lanes<8>(d, job, s);
}
void run8_baseline(const TannerGraph& d, const BpJob& job, BpScratch& s) { run_lanes<8>(d, job, s); }
void run1(const TannerGraph& d, const BpJob& job, BpScratch& s) { run_lanes<1>(d, job, s); }


// ---------------------------------------------------------------------------------------
// One shot, nodes in the lanes. Every lane does, for its own check or qubit, the operations
// the one-lane code above does for it (same orders, same comparisons), and checks (qubits)
// read and write disjoint messages, so their order does not matter: posteriors are bit for
// bit those of run1. Relay is check-serial and stays there.

using NodeX = Lanes<kNodeLanes>;
using NodeV = NodeX::V;
using NodeM = NodeX::M;
constexpr std::size_t K = kNodeLanes;

template <int D>
VELNOR_LANES_INLINE void node_check_exact(std::size_t deg, const double* m, double* r, NodeM sign,
                                          double* gather, int64_t* negative, const double* table) {
    using X = NodeX;
    const std::size_t n = D > 0 ? D : deg;
    for (std::size_t k = 0; k < n; ++k) {
        const NodeV x = X::load(m + k * K);
        const NodeM neg = X::sign_if_negative(x);
        sign ^= neg;
        X::store(negative + k * K, neg);
        X::store(gather + k * K, X::phi(X::abs(x), table));
    }
    for (std::size_t k = 0; k < n; ++k) {
        NodeV sum = NodeV{};
        for (std::size_t j = 0; j < n; ++j)
            if (j != k) sum += X::load(gather + j * K);
        const NodeV mu = X::finite(X::phi(sum, table));
        X::store(r + k * K, X::signed_by(mu, sign ^ X::load(negative + k * K)));
    }
}

template <int D>
VELNOR_LANES_INLINE void node_qubit(const uint32_t* idx, std::size_t deg, NodeV lambda, const double* r, double* m,
                                    double* L, double* gather, NodeV& delta) {
    using X = NodeX;
    constexpr std::size_t kHeld = D > 0 ? D : 1;
    NodeV held[kHeld];
    const std::size_t n = D > 0 ? D : deg;
    NodeV total = NodeV{};
    for (std::size_t j = 0; j < n; ++j) {
        NodeV rj;
        for (std::size_t l = 0; l < K; ++l) rj[l] = r[idx[j * K + l]];
        if constexpr (D > 0) held[j] = rj;
        else X::store(gather + j * K, rj);
        total += rj;
    }
    const NodeV updated = lambda + total;
    delta = X::max_into(delta, X::abs(updated - X::load(L)));
    X::store(L, updated);
    for (std::size_t j = 0; j < n; ++j) {
        NodeV others = NodeV{};
        for (std::size_t k = 0; k < n; ++k)
            if (k != j) others += D > 0 ? held[k] : X::load(gather + k * K);
        const NodeV out = lambda + others;
        for (std::size_t l = 0; l < K; ++l) m[idx[j * K + l]] = out[l];
    }
}

struct NodeArrays {
    double* r;
    double* m;
    double* L;
    const int64_t* flag;
    double* gather;
    int64_t* negative;
};

VELNOR_LANES_INLINE double node_iterate(const TannerGraph& d, const NodeArrays& a, const double* table) {
    const NodeLanes& nl = d.lanes;
    for (std::size_t g = 0; g < nl.check_groups.size(); ++g) {
        const auto [deg, first] = nl.check_groups[g];
        const NodeM sign = NodeX::load(a.flag + g * K);
        const double* m = a.m + first;
        double* r = a.r + first;
        if (d.method == BpMethod::MinSum) {
            switch (deg) {
#define VELNOR_CASE(D) \
    case D: min_sum_check<kNodeLanes, D>(deg, m, r, sign, d.min_sum_scale); break;
                VELNOR_CASE(2) VELNOR_CASE(3) VELNOR_CASE(4) VELNOR_CASE(5) VELNOR_CASE(6) VELNOR_CASE(8)
#undef VELNOR_CASE
                default: min_sum_check<kNodeLanes, 0>(deg, m, r, sign, d.min_sum_scale);
            }
        } else {
            switch (deg) {
#define VELNOR_CASE(D) \
    case D: node_check_exact<D>(deg, m, r, sign, a.gather, a.negative, table); break;
                VELNOR_CASE(3) VELNOR_CASE(4) VELNOR_CASE(6) VELNOR_CASE(8)
#undef VELNOR_CASE
                default: node_check_exact<0>(deg, m, r, sign, a.gather, a.negative, table);
            }
        }
    }
    NodeV delta = NodeV{};
    for (std::size_t g = 0; g < nl.qubit_groups.size(); ++g) {
        const NodeV lambda = NodeX::load(nl.qubit_prior.data() + g * K);
        const auto [deg, first] = nl.qubit_groups[g];
        const uint32_t* idx = nl.qubit_slots.data() + first;
        double* L = a.L + g * K;
        switch (deg) {
#define VELNOR_CASE(D) \
    case D: node_qubit<D>(idx, deg, lambda, a.r, a.m, L, a.gather, delta); break;
            VELNOR_CASE(1) VELNOR_CASE(2) VELNOR_CASE(3) VELNOR_CASE(4) VELNOR_CASE(5) VELNOR_CASE(6)
#undef VELNOR_CASE
            default: node_qubit<0>(idx, deg, lambda, a.r, a.m, L, a.gather, delta);
        }
    }
    // Lane maxima are the maxima over their qubits with NaN skipped; so is their maximum.
    double largest = 0.0;
    for (std::size_t l = 0; l < K; ++l) largest = largest < delta[l] ? delta[l] : largest;
    return largest;
}

VELNOR_LANES_INLINE void run_nodes(const TannerGraph& d, const BpJob& job, BpScratch& s) {
    const auto start = std::chrono::steady_clock::now();
    const NodeLanes& nl = d.lanes;
    const std::size_t n = d.n_qubits, nc = d.n_checks;
    s.slot_r.resize(nl.slots + 1);
    s.slot_m.resize(nl.slots + 1);
    s.node_L.resize(nl.qubit_groups.size() * K);
    s.node_flag.resize(nl.check_groups.size() * K);
    s.gather.resize(std::max<std::size_t>(d.max_degree, 1) * K);
    s.negative.resize(std::max<std::size_t>(d.max_degree, 1) * K);
    s.posterior.resize(n);
    const NodeArrays a{s.slot_r.data(), s.slot_m.data(), s.node_L.data(), s.node_flag.data(), s.gather.data(),
                       s.negative.data()};
    const double* table = d.method == BpMethod::MinSum ? nullptr : phi_table();
    auto finish = [&](std::size_t i) {
        for (std::size_t q = 0; q < n; ++q) s.posterior[q] = s.node_L[nl.qubit_lane[q]];
        job.done(job.context, i, s);
    };
    auto explained = [&](const uint8_t* syn) {
        for (std::size_t c = 0; c < nc; ++c) {
            bool odd = syn[c] == 1;
            for (std::size_t e = d.c2q_start[c]; e < d.c2q_start[c + 1]; ++e)
                odd ^= s.node_L[nl.qubit_lane[d.c2q[e]]] < 0.0;
            if (odd) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < job.n_rows; ++i) {
        if (job.limit == 0) {
            std::copy(d.priors.begin(), d.priors.end(), s.posterior.begin());
            job.done(job.context, i, s);
            continue;
        }
        const uint8_t* syn = job.syndromes + i * job.stride;
        std::fill(s.node_flag.begin(), s.node_flag.end(), int64_t{0});
        for (std::size_t c = 0; c < nc; ++c)
            if (syn[c] == 1) s.node_flag[nl.check_lane[c]] = std::numeric_limits<int64_t>::min();
        // r = 0 on every edge makes the first qubit-to-check message λ + 0 = λ.
        std::fill(s.slot_r.begin(), s.slot_r.end(), 0.0);
        std::copy(nl.slot_prior.begin(), nl.slot_prior.end(), s.slot_m.begin());
        std::copy(nl.qubit_prior.begin(), nl.qubit_prior.end(), s.node_L.begin());
        std::size_t iterations = 0;
        while (true) {
            if (job.deadline_ms && elapsed_ms(start) >= *job.deadline_ms) {
                finish(i);
                return;
            }
            const double delta = node_iterate(d, a, table);
            if (++iterations == job.limit || delta < kStopDelta || (d.stop_when_explained && explained(syn))) {
                finish(i);
                break;
            }
        }
    }
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) void nodes_avx512(const TannerGraph& d, const BpJob& job,
                                                                            BpScratch& s) {
    run_nodes(d, job, s);
}
__attribute__((target("avx2"))) void nodes_avx2(const TannerGraph& d, const BpJob& job, BpScratch& s) {
    run_nodes(d, job, s);
}
void nodes_baseline(const TannerGraph& d, const BpJob& job, BpScratch& s) { run_nodes(d, job, s); }

using Runner = void (*)(const TannerGraph&, const BpJob&, BpScratch&);

Runner widest_runner() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return run8_avx512;
    if (__builtin_cpu_supports("avx2")) return run8_avx2;
    return run8_baseline;
}

Runner widest_nodes() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl"))
        return nodes_avx512;
    if (__builtin_cpu_supports("avx2")) return nodes_avx2;
    return nodes_baseline;
}

}  // namespace

}  // namespace velnor::bp_detail

namespace velnor {

void bp_detail::run_bp(const TannerGraph& g, const BpJob& job, bool lockstep, BpScratch& s) {
    using namespace bp_detail;
    // Lanes pay off while eight copies of the messages stay near the core.
    constexpr std::size_t kLockstepEdges = 1 << 15;
    static const Runner wide = widest_runner();
    static const Runner nodes = widest_nodes();
    if (lockstep && job.n_rows > 1 && !job.deadline_ms && g.c2q.size() <= kLockstepEdges)
        wide(g, job, s);
    else if (g.method != BpMethod::Relay && g.lanes.usable)
        nodes(g, job, s);
    else
        run1(g, job, s);
}

}  // namespace velnor
