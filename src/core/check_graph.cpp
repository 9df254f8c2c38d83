#include "core/check_graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

constexpr const char* kHyperedgeMessage =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \u2264 2.\n"
    "Qubit {} participates in {} checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)";

}  // namespace

CheckGraph CheckGraph::build(const Checks& checks, std::optional<std::size_t> n_qubits_opt,
                             HyperedgePolicy policy) {
    if (checks.empty()) throw ValueError("check_to_qubits must be non-empty");
    for (const auto& c : checks) {
        if (c.empty()) throw ValueError("All checks must be non-empty");
    }
    uint32_t max_index = 0;
    for (const auto& c : checks) {
        for (uint32_t q : c) {
            if (q == kNone32) throw ValueError("Invalid qubit index (u32::MAX)");
            max_index = std::max(max_index, q);
        }
    }
    std::size_t n_qubits;
    if (n_qubits_opt) {
        n_qubits = *n_qubits_opt;
        if (max_index >= n_qubits) throw ValueError(fmt::format("Qubit index {} >= n_qubits {}", max_index, n_qubits));
    } else {
        n_qubits = static_cast<std::size_t>(max_index) + 1;
    }

    // Node, edge and incidence indices are 32-bit; the boundary node n_checks must not be
    // kNone32 either.
    std::size_t listings = 0;
    for (const auto& c : checks) listings += c.size();
    if (checks.size() >= kNone32 || listings > kNone32)
        throw ValueError(fmt::format("{} checks with {} listed qubits exceed 32-bit indices", checks.size(), listings));

    CheckGraph g;
    g.n_checks = checks.size();
    g.n_qubits = n_qubits;
    g.n_nodes = g.n_checks + 1;
    const auto boundary = static_cast<uint32_t>(g.n_checks);

    // Incidence in CSR form: qubit q's checks, ascending by check (duplicates kept). Only
    // qubits up to the largest listed index can have checks: sizing by n_qubits would make
    // the build cost depend on a caller-given count (and wrap at SIZE_MAX).
    const std::size_t used = static_cast<std::size_t>(max_index) + 1;
    sizes::require_memory(sizes::mul(used + 1, 2 * sizeof(uint32_t)),
                          fmt::format("the incidence of qubits up to index {}", max_index));
    std::vector<uint32_t> inc_off(used + 1, 0);
    for (const auto& c : checks)
        for (uint32_t q : c) ++inc_off[q + 1];
    for (std::size_t q = 0; q < used; ++q) inc_off[q + 1] += inc_off[q];
    std::vector<uint32_t> inc(inc_off[used]);
    {
        std::vector<uint32_t> cur(inc_off.begin(), inc_off.end() - 1);
        for (std::size_t ci = 0; ci < checks.size(); ++ci)
            for (uint32_t q : checks[ci]) inc[cur[q]++] = static_cast<uint32_t>(ci);
    }

    {
        // A qubit in k checks expands into k(k-1)/2 edges, each listed twice in the adjacency:
        // count them in 64 bits before anything is sized by them. Under Reject the first
        // hyperedge is the error to report, whatever the size.
        uint64_t n_edges = 0, worst = 0;
        std::size_t worst_q = 0;
        bool hyperedge = false;
        for (std::size_t q = 0; q < used; ++q) {
            const uint64_t k = inc_off[q + 1] - inc_off[q];
            const uint64_t e = k <= 2 ? (k > 0) : k * (k - 1) / 2;
            hyperedge |= k > 2;
            n_edges = sizes::add(n_edges, e);
            if (e > worst) {
                worst = e;
                worst_q = q;
            }
        }
        if (!(hyperedge && policy == HyperedgePolicy::Reject)) {
            const uint64_t entries = sizes::mul(n_edges, 2);
            if (entries > kNone32)
                throw ValueError(fmt::format(
                    "the check graph needs {} adjacency entries, more than 32-bit indices allow (qubit {} alone "
                    "gives {} edges)",
                    entries, worst_q, worst));
            // Per edge: four edge arrays, two adjacency entries and a growth length.
            sizes::require_memory(sizes::mul(n_edges, 7 * sizeof(uint32_t)),
                                  fmt::format("a check graph of {} edges", n_edges));
            g.edge_a.reserve(n_edges);
            g.edge_b.reserve(n_edges);
            g.edge_q.reserve(n_edges);
        }
    }

    bool expanded = false;
    for (std::size_t q = 0; q < used; ++q) {
        const uint32_t* L = inc.data() + inc_off[q];
        const std::size_t k = inc_off[q + 1] - inc_off[q];
        const auto qq = static_cast<uint32_t>(q);
        if (k == 1) {
            g.edge_a.push_back(L[0]);
            g.edge_b.push_back(boundary);
            g.edge_q.push_back(qq);
        } else if (k == 2) {
            g.edge_a.push_back(L[0]);
            g.edge_b.push_back(L[1]);
            g.edge_q.push_back(qq);
        } else if (k > 2) {
            if (policy == HyperedgePolicy::Reject) throw ValueError(fmt::format(kHyperedgeMessage, q, k));
            expanded = true;
            for (std::size_t i = 0; i < k; ++i) {
                for (std::size_t j = i + 1; j < k; ++j) {
                    g.edge_a.push_back(L[i]);
                    g.edge_b.push_back(L[j]);
                    g.edge_q.push_back(qq);
                }
            }
        }
    }
    if (expanded) g.kept_checks = checks;

    const std::size_t E = g.n_edges();
    g.edge_ab_xor.resize(E);
    for (std::size_t e = 0; e < E; ++e) g.edge_ab_xor[e] = g.edge_a[e] ^ g.edge_b[e];
    g.adj_offsets.assign(g.n_nodes + 1, 0);
    for (std::size_t e = 0; e < E; ++e) {
        ++g.adj_offsets[g.edge_a[e] + 1];
        ++g.adj_offsets[g.edge_b[e] + 1];
    }
    for (std::size_t v = 0; v < g.n_nodes; ++v) g.adj_offsets[v + 1] += g.adj_offsets[v];
    g.adj_edges.resize(2 * E);
    std::vector<uint32_t> cur(g.adj_offsets.begin(), g.adj_offsets.end() - 1);
    for (std::size_t e = 0; e < E; ++e) {
        g.adj_edges[cur[g.edge_a[e]]++] = static_cast<uint32_t>(e);
        g.adj_edges[cur[g.edge_b[e]]++] = static_cast<uint32_t>(e);
    }
    return g;
}

