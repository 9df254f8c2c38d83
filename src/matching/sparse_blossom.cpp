// Sparse blossom decoding: integer shortest paths between defects, exact matching of the
// candidate graph, path reconstruction, verification, and the embedded blossom fallback.
#include "matching/sparse_blossom.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "matching/mwpm.hpp"

namespace velnor {

uint32_t sparse_edge_cost(double o, double scale) {
    if (std::isnan(o) || o < 0) return 1;
    if (o == 0) return kSparseMaxCost;
    double x = scale / o;
    if (!(x >= 0)) x = 0;
    if (x > 4294967295.0) x = 4294967295.0;
    const auto t = static_cast<uint64_t>(x);
    if (t == 0) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(t, kSparseMaxCost));
}

// ---------------------------------------------------------------------------------------
// Scratch

namespace {

struct Event {
    uint64_t first = 0;
    uint64_t second = 0;
    uint32_t distance = 0;
    uint64_t mask = 0;
};

constexpr uint32_t kNone = UINT32_MAX;

/// Buffers of one thread, sized to the largest graph it has seen. Every search leaves the
/// per-node arrays clean again (only touched entries are reset), so a search costs what it
/// visits and nothing is allocated once the buffers have grown.
struct Scratch {
    std::vector<uint32_t> dist;
    std::vector<uint64_t> mask;
    std::vector<uint32_t> pred_node;
    std::vector<uint32_t> pred_qubit;
    std::vector<uint8_t> target;
    std::vector<int64_t> vertex_of;
    std::vector<uint32_t> touched;
    std::vector<std::pair<uint32_t, uint32_t>> heap;  // (cost, node), min-ordered
    std::vector<uint32_t> defects;
    std::vector<Event> events;
    std::vector<uint64_t> vertex_key;
    std::vector<MatchEdge> edges;
    std::vector<int64_t> partner;
    RadixHeap radix;

    void ensure(std::size_t n) {
        if (dist.size() >= n) return;
        dist.resize(n, kNone);
        mask.resize(n, 0);
        pred_node.resize(n, kNone);
        pred_qubit.resize(n, kNone);
        target.resize(n, 0);
        vertex_of.resize(n, -1);
    }

    void touch(uint32_t v) {
        if (dist[v] == kNone) touched.push_back(v);
    }

