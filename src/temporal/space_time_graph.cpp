#include "temporal/space_time_graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "matching/blossom_paths.hpp"

namespace velnor::space_time_detail {

namespace {

struct Edge {
    uint32_t a, b;
    double w;
    Label label;
};

bool heap_after(const SearchScratch::Item& x, const SearchScratch::Item& y) {
    return x.d > y.d || (x.d == y.d && x.v > y.v);
}

}  // namespace

void SearchScratch::begin(std::size_t n_nodes) {
    if (dist.size() < n_nodes) {
        dist.resize(n_nodes);
        pred.resize(n_nodes);
        seen.resize(n_nodes, 0);
        done.resize(n_nodes, 0);
    }
    if (++stamp == 0) {
        std::fill(seen.begin(), seen.end(), 0u);
        std::fill(done.begin(), done.end(), 0u);
        stamp = 1;
    }
    heap.clear();
}

template <class Visit>
void search(const Lattice& l, uint32_t source, SearchScratch& s, Visit&& visit) {
    s.begin(l.n_nodes);
    const uint32_t stamp = s.stamp;
    s.seen[source] = stamp;
    s.dist[source] = 0.0;
    s.pred[source] = kNoEntry;
    s.heap.push_back({0.0, source});
    while (!s.heap.empty()) {
        std::pop_heap(s.heap.begin(), s.heap.end(), heap_after);
        const auto [d, u] = s.heap.back();
        s.heap.pop_back();
        if (s.done[u] == stamp || d > s.dist[u] + kTol) continue;
        s.done[u] = stamp;
        const double du = s.dist[u];
        if (!visit(u, du)) return;
        for (uint32_t e = l.adj_offsets[u]; e < l.adj_offsets[u + 1]; ++e) {
            const uint32_t v = l.adj_to[e];
            if (s.done[v] == stamp) continue;
            const double nd = du + l.adj_weight[e];
            if (s.seen[v] != stamp || nd < s.dist[v] - kTol) {
                s.seen[v] = stamp;
                s.dist[v] = nd;
                s.pred[v] = e;
                s.heap.push_back({nd, v});
                std::push_heap(s.heap.begin(), s.heap.end(), heap_after);
            }
        }
    }
}

Lattice build_lattice(const CodeModel& model, std::vector<uint32_t> checks, std::size_t n_rounds,
                      std::span<const double> w_data, std::span<const double> w_meas) {
    Lattice l;
    l.checks = std::move(checks);
    const std::size_t nc = l.checks.size();
    const std::size_t nodes = sizes::add(sizes::mul(nc, n_rounds), 2);
    if (nodes > std::numeric_limits<uint32_t>::max() - 1)
        throw ValueError(fmt::format("n_rounds {} with {} checks of one type exceeds 32-bit node indices", n_rounds, nc));
    l.nc = static_cast<uint32_t>(nc);
    l.n_rounds = static_cast<uint32_t>(n_rounds);
    l.n_nodes = static_cast<uint32_t>(nodes);
    l.space_boundary = static_cast<uint32_t>(nc * n_rounds);
    l.time_boundary = l.space_boundary + 1;

    std::vector<uint32_t> local(model.n_checks(), kNoEntry);
    for (std::size_t k = 0; k < nc; ++k) local[l.checks[k]] = static_cast<uint32_t>(k);

    // The lattice checks of each qubit (distinct, ascending local indices), once for all rounds.
    CsrRows of_qubit;
    of_qubit.offsets.assign(1, 0);
    std::size_t space_edges = 0;
    for (std::size_t q = 0; q < model.n_qubits(); ++q) {
        const std::size_t start = of_qubit.items.size();
        for (uint32_t g : model.checks_of(q))
            if (local[g] != kNoEntry && (of_qubit.items.size() == start || of_qubit.items.back() != local[g]))
                of_qubit.items.push_back(local[g]);
        const std::size_t m = of_qubit.items.size() - start;
        space_edges = sizes::add(space_edges, m == 1 ? 1 : m * (m - 1) / 2);
        if (m == 1) l.has_space_boundary = true;
        of_qubit.offsets.push_back(static_cast<uint32_t>(of_qubit.items.size()));
    }
    const std::size_t n_edges =
        sizes::add(sizes::mul(space_edges, n_rounds), sizes::mul(nc, sizes::add(n_rounds, 1)));
    sizes::require_memory(sizes::mul(n_edges, sizeof(Edge) + 2 * (3 * sizeof(uint32_t) + sizeof(double) + sizeof(Label))),
                          "SpaceTimeDecoder graph");

    std::vector<Edge> edges;
    edges.reserve(n_edges);
    for (uint32_t t = 0; t < n_rounds; ++t) {
        const uint32_t base = t * l.nc;
        for (std::size_t q = 0; q < model.n_qubits(); ++q) {
            const auto ks = of_qubit.row(q);
            const Label label = kLabelSpace | q;
            if (ks.size() == 1) {
                edges.push_back({base + ks[0], l.space_boundary, w_data[q], label});
                continue;
            }
            for (std::size_t i = 0; i < ks.size(); ++i)
                for (std::size_t j = i + 1; j < ks.size(); ++j)
                    edges.push_back({base + ks[i], base + ks[j], w_data[q], label});
        }
    }
    for (uint32_t k = 0; k < l.nc; ++k) {
        const double w = w_meas[l.checks[k]];
        for (uint32_t t = 0; t + 1 < n_rounds; ++t)
            edges.push_back({k + t * l.nc, k + (t + 1) * l.nc, w, kLabelTime | (k + t * l.nc)});
    }
    for (uint32_t k = 0; k < l.nc; ++k) {
        const double w = w_meas[l.checks[k]];
        edges.push_back({l.time_boundary, k, w, kLabelTime | k});
        if (n_rounds > 1) {
            const uint32_t last = k + (l.n_rounds - 1) * l.nc;
            edges.push_back({l.time_boundary, last, w, kLabelTime | last});
        }
    }

    // Counting sort by node keeps each node's entries in the order the edges were added.
    l.adj_offsets.assign(l.n_nodes + 1, 0);
    for (const Edge& e : edges) {
        ++l.adj_offsets[e.a + 1];
        ++l.adj_offsets[e.b + 1];
    }
    for (uint32_t v = 0; v < l.n_nodes; ++v) l.adj_offsets[v + 1] += l.adj_offsets[v];
    const std::size_t entries = l.adj_offsets[l.n_nodes];
    l.adj_from.resize(entries);
    l.adj_to.resize(entries);
    l.adj_weight.resize(entries);
    l.adj_label.resize(entries);
    std::vector<uint32_t> cursor(l.adj_offsets.begin(), l.adj_offsets.end() - 1);
    auto put = [&](uint32_t from, uint32_t to, const Edge& e) {
        const uint32_t i = cursor[from]++;
        l.adj_from[i] = from;
        l.adj_to[i] = to;
        l.adj_weight[i] = e.w;
        l.adj_label[i] = e.label;
    };
    for (const Edge& e : edges) {
        put(e.a, e.b, e);
        put(e.b, e.a, e);
    }
    return l;
}

void build_boundary_trees(Lattice& l) {
    Lease<SearchScratch> s;
    auto tree = [&](uint32_t root, std::vector<double>& dist, std::vector<uint32_t>& pred) {
        dist.assign(l.n_nodes, kInf);
        pred.assign(l.n_nodes, kNoEntry);
        search(l, root, *s, [&](uint32_t v, double d) {
            dist[v] = d;
            pred[v] = s->pred[v];
            return true;
        });
    };
    tree(l.time_boundary, l.time_dist, l.time_pred);
    if (l.has_space_boundary) {
        tree(l.space_boundary, l.space_dist, l.space_pred);
    } else {
        l.space_dist.assign(l.n_nodes, kInf);
        l.space_pred.assign(l.n_nodes, kNoEntry);
    }
}

void build_tables(Lattice& l, uint32_t width) {
    const std::size_t n = l.n_nodes;
    l.table.assign(n * width, Settled{kInf, kUnreached, kNoEntry, kNoEntry});
    parallel::parallel_ranges(n, 16, [&](std::size_t begin, std::size_t end) {
        Lease<SearchScratch> s;
        std::vector<uint32_t> position(n);
        for (std::size_t src = begin; src < end; ++src) {
            Settled* row = l.table.data() + src * width;
            uint32_t r = 0;
            search(l, static_cast<uint32_t>(src), *s, [&](uint32_t v, double d) {
                const uint32_t e = s->pred[v];
                row[r] = {d, v, e, e == kNoEntry ? kNoEntry : position[l.adj_from[e]]};
                position[v] = r;
                return ++r < width;
            });
        }
    });
    l.table_width = width;
}

namespace {

void apply_label(const Lattice& l, Label label, std::size_t newest, std::span<uint8_t> correction,
                 std::vector<uint8_t>& marks) {
    const Label value = label & kLabelValue;
    if ((label & ~kLabelValue) == kLabelSpace) {
        correction[value] ^= 1;
    } else if ((label & ~kLabelValue) == kLabelTime) {
        if (value / l.nc == newest) marks[l.checks[value % l.nc]] ^= 1;
    }
}

/// Applies the labels on the tree path from `v` up to `root` (entries in `pred`).
void apply_tree_path(const Lattice& l, const uint32_t* pred, uint32_t v, uint32_t root, std::size_t newest,
                     std::span<uint8_t> correction, std::vector<uint8_t>& marks) {
    while (v != root) {
        const uint32_t e = pred[v];
        if (e == kNoEntry) return;
        apply_label(l, l.adj_label[e], newest, correction, marks);
        v = l.adj_from[e];
    }
}

}  // namespace

bool match_lattice(const Lattice& l, const RoundsView& rounds, std::span<uint8_t> correction,
                   SpaceTimeDecoder::Scratch& s) {
    const std::size_t T = rounds.count;
    const std::size_t newest = T - 1;

    s.defects.clear();
    for (std::size_t t = 0; t < T; ++t) {
        const uint8_t* cur = rounds.round(t);
        const uint8_t* prev = t ? rounds.round(t - 1) : nullptr;
        const uint32_t base = static_cast<uint32_t>(t) * l.nc;
        for (uint32_t k = 0; k < l.nc; ++k) {
            const uint32_t g = l.checks[k];
            if ((cur[g] ^ (prev ? prev[g] : 0)) & 1) s.defects.push_back(base + k);
        }
    }
    const std::size_t n = s.defects.size();
    if (n == 0) return true;
    // The dense matcher holds (2n + 1)^2 cells of three words; past a few thousand defects
    // check that it fits before trying.
    if (n > 2048) {
        const std::size_t limit = matching_limit_bytes.load();
        const std::size_t cells = sizes::mul(sizes::add(sizes::mul(n, 2), 3), sizes::add(sizes::mul(n, 2), 3));
        if (sizes::add(sizes::mul(cells, 3 * sizeof(int64_t)), sizes::mul(sizes::mul(n + 1, n + 1), sizeof(int64_t))) >
            (limit ? limit : sizes::machine_memory()))
            return false;
    }

    s.bd.resize(n);
    s.to_time.resize(n);
    bool any_finite = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = l.time_dist[s.defects[i]], ds = l.space_dist[s.defects[i]];
        s.to_time[i] = dt < ds;
        s.bd[i] = std::min(dt, ds);
        any_finite |= std::isfinite(s.bd[i]);
    }