CheckGraph CheckGraph::build_weighted(const Checks& checks, std::optional<std::size_t> n_qubits,
                                      HyperedgePolicy policy, std::span<const double> qubit_weights) {
    CheckGraph g = build(checks, n_qubits, policy);
    g.set_weights(qubit_weights);
    return g;
}

void CheckGraph::set_weights(std::span<const double> w) {
    if (w.size() != n_qubits)
        throw ValueError(fmt::format("qubit_weights length {} != n_qubits {}", w.size(), n_qubits));
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (std::isnan(w[i]))
            throw ValueError(fmt::format("qubit_weights[{}] is NaN \u2014 weights must be finite", i));
        if (std::isinf(w[i]))
            throw ValueError(fmt::format("qubit_weights[{}] is {} \u2014 weights must be finite", i, w[i]));
    }
    double w_min = INFINITY;
    for (uint32_t q : edge_q) {
        if (w[q] > 0.0) w_min = std::min(w_min, w[q]);
    }
    if (!std::isfinite(w_min))
        throw ValueError("no edge carries a positive weight \u2014 cannot build a weighted growth metric");
    std::vector<float> len(n_edges());
    for (std::size_t e = 0; e < n_edges(); ++e) {
        const double x = 2.0 * std::max(w[edge_q[e]], w_min) / w_min;
        len[e] = std::clamp(static_cast<float>(x), 2.0f, 4096.0f);
    }
    edge_len = std::move(len);
}

void CheckGraph::syndrome_over_edges(std::span<const uint8_t> correction, std::span<uint8_t> syndrome_out) const {
    std::fill(syndrome_out.begin(), syndrome_out.end(), uint8_t{0});
    for (std::size_t e = 0; e < n_edges(); ++e) {
        if (correction[edge_q[e]] != 1) continue;
        if (edge_a[e] < n_checks) syndrome_out[edge_a[e]] ^= 1u;
        if (edge_b[e] < n_checks) syndrome_out[edge_b[e]] ^= 1u;
    }
}

bool reproduces_syndrome(const Checks& checks, std::span<const uint8_t> correction, std::span<const uint8_t> syndrome) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        uint8_t p = 0;
        for (uint32_t q : checks[i]) {
            if (q < correction.size()) p ^= correction[q];
        }
        if (p != syndrome[i]) return false;
    }
    return true;
}

}  // namespace velnor
