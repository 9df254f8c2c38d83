/*
 * Builds the decoder graph from checks. A qubit in one check becomes an edge to the boundary node,
 * and a qubit in two checks becomes an edge between them. A qubit in more checks is either an
 * error or, under BestEffortVerified, one edge per pair of its checks. build first counts edges in
 * 64 bits and checks index range and memory. It then fills the edge arrays, the endpoint XOR, a
 * CSR adjacency and per-end bit slots with per-node masks. set_weights later turns per-qubit
 * weights into per-edge growth lengths over those same edges, and syndrome_over_edges maps a
 * correction back to check parities.
 */
#include "core/check_graph.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"

namespace velnor {

namespace {

// Two placeholders, filled in order: the qubit index, then the number of checks it is in.
constexpr const char* kHyperedgeMessage =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight \u2264 2.\n"
    "Qubit {} participates in {} checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)";

}  // namespace

HyperedgePolicy hyperedge_policy_named(std::string_view name) {
    if (name == "reject") return HyperedgePolicy::Reject;
    if (name == "best_effort_verified") return HyperedgePolicy::BestEffortVerified;
    throw ValueError(fmt::format("unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'", name));
}

// Validates the raw checks into a code model, then delegates to the model overload.
CheckGraph CheckGraph::build(const Checks& checks, std::optional<std::size_t> n_qubits, HyperedgePolicy policy) {
    return build(CodeModel::validated(checks, n_qubits), policy);
}

CheckGraph CheckGraph::build(const CodeModel& model, HyperedgePolicy policy) {
    // Validates even a ready model, so both entry points apply the same index rules.
    CodeModel::validate(model.checks(), model.n_qubits());
    CheckGraph g;
    g.n_checks = model.n_checks();
    g.n_qubits = model.n_qubits();
    // The boundary node is numbered n_checks. For a five-qubit repetition code, that gives four
    // checks, boundary node 4 and five nodes.
    g.n_nodes = g.n_checks + 1;
    const auto boundary = static_cast<uint32_t>(g.n_checks);

    // Only qubits up to the largest listed index can have checks: sizing by n_qubits would
    // make the build cost depend on a caller-given count (and wrap at SIZE_MAX).
    const std::size_t used = model.rows_end();
    {
        // A qubit in k checks expands into k(k-1)/2 edges, each listed twice in the adjacency:
        // count them in 64 bits before anything is sized by them. Under Reject the first
        // hyperedge is the error to report, whatever the size.
        uint64_t n_edges = 0, worst = 0;
        std::size_t worst_q = 0;
        bool hyperedge = false;
        for (std::size_t q = 0; q < used; ++q) {
            const uint64_t k = model.checks_of(q).size();
            // Edges per qubit: 0 when unused, 1 for one or two checks, k(k-1)/2 above that. Four
            // checks give 6 edges.
            const uint64_t e = k <= 2 ? (k > 0) : k * (k - 1) / 2;
            hyperedge |= k > 2;
            n_edges = sizes::add(n_edges, e);
            if (e > worst) {
                worst = e;
                worst_q = q;
            }
        }
        // Under Reject with a hyperedge present, the size checks are skipped, so the loop below
        // reports the hyperedge message instead of a size error.
        if (!(hyperedge && policy == HyperedgePolicy::Reject)) {
            // Each edge has two adjacency entries, and adj_offsets stores their running total in
            // uint32_t, so the total must not exceed kNone32.
            const uint64_t entries = sizes::mul(n_edges, 2);
            if (entries > kNone32)
                throw ValueError(fmt::format(
                    "the check graph needs {} adjacency entries, more than 32-bit indices allow (qubit {} alone "
                    "gives {} edges)",
                    entries, worst_q, worst));
            // Per edge: four edge arrays, two adjacency entries and a growth length.
            sizes::require_memory(sizes::mul(n_edges, 7 * sizeof(uint32_t)),
                                  fmt::format("a check graph of {} edges", n_edges));
            // Reserving exactly n_edges means the pushes below never reallocate.
            g.edge_a.reserve(n_edges);
            g.edge_b.reserve(n_edges);
            g.edge_q.reserve(n_edges);
        }
    }

    bool expanded = false;
    // Qubits are visited in ascending order, so edge ids follow qubit order. Qubits in no check (k
    // == 0) add no edge.
    for (std::size_t q = 0; q < used; ++q) {
        const std::span<const uint32_t> L = model.checks_of(q);
        const std::size_t k = L.size();
        const auto qq = static_cast<uint32_t>(q);
        if (k == 1) {
            g.edge_a.push_back(L[0]);
            // In a boundary edge, the check is end a and the boundary node is end b.
            g.edge_b.push_back(boundary);
            g.edge_q.push_back(qq);
        } else if (k == 2) {
            g.edge_a.push_back(L[0]);
            g.edge_b.push_back(L[1]);
            g.edge_q.push_back(qq);
        } else if (k > 2) {
            // The first hyperedge in qubit order throws, so the message names the lowest such
            // qubit.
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
    // The original checks are kept only when some qubit was expanded into pairwise edges.
    if (expanded) g.kept_checks = model.checks();

    const std::size_t E = g.n_edges();
    g.edge_ab_xor.resize(E);
    // With a=1 and b=3 the XOR is 2; from either end, XOR with it gives the other end (1^2=3,
    // 3^2=1).
    for (std::size_t e = 0; e < E; ++e) g.edge_ab_xor[e] = g.edge_a[e] ^ g.edge_b[e];
    g.adj_offsets.assign(g.n_nodes + 1, 0);
    // Counting sort: each end adds one to the slot after its node, and the prefix sum then turns
    // counts into offsets. A self-loop counts twice under its node.
    for (std::size_t e = 0; e < E; ++e) {
        ++g.adj_offsets[g.edge_a[e] + 1];
        ++g.adj_offsets[g.edge_b[e] + 1];
    }
    for (std::size_t v = 0; v < g.n_nodes; ++v) g.adj_offsets[v + 1] += g.adj_offsets[v];
    g.adj_edges.resize(2 * E);
    // cur is each node's next free adjacency slot, starting at its offset.
    std::vector<uint32_t> cur(g.adj_offsets.begin(), g.adj_offsets.end() - 1);
    g.edge_bit_a.resize(E);
    g.edge_bit_b.resize(E);
    // bit_of is the next entry's position within the node's list, capped at 63.
    auto bit_of = [&](uint32_t v) {
        return static_cast<uint8_t>(std::min<uint32_t>(63, cur[v] - g.adj_offsets[v]));
    };
    // Edges are placed in ascending id order, so every list is ascending. A self-loop's a end gets
    // slot p and its b end p+1, because cur advanced in between.
    for (std::size_t e = 0; e < E; ++e) {
        g.edge_bit_a[e] = bit_of(g.edge_a[e]);
        g.adj_edges[cur[g.edge_a[e]]++] = static_cast<uint32_t>(e);
        g.edge_bit_b[e] = bit_of(g.edge_b[e]);
        g.adj_edges[cur[g.edge_b[e]]++] = static_cast<uint32_t>(e);
    }
    g.entry_mask.resize(g.n_nodes);
    for (std::size_t v = 0; v < g.n_nodes; ++v) {
        const uint32_t deg = g.adj_offsets[v + 1] - g.adj_offsets[v];
        // A node with degree 3 gets 0b111. Shifting by 64 or more would be undefined, so such
        // nodes get all bits set.
        g.entry_mask[v] = deg >= 64 ? ~uint64_t{0} : (uint64_t{1} << deg) - 1;
    }
    return g;
}

CheckGraph CheckGraph::build_weighted(const Checks& checks, std::optional<std::size_t> n_qubits,
                                      HyperedgePolicy policy, std::span<const double> qubit_weights) {
    CheckGraph g = build(checks, n_qubits, policy);
    g.set_weights(qubit_weights);
    return g;
}

// All checks run before any length is computed, and edge_len is replaced only at the end, so a
// throw keeps the old lengths.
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
    // w_min is the smallest positive weight among qubits that own an edge; edgeless qubits and
    // non-positive weights are skipped.
    for (uint32_t q : edge_q) {
        if (w[q] > 0.0) w_min = std::min(w_min, w[q]);
    }
    if (!std::isfinite(w_min))
        throw ValueError("no edge carries a positive weight \u2014 cannot build a weighted growth metric");
    std::vector<float> len(n_edges());
    for (std::size_t e = 0; e < n_edges(); ++e) {
        // Length is 2*max(w, w_min)/w_min. The lightest edge gets 2; with w_min 1, a weight of 10
        // gets 20; a non-positive weight is raised to w_min and gets 2.
        const double x = 2.0 * std::max(w[edge_q[e]], w_min) / w_min;
        // The clamp also covers overflow: 1e300/1e-300 is infinite as a double and is clamped to
        // 4096.
        len[e] = std::clamp(static_cast<float>(x), 2.0f, 4096.0f);
    }
    edge_len = std::move(len);
}

void CheckGraph::syndrome_over_edges(std::span<const uint8_t> correction, std::span<uint8_t> syndrome_out) const {
    // Zeroing first means the output does not depend on the buffer's previous contents.
    std::fill(syndrome_out.begin(), syndrome_out.end(), uint8_t{0});
    for (std::size_t e = 0; e < n_edges(); ++e) {
        if (correction[edge_q[e]] != 1) continue;
        // Boundary ends, numbered n_checks, have no syndrome bit. A self-loop flips its check
        // twice and leaves it unchanged.
        if (edge_a[e] < n_checks) syndrome_out[edge_a[e]] ^= 1u;
        if (edge_b[e] < n_checks) syndrome_out[edge_b[e]] ^= 1u;
    }
}

}  // namespace velnor