    std::size_t kk = n > 40 ? static_cast<std::size_t>(std::ceil(2.0 * std::sqrt(static_cast<double>(n)))) : 4;
    kk = std::max<std::size_t>(std::min(kk, n - 1), 1);

    // The kk defects each defect's search settles first, with their distances; records are
    // grouped by source defect, in increasing order.
    s.records.clear();
    s.labels.clear();
    s.record_begin.resize(n + 1);
    if (s.defect_at.size() < l.n_nodes) {
        s.defect_at.resize(l.n_nodes);
        s.defect_stamp.resize(l.n_nodes, 0);
    }
    if (++s.dstamp == 0) {
        std::fill(s.defect_stamp.begin(), s.defect_stamp.end(), 0u);
        s.dstamp = 1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        s.defect_stamp[s.defects[i]] = s.dstamp;
        s.defect_at[s.defects[i]] = i;
    }
    for (uint32_t i = 0; i < n; ++i) {
        s.record_begin[i] = static_cast<uint32_t>(s.records.size());
        const uint32_t source = s.defects[i];
        std::size_t found = 0;
        if (l.table_width) {
            // The stored search, read in order until kk defects have been passed. A row that
            // runs out first (it holds only the search's first nodes) is searched afresh.
            const Settled* row = l.table.data() + std::size_t{source} * l.table_width;
            bool ran_out = true;
            for (uint32_t pos = 0; pos < l.table_width; ++pos) {
                const Settled& e = row[pos];
                if (e.node == kUnreached) {
                    ran_out = false;
                    break;
                }
                if (e.node == source || s.defect_stamp[e.node] != s.dstamp) continue;
                s.records.push_back({i, s.defect_at[e.node], e.dist, pos, kFromRow});
                if (++found == kk) {
                    ran_out = false;
                    break;
                }
            }
            if (!ran_out || l.table_width == l.n_nodes) continue;
            s.records.resize(s.record_begin[i]);
            found = 0;
        }
        search(l, source, s.search, [&](uint32_t v, double d) {
            if (v == source || s.defect_stamp[v] != s.dstamp) return true;
            const auto begin = static_cast<uint32_t>(s.labels.size());
            for (uint32_t u = v; u != source;) {
                const uint32_t e = s.search.pred[u];
                s.labels.push_back(l.adj_label[e]);
                u = l.adj_from[e];
            }
            s.records.push_back({i, s.defect_at[v], d, begin, static_cast<uint32_t>(s.labels.size()) - begin});
            return ++found < kk;
        });
    }
    s.record_begin[n] = static_cast<uint32_t>(s.records.size());