    void reset_search() {
        for (uint32_t v : touched) {
            dist[v] = kNone;
            mask[v] = 0;
            pred_node[v] = kNone;
            pred_qubit[v] = kNone;
        }
        touched.clear();
        heap.clear();
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

SparseBlossomDecoder::SparseBlossomDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                                           std::optional<std::span<const double>> edge_weights)
    : model_(std::make_unique<const CodeModel>(checks, n_qubits)), n_checks_(checks.size()) {
    const CodeModel& model = *model_;
    const std::size_t qubit_span = model.qubit_span();
    n_qubits_ = model.n_qubits();
    // Per qubit: an override here, and a weight in the embedded decoder.
    sizes::require_memory(sizes::mul(n_qubits_, 2 * sizeof(double)),
                          fmt::format("SparseBlossomDecoder with {} qubits", n_qubits_));
    {
        // k listings of one qubit make k(k-1) entries: count them in 64 bits before sizing
        // anything by them.
        uint64_t entries = 0, worst = 0;
        std::size_t worst_q = 0;
        for (std::size_t q = 0; q < qubit_span; ++q) {
            const uint64_t k = model.checks_of(q).size();
            const uint64_t pairs = k < 2 ? 0 : k * (k - 1);
            entries = sizes::add(entries, pairs);
            if (pairs > worst) {
                worst = pairs;
                worst_q = q;
            }
        }
        if (entries > UINT32_MAX)
            throw ValueError(fmt::format(
                "SparseBlossomDecoder: the check adjacency needs {} entries, more than 32-bit indices allow "
                "(qubit {} alone is listed {} times)",
                entries, worst_q, model.checks_of(worst_q).size()));
        constexpr std::size_t kEntryBytes = 3 * sizeof(uint32_t) + sizeof(uint64_t);
        sizes::require_memory(sizes::add(sizes::mul(entries, kEntryBytes),
                                         sizes::mul(n_checks_, 2 * sizeof(uint32_t) + 1)),
                              fmt::format("SparseBlossomDecoder adjacency of {} entries", entries));
    }
    // Checks of every qubit in ascending order; a check listing a qubit twice appears twice.
    const std::vector<uint32_t>& where_off = model.qubit_checks().offsets;
    const std::vector<uint32_t>& where = model.qubit_checks().items;

    boundary_.assign(n_checks_, 0);
    offsets_.assign(n_checks_ + 1, 0);
    for (std::size_t q = 0; q < qubit_span; ++q) {
        const uint32_t b = where_off[q], e = where_off[q + 1];
        if (e - b == 1) boundary_[where[b]] = 1;
        if (e - b < 2) continue;
        for (uint32_t i = b; i < e; ++i) offsets_[where[i] + 1] += e - b - 1;
    }
    for (std::size_t c = 0; c < n_checks_; ++c) offsets_[c + 1] += offsets_[c];
    const std::size_t n_entries = offsets_.back();
    neighbour_.resize(n_entries);
    qubit_.resize(n_entries);
    mask_.resize(n_entries);
    cost_.resize(n_entries);
    {
        // Entries appear per check in qubit order, then pair order: the search's tie
        // behaviour depends on it.
        std::vector<uint32_t> cursor(offsets_.begin(), offsets_.end() - 1);
        auto add = [&](uint32_t from, uint32_t to, uint32_t q) {
            const uint32_t k = cursor[from]++;
            neighbour_[k] = to;
            qubit_[k] = q;
            mask_[k] = uint64_t{1} << (q % 64);
        };
        for (std::size_t q = 0; q < qubit_span; ++q) {
            const uint32_t b = where_off[q], e = where_off[q + 1];
            for (uint32_t i = b; i < e; ++i)
                for (uint32_t j = i + 1; j < e; ++j) {
                    add(where[i], where[j], static_cast<uint32_t>(q));
                    add(where[j], where[i], static_cast<uint32_t>(q));
                }
        }
    }

    overrides_.assign(n_qubits_, -1.0);
    if (edge_weights) {
        const std::size_t n = std::min(edge_weights->size(), n_qubits_);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = (*edge_weights)[i];
            if (w > 0 && std::isfinite(w)) overrides_[i] = 1000.0 / w;
        }
    }
    refresh_costs();

    embedded_ = BlossomDecoder::build(checks, n_qubits, edge_weights);
}

SparseBlossomDecoder::~SparseBlossomDecoder() = default;

void SparseBlossomDecoder::refresh_costs() {
    for (std::size_t k = 0; k < qubit_.size(); ++k) {
        const uint32_t q = qubit_[k];
        cost_[k] = sparse_edge_cost(q < overrides_.size() ? overrides_[q] : -1.0, scale_);
    }
}

void SparseBlossomDecoder::set_weight_scale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return;
    scale_ = scale;
    refresh_costs();
}

void SparseBlossomDecoder::clear_overrides() {
    std::fill(overrides_.begin(), overrides_.end(), -1.0);
    refresh_costs();
}

// ---------------------------------------------------------------------------------------
// Decoding

namespace {

/// Integer Dijkstra from `src` over the decoder's adjacency until `remaining` nodes flagged
/// in s.target have been settled or nothing is left. Ties pop the smaller node first and a
/// node is relaxed only by a strictly smaller cost, so the first relaxation at the final
/// cost decides the mask and predecessor.
template <bool kPred>
void search(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& neighbour,
            const std::vector<uint32_t>& qubit, const std::vector<uint64_t>& emask, const std::vector<uint32_t>& cost,
            Scratch& s, uint32_t src, std::size_t remaining) {
    constexpr auto later = std::greater<std::pair<uint32_t, uint32_t>>();
    s.touch(src);
    s.dist[src] = 0;
    s.heap.emplace_back(0u, src);
    while (!s.heap.empty() && remaining > 0) {
        std::pop_heap(s.heap.begin(), s.heap.end(), later);
        const auto [d, u] = s.heap.back();
        s.heap.pop_back();
        if (d > s.dist[u]) continue;
        if (s.target[u] && --remaining == 0) break;
        for (uint32_t k = offsets[u]; k < offsets[u + 1]; ++k) {
            const uint32_t v = neighbour[k];
            const uint32_t nd = saturating_add(d, cost[k]);
            if (nd >= s.dist[v]) continue;
            s.touch(v);
            s.dist[v] = nd;
            s.mask[v] = s.mask[u] | emask[k];
            if constexpr (kPred) {
                s.pred_node[v] = u;
                s.pred_qubit[v] = qubit[k];
            }
            s.heap.emplace_back(nd, v);
            std::push_heap(s.heap.begin(), s.heap.end(), later);
        }
    }
}

}  // namespace

