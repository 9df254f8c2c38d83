// The code model of the Union-Find family: checks are nodes, one extra node (index
// n_checks) is the boundary, every qubit is an edge between the checks that measure it.
// Built once per decoder, read concurrently by any number of decodes; only the optional
// growth lengths may be replaced afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/code_model.hpp"

namespace velnor {

enum class HyperedgePolicy : uint8_t {
    Reject,              ///< a qubit in more than two checks is an error
    BestEffortVerified,  ///< expand into pairwise edges; verify and repair every decode
};

/// The policy of its Python name, "reject" or "best_effort_verified"; ValueError otherwise.
HyperedgePolicy hyperedge_policy_named(std::string_view name);

inline constexpr uint32_t kNone32 = 0xFFFFFFFFu;

struct CheckGraph {
    // Edges in creation order (qubit order); every tie-break of the decoder refers to it.
    // edge_a[e] <= edge_b[e]; edge_q[e] < n_qubits.
    std::vector<uint32_t> edge_a, edge_b, edge_q;
    /// edge_a ^ edge_b: the far end of an edge seen from one end is one load and one XOR.
    std::vector<uint32_t> edge_ab_xor;
    /// CSR: edges incident to node v are adj_edges[adj_offsets[v] .. adj_offsets[v+1]),
    /// ascending; a self-loop appears twice under its node.
    std::vector<uint32_t> adj_offsets, adj_edges;
    /// Position of each end of an edge in its node's adjacency list, capped at 63: the bit
    /// of a node's 64-bit set of fully grown entries that the edge sets (entries from 63 on
    /// share the last bit). A self-loop's ends are its two consecutive entries.
    std::vector<uint8_t> edge_bit_a, edge_bit_b;
    /// Per node, the bits its adjacency entries occupy in such a set; all 64 when it has 64
    /// entries or more.
    std::vector<uint64_t> entry_mask;
    /// Copy of the input checks, present only when a hyperedge was expanded.
    std::optional<Checks> kept_checks;
    /// Growth length per edge; empty means unweighted growth.
    std::vector<float> edge_len;
    std::size_t n_checks = 0;
    std::size_t n_qubits = 0;
    std::size_t n_nodes = 0;

    std::size_t n_edges() const { return edge_q.size(); }
    bool is_weighted() const { return !edge_len.empty(); }

    /// Builds and validates; throws ValueError with the user-facing message on failure.
    static CheckGraph build(const Checks& checks, std::optional<std::size_t> n_qubits,
                            HyperedgePolicy policy = HyperedgePolicy::Reject);
    /// The same from a code model (validated here against its qubit count).
    static CheckGraph build(const CodeModel& model, HyperedgePolicy policy = HyperedgePolicy::Reject);
    /// Builds, then sets weights; fails with the first error of either step.
    static CheckGraph build_weighted(const Checks& checks, std::optional<std::size_t> n_qubits,
                                     HyperedgePolicy policy, std::span<const double> qubit_weights);

    /// Replaces edge_len from per-qubit weights; on error throws and keeps the old lengths.
    void set_weights(std::span<const double> qubit_weights);

    /// Syndrome of a correction over the graph's edges (bytes exactly 1 count).
    void syndrome_over_edges(std::span<const uint8_t> correction, std::span<uint8_t> syndrome_out) const;
};

}  // namespace velnor