    // The matching problem: recorded pairs, each at the cheaper of its path and both
    // boundaries, and one extra vertex for an odd defect to meet the boundary at. A pair
    // recorded twice keeps its lighter weight (the earlier record on a tie). The graph goes
    // to the matcher in its dense form, with the edge count and largest weight of the
    // deduplicated edge list.
    auto weight_of = [&](const PairRecord& p) {
        double w = p.dist;
        const double both = s.bd[p.source] + s.bd[p.target];
        if (std::isfinite(s.bd[p.source]) && std::isfinite(s.bd[p.target]) && both < w) w = both;
        return std::max(blossom_detail::fixed_point(w), kNoEdge + 1);
    };
    const bool extra = n % 2 == 1 && any_finite;
    const std::size_t nv = n + (extra ? 1 : 0);
    s.dense.assign(nv * nv, kNoEdge);
    std::size_t edge_count = 0;
    int64_t max_weight = std::numeric_limits<int64_t>::min();
    auto put = [&](std::size_t a, std::size_t b, int64_t w) {
        int64_t& cell = s.dense[a * nv + b];
        if (cell == kNoEdge) {
            ++edge_count;
            cell = w;
        } else {
            cell = std::min(cell, w);
        }
    };
    for (const PairRecord& p : s.records) put(std::min(p.source, p.target), std::max(p.source, p.target), weight_of(p));
    if (extra)
        for (uint32_t i = 0; i < n; ++i)
            if (std::isfinite(s.bd[i])) put(i, n, std::max(blossom_detail::fixed_point(s.bd[i]), kNoEdge + 1));
    for (std::size_t a = 0; a < nv; ++a)
        for (std::size_t b = a + 1; b < nv; ++b)
            if (s.dense[a * nv + b] != kNoEdge) max_weight = std::max(max_weight, s.dense[a * nv + b]);
    if (nv < 2 || edge_count == 0)
        s.partner.assign(nv, -1);
    else
        exact_match_dense(nv, s.dense.data(), edge_count, max_weight, s.partner);

