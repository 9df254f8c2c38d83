// Building and reweighting the weighted check graph of the Blossom decoder: adjacency from the
// code model, boundary edges, the shortest paths from the boundary, the all-pairs path table,
// and the decoder's construction-time settings.
#include "matching/blossom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "matching/blossom_paths.hpp"

namespace velnor {

using namespace blossom_detail;

namespace {

constexpr std::size_t kNeighbourBase = 12;

/// Floats as the messages print them (NaN spelled "NaN").
std::string show(double x) {
    if (std::isnan(x)) return "NaN";
    return fmt::format("{}", x);
}

void compute_boundary_paths(BlossomGraph& g, std::size_t n_checks, bool has_boundary) {
    const std::size_t N = g.n_nodes;
    g.boundary_dist.assign(N, kInf);
    g.boundary_pred.assign(N, kNoNode);
    g.boundary_pred_qubit.assign(N, -1);
    if (!has_boundary) return;
    // Leased: a batch with one weight vector per row recomputes these paths for every row.
    Lease<PathScratch> lease;
    PathScratch& s = *lease;
    ResetOnExit clean(s);
    s.fit(N);
    search(g, n_checks, s, [](uint64_t) { return true; });
    for (uint64_t v : s.touched) {
        g.boundary_dist[v] = s.dist[v];
        g.boundary_pred[v] = s.pred[v];
        g.boundary_pred_qubit[v] = s.pred_q[v];
    }
}

bool nonnegative_weights(const BlossomGraph& g) {
    for (double x : g.weight)
        if (!(x >= 0.0)) return false;
    return true;
}

double smallest_weight(const BlossomGraph& g) {
    double m = kInf;
    for (double x : g.weight) m = std::min(m, x);
    return m;
}

bool uniform_weights(const BlossomGraph& g, std::span<const double> w) {
    if (g.check_qubits.empty()) return true;
    const double first = w[g.check_qubits[0]];
    for (uint32_t q : g.check_qubits) {
        if (!(std::abs(w[q] - first) <= 1e-12)) return false;
    }
    return true;
}

/// The boundary qubit a check's boundary edge stands for: the lightest, the first among equals.
uint32_t lightest(const std::vector<uint32_t>& boundary_qubits, std::span<const double> w) {
    uint32_t best = boundary_qubits[0];
    for (uint32_t q : boundary_qubits)
        if (w[q] < w[best]) best = q;
    return best;
}

}  // namespace

void integer_weights(BlossomGraph& g) {
    g.iweight.assign(g.weight.size(), -1);
    if (!g.nonnegative) return;
    double top = 0.0, reach = 0.0;
    for (double x : g.weight)
        if (std::isfinite(x)) top = std::max(top, x);
    for (double x : g.boundary_dist)
        if (std::isfinite(x)) reach = std::max(reach, x);
    // On a graph taken as uniform the searches count edges: a distance is at most that many
    // of the heaviest weight.
    if (g.uniform) reach *= top;
    // The matching of growing regions never runs longer than the cost of sending every defect
    // to the boundary, at most (checks) x (largest boundary distance): a power-of-two scale
    // keeps that below 2^59, whatever the magnitude of the weights (tiny weights scale up,
    // huge ones down). An edge heavier than the whole run is never crossed and is capped.
    // When every check reaches the boundary for free, so does every run: any positive
    // weight is then heavier than it.
    const double cap = std::ldexp(1.0, 61);
    const double bound = reach * static_cast<double>(g.n_nodes + 2);
    const int exponent = bound > 0.0
                             ? static_cast<int>(std::clamp(std::floor(59.0 - std::log2(bound)), -1000.0, 1000.0))
                             : 0;
    // Rounding costs at most half a unit per edge, about 2^-60 of the largest possible run:
    // far finer than the searches' fixed steps of 1/65536 whenever weights are large or tiny.
    for (std::size_t k = 0; k < g.weight.size(); ++k) {
        const double x = g.weight[k];
        if (!std::isfinite(x)) continue;
        const double units = bound > 0.0 ? std::min(std::ldexp(x, exponent), cap) : (x > 0.0 ? cap : 0.0);
        g.iweight[k] = 2 * static_cast<int64_t>(std::llround(units * 0.5));
    }
}

void reweight(BlossomGraph& g, std::span<const double> w, std::size_t n_checks, bool has_boundary) {
    g.table.reset();
    for (std::size_t k = 0; k < g.weight.size(); ++k) g.weight[k] = w[g.qubit[k]];
    // The boundary node's list holds one entry per check with boundary qubits, in check
    // order, mirroring each check's own boundary entry.
    uint32_t slot = g.offsets[n_checks];
    for (std::size_t c = 0; c < n_checks; ++c) {
        const auto& bq = g.boundary_qubits[c];
        if (bq.empty()) continue;
        const uint32_t best = lightest(bq, w);
        const auto e = static_cast<std::size_t>(g.boundary_entry[c]);
        g.weight[e] = w[best];
        g.qubit[e] = best;
        g.weight[slot] = w[best];
        g.qubit[slot] = best;
        ++slot;
    }
    g.uniform = uniform_weights(g, w);
    g.nonnegative = nonnegative_weights(g);
    g.min_weight = smallest_weight(g);
    compute_boundary_paths(g, n_checks, has_boundary);
    integer_weights(g);
}

void attach_path_table(BlossomGraph& g, std::size_t n_checks) {
    g.table.reset();
    const std::size_t N = g.n_nodes;
    const std::size_t cells = sizes::mul(n_checks, N);
    if (n_checks == 0 || sizes::mul(cells, sizeof(PathTable::Cell)) > PathTable::kMaxBytes) return;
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
    d->model_ = std::make_unique<const CodeModel>(checks, n_qubits_opt, QubitRows::BelowNQubits);
    const CodeModel& model = *d->model_;
    const std::size_t n_qubits = model.n_qubits();
    const std::size_t n_checks = model.n_checks();
    // Only qubits below both n_qubits and the largest listed index + 1 carry edges.
    const std::size_t used = model.rows_end();
    sizes::require_memory(sizes::mul(n_qubits, sizeof(double)), fmt::format("BlossomDecoder with {} qubits", n_qubits));
    d->n_qubits_ = n_qubits;
    d->n_checks_ = n_checks;
    if (edge_weights) d->weights_.assign(edge_weights->begin(), edge_weights->end());
    if (d->weights_.size() < n_qubits) d->weights_.resize(n_qubits, 1.0);
    const std::vector<double>& w = d->weights_;

    // Distinct checks of each qubit: the model lists a check once per listing, in order.
    auto distinct_checks = [&](std::size_t q, auto&& each) {
        const std::span<const uint32_t> all = model.checks_of(q);
        for (std::size_t k = 0; k < all.size(); ++k)
            if (k == 0 || all[k] != all[k - 1]) each(all[k]);
    };
    auto distinct_count = [&](std::size_t q) {
        std::size_t m = 0;
        distinct_checks(q, [&](uint32_t) { ++m; });
        return m;
    };

    // m checks of one qubit make m(m-1) entries, plus two per check with a boundary edge:
    // count them in 64 bits before anything is sized by them.
    uint64_t n_entries = 0;
    {
        uint64_t worst = 0;
        std::size_t worst_q = 0;
        std::vector<uint8_t> on_boundary(n_checks, 0);
        for (std::size_t q = 0; q < used; ++q) {
            const uint64_t m = distinct_count(q);
            if (m == 1) on_boundary[model.checks_of(q)[0]] = 1;
            const uint64_t pairs = m < 2 ? 0 : m * (m - 1);
            n_entries = sizes::add(n_entries, pairs);
            if (pairs > worst) {
                worst = pairs;
                worst_q = q;
            }
        }
        for (uint8_t b : on_boundary) n_entries = sizes::add(n_entries, 2 * b);
        if (n_entries > UINT32_MAX)
            throw ValueError(fmt::format(
                "BlossomDecoder: the matching graph needs {} adjacency entries, more than 32-bit indices allow "
                "(qubit {} alone is in {} checks)",
                n_entries, worst_q, distinct_count(worst_q)));
        // Per entry: its 24-byte staging record, neighbour (64 and 32 bits), weight and qubit.
        const std::size_t per_entry = 24 + sizeof(uint64_t) + sizeof(uint32_t) + sizeof(double) + sizeof(uint32_t);
        sizes::require_memory(sizes::mul(n_entries, per_entry),
                              fmt::format("BlossomDecoder matching graph of {} entries", n_entries));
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
    std::vector<uint32_t> l;
    for (std::size_t q = 0; q < used; ++q) {
        l.clear();
        distinct_checks(q, [&](uint32_t c) { l.push_back(c); });
        if (l.size() == 1) {
            g.boundary_qubits[l[0]].push_back(static_cast<uint32_t>(q));
        } else if (l.size() >= 2) {
            for (std::size_t i = 0; i < l.size(); ++i) {
                for (std::size_t j = i + 1; j < l.size(); ++j) {
                    adj[l[i]].push_back({l[j], w[q], static_cast<uint32_t>(q)});
                    adj[l[j]].push_back({l[i], w[q], static_cast<uint32_t>(q)});
                }
            }
        }
    }
    g.boundary_entry.assign(n_checks, -1);
    std::vector<std::pair<std::size_t, std::size_t>> boundary_slots;  // (check, position in its list)
    for (std::size_t c = 0; c < n_checks; ++c) {
        const auto& bq = g.boundary_qubits[c];
        if (bq.empty()) continue;
        const uint32_t best = lightest(bq, w);
        boundary_slots.emplace_back(c, adj[c].size());
        adj[c].push_back({n_checks, w[best], best});
        adj[n_checks].push_back({c, w[best], best});
        d->has_boundary_ = true;
    }
    g.offsets.assign(g.n_nodes + 1, 0);
    for (std::size_t v = 0; v < g.n_nodes; ++v) g.offsets[v + 1] = g.offsets[v] + static_cast<uint32_t>(adj[v].size());
    g.neighbour.reserve(n_entries);
    g.neighbour32.reserve(n_entries);
    g.weight.reserve(n_entries);
    g.qubit.reserve(n_entries);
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
        d->fallback_ = CheckGraph::build(model, HyperedgePolicy::Reject);
    } catch (...) {
        d->fallback_.reset();
    }

    for (std::size_t q = 0; q < used; ++q)
        if (!model.checks_of(q).empty()) g.check_qubits.push_back(static_cast<uint32_t>(q));
    g.uniform = uniform_weights(g, w);
    g.nonnegative = nonnegative_weights(g);
    g.min_weight = smallest_weight(g);
    compute_boundary_paths(g, n_checks, d->has_boundary_);
    integer_weights(g);
    attach_path_table(g, n_checks);

    if (const auto x = env::positive_decimal("VELNOR_BLOSSOM_K_MULT")) d->k_mult_ = *x;
    d->flood_ = env::zero_or_one("VELNOR_BLOSSOM_FLOOD").value_or(true);
    d->intra_par_ = env::zero_or_one("VELNOR_BLOSSOM_INTRA_PAR").value_or(n_checks > 62);
    if (const auto n = env::unsigned_decimal("VELNOR_BLOSSOM_INTRA_THREADS"); n && *n > 0) {
        try {
            d->intra_pool_ = parallel::make_dedicated_arena(static_cast<int>(std::min<unsigned long long>(*n, 65535)));
        } catch (...) {
            d->intra_pool_.reset();
        }
    }
    d->k_ = kNeighbourBase;
    return d;
}

BlossomDecoder::~BlossomDecoder() = default;

void BlossomDecoder::check_weights(std::span<const double> w) const {
    if (w.size() != n_qubits_)
        throw ValueError(
            fmt::format("set_edge_weights expects exactly {} weights (one per qubit), got {}", n_qubits_, w.size()));
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (!std::isfinite(w[i]) || w[i] < 0.0)
            throw ValueError(fmt::format("edge weight for qubit {} must be finite and >= 0, got {}", i, show(w[i])));
    }
}

void BlossomDecoder::check_flat_weights(const double* w, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(w[i]) || w[i] < 0.0)
            throw ValueError(fmt::format("edge weight at flat index {} must be finite and >= 0, got {}", i, show(w[i])));
    }
}

void BlossomDecoder::set_weights(std::span<const double> w) {
    check_weights(w);
    weights_.assign(w.begin(), w.end());
    reweight(graph_, weights_, n_checks_, has_boundary_);
    attach_path_table(graph_, n_checks_);
}

}  // namespace velnor