void SparseBlossomDecoder::fall_back(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                     DecodeContext context) const {
    fallbacks_.fetch_add(1, std::memory_order_relaxed);
    embedded_->decode_into(syndrome, correction, context);
}

void SparseBlossomDecoder::decode_to(std::span<const uint8_t> syndrome, std::span<uint8_t> c,
                                     DecodeContext context) const {
    std::fill(c.begin(), c.end(), uint8_t{0});
    if (syndrome.size() != n_checks_ || c.size() != n_qubits_) return;
    decodes_.fetch_add(1, std::memory_order_relaxed);

    Lease<Scratch> lease;
    Scratch& s = *lease;
    s.ensure(n_checks_);
    s.defects.clear();
    for (std::size_t i = 0; i < n_checks_; ++i)
        if (syndrome[i] == 1) s.defects.push_back(static_cast<uint32_t>(i));
    const std::size_t l = s.defects.size();
    if (l == 0) return;

    // Candidate events, generated directly in (first, second) key order: defects ascend, and
    // each defect's boundary event (key = largest value) follows its pair events.
    s.events.clear();
    for (std::size_t a = 0; a < l; ++a) {
        const uint32_t src = s.defects[a];
        if (a + 1 < l) {
            for (std::size_t j = a + 1; j < l; ++j) s.target[s.defects[j]] = 1;
            // One search serves all later defects: the run that would stop at any one of them
            // is a prefix of it, so distances and masks are those of the pairwise searches.
            search<false>(offsets_, neighbour_, qubit_, mask_, cost_, s, src, l - a - 1);
            for (std::size_t j = a + 1; j < l; ++j) {
                const uint32_t t = s.defects[j];
                s.target[t] = 0;
                if (s.dist[t] != kNone) s.events.push_back({src, t, s.dist[t], s.mask[t]});
            }
            s.reset_search();
        }
        if (boundary_[src]) {
            uint32_t best = kNone;
            uint64_t best_mask = 0;
            for (uint32_t k = offsets_[src]; k < offsets_[src + 1]; ++k)
                if (boundary_[neighbour_[k]] && cost_[k] < best) {
                    best = cost_[k];
                    best_mask = mask_[k];
                }
            if (best == kNone) best = 1;
            s.events.push_back({src, kSparseBoundaryKey, best, best_mask});
        }
    }
    if (s.events.empty()) {
        fall_back(syndrome, c, context);
        return;
    }

    // Vertices in order of first appearance; the boundary is one vertex shared by all.
    s.vertex_key.clear();
    int64_t boundary_vertex = -1;
    auto vertex = [&](uint64_t key) -> uint64_t {
        int64_t& slot = key == kSparseBoundaryKey ? boundary_vertex : s.vertex_of[key];
        if (slot < 0) {
            slot = static_cast<int64_t>(s.vertex_key.size());
            s.vertex_key.push_back(key);
        }
        return static_cast<uint64_t>(slot);
    };
    s.edges.clear();
    int64_t longest = 0;
    for (const Event& ev : s.events) {
        const uint64_t a = vertex(ev.first), b = vertex(ev.second);
        longest = std::max<int64_t>(longest, ev.distance);
        if (a != b) s.edges.push_back({a, b, ev.distance});
    }
    const std::size_t v = s.vertex_key.size();
    for (uint64_t key : s.vertex_key)
        if (key != kSparseBoundaryKey) s.vertex_of[key] = -1;
    std::size_t n_vertices = v;
    if (v % 2 == 1) {
        // An odd vertex count gets a partner of last resort, dearer than every real pair.
        for (std::size_t i = 0; i < v; ++i) s.edges.push_back({i, v, longest + 1});
        ++n_vertices;
    }
    std::sort(s.edges.begin(), s.edges.end(), [](const MatchEdge& x, const MatchEdge& y) {
        return std::tie(x.a, x.b, x.w) < std::tie(y.a, y.b, y.w);
    });
    s.edges.erase(std::unique(s.edges.begin(), s.edges.end(),
                              [](const MatchEdge& x, const MatchEdge& y) { return x.a == y.a && x.b == y.b; }),
                  s.edges.end());
    exact_match_into(n_vertices, s.edges, s.partner);

    for (std::size_t a = 0; a < v; ++a) {
        const int64_t p = s.partner[a];
        if (p < 0 || static_cast<std::size_t>(p) <= a || static_cast<std::size_t>(p) >= v) continue;
        const uint64_t ka = s.vertex_key[a], kb = s.vertex_key[static_cast<std::size_t>(p)];
        // Boundary matches carry no path; verification hands such syndromes to the fallback.
        if (ka == kSparseBoundaryKey || kb == kSparseBoundaryKey || ka == kb) continue;
        const auto from = static_cast<uint32_t>(ka), to = static_cast<uint32_t>(kb);
        s.target[to] = 1;
        search<true>(offsets_, neighbour_, qubit_, mask_, cost_, s, from, 1);
        s.target[to] = 0;
        if (s.dist[to] != kNone)
            for (uint32_t node = to; node != from; node = s.pred_node[node])
                if (s.pred_qubit[node] < n_qubits_) c[s.pred_qubit[node]] ^= 1;
        s.reset_search();
    }

    if (!model_->reproduces(c, syndrome)) fall_back(syndrome, c, context);
}

void SparseBlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                       DecodeContext context) const {
    if (correction.size() == n_qubits_) {
        decode_to(syndrome, correction, context);
        return;
    }
    Lease<ByteScratch> full;
    full->bytes.resize(n_qubits_);
    decode_to(syndrome, full->bytes, context);
    std::copy_n(full->bytes.begin(), std::min(n_qubits_, correction.size()), correction.begin());
}

void SparseBlossomDecoder::decode_with_weights(std::span<const uint8_t> syndrome,
                                               std::span<const std::pair<std::size_t, double>> weights,
                                               std::span<uint8_t> correction) {
    for (const auto& [q, w] : weights) {
        if (q >= overrides_.size()) {
            // No edge carries such a qubit, so its override could never be read.
            if (q >= model_->qubit_span()) continue;
            overrides_.resize(q + 1, -1.0);
        }
        overrides_[q] = w;
    }
    refresh_costs();
    decode_to(syndrome, correction, DecodeContext::current());
    clear_overrides();
}

// ---------------------------------------------------------------------------------------
// Radix neighbour search

std::vector<RadixNeighbour> SparseBlossomDecoder::k_nearest_via_radix(std::span<const uint32_t> defects,
                                                                      std::size_t k) const {
    for (uint32_t d : defects)
        if (d >= n_checks_)
            throw ValueError(fmt::format("defect index {} is out of range for {} checks", d, n_checks_));
    std::vector<RadixNeighbour> out;
    if (k == 0 || defects.empty()) return out;

    Lease<Scratch> lease;
    Scratch& s = *lease;
    s.ensure(n_checks_);
    for (uint32_t d : defects) s.target[d] = 1;
    for (uint32_t src : defects) {
        s.radix.clear();
        s.touch(src);
        s.dist[src] = 0;
        s.radix.push({0, src, src, 0});
        std::size_t emitted = 0;
        while (!s.radix.empty()) {
            const RadixEntry e = s.radix.pop();
            const auto u = static_cast<uint32_t>(e.node);
            if (e.cost > s.dist[u]) continue;
            // Strictly-smaller relaxation leaves one live entry per node, so each defect
            // is reported at most once per source.
            if (u != src && s.target[u]) {
                out.push_back({src, u, e.cost, e.mask});
                if (++emitted == k) break;
            }
            for (uint32_t a = offsets_[u]; a < offsets_[u + 1]; ++a) {
                const uint32_t v = neighbour_[a];
                const uint32_t nd = saturating_add(e.cost, cost_[a]);
                if (nd >= s.dist[v]) continue;
                s.touch(v);
                s.dist[v] = nd;
                s.mask[v] = e.mask | mask_[a] | (uint64_t{1} << (qubit_[a] % 64));
                s.radix.push({nd, v, src, s.mask[v]});
            }
        }
        s.reset_search();
    }
    for (uint32_t d : defects) s.target[d] = 0;
    s.radix.clear();
    std::stable_sort(out.begin(), out.end(),
                     [](const RadixNeighbour& x, const RadixNeighbour& y) { return x.distance < y.distance; });
    return out;
}

}  // namespace velnor