    auto route = [&](uint32_t i) {
        const bool time = s.to_time[i] || !l.has_space_boundary;
        apply_tree_path(l, time ? l.time_pred.data() : l.space_pred.data(), s.defects[i],
                        time ? l.time_boundary : l.space_boundary, newest, correction, s.marks);
    };
    for (uint32_t a = 0; a < n; ++a) {
        const int64_t partner = s.partner[a];
        if (partner < 0 || partner < static_cast<int64_t>(a)) continue;
        const auto b = static_cast<uint32_t>(partner);
        if (b == n) {
            route(a);
            continue;
        }
        // The record the kept edge came from: lightest, then earliest, from either side.
        uint32_t best = kNoEntry;
        int64_t best_w = 0;
        for (uint32_t side : {a, b}) {
            const uint32_t other = side == a ? b : a;
            for (uint32_t r = s.record_begin[side]; r < s.record_begin[side + 1]; ++r) {
                if (s.records[r].target != other) continue;
                const int64_t w = weight_of(s.records[r]);
                if (best == kNoEntry || w < best_w || (w == best_w && r < best)) {
                    best = r;
                    best_w = w;
                }
            }
        }
        const bool both_finite = std::isfinite(s.bd[a]) && std::isfinite(s.bd[b]);
        if (best == kNoEntry) {
            // The matcher may pair vertices no search connected (it completes nearly complete
            // graphs): no path to apply, so both defects go to their boundaries when they can.
            if (both_finite) {
                route(a);
                route(b);
            }
            continue;
        }
        const PairRecord& p = s.records[best];
        if (both_finite && s.bd[p.source] + s.bd[p.target] < p.dist - 1e-9) {
            route(p.source);
            route(p.target);
        } else if (p.label_count == kFromRow) {
            const Settled* row = l.table.data() + std::size_t{s.defects[p.source]} * l.table_width;
            for (uint32_t pos = p.label_begin; row[pos].entry != kNoEntry; pos = row[pos].parent)
                apply_label(l, l.adj_label[row[pos].entry], newest, correction, s.marks);
        } else {
            for (uint32_t k = 0; k < p.label_count; ++k)
                apply_label(l, s.labels[p.label_begin + k], newest, correction, s.marks);
        }
    }
    return true;
}

}  // namespace velnor::space_time_detail
