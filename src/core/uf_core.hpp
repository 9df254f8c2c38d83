// Union-Find decoding of one syndrome on a CheckGraph: cluster growth (unweighted half-edge
// steps, or weighted growth with adaptive time steps), spanning-forest peeling, and a sparse
// reset. All per-decode state lives in a caller-owned UfScratch, so a thread decoding in a
// loop allocates nothing once the scratch has grown to the largest graph it has served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/check_graph.hpp"

namespace velnor {

/// Work buffers of one decode. Created empty; grown (new entries zero) when a larger graph
/// is decoded; never shrunk. Used by one thread at a time.
struct UfScratch {
    // Per node (N).
    std::vector<uint32_t> parent;
    std::vector<uint8_t> rank;
    std::vector<uint8_t> cluster_flags;  ///< per root: parity of its defects, boundary inside
    std::vector<uint32_t> member_next;  ///< the members of a cluster form a ring
    std::vector<uint32_t> node_round_stamp, root_scan_mark, node_odd_stamp;
    std::vector<uint64_t> touched_bits;  ///< touched nodes of this decode, one bit each
    // Per edge (E).
    std::vector<uint8_t> support;
    std::vector<float> wsupport;
    std::vector<uint32_t> edge_cand_stamp;
    // Lists: fixed-capacity arrays sized by the largest graph served; counts live in the decode.
    std::vector<uint32_t> defects, odd_roots, candidates, newly_saturated, newly_grown;
    std::vector<uint8_t> cand_state;
    std::vector<uint32_t> touched_nodes, touched_edges, internal_edges;
    // Peeling: spanning forest over nodes.
    std::vector<uint8_t> peel_parity, visited;
    std::vector<uint32_t> tree_parent, tree_qubit, bfs_order;
    /// Per node, its fully grown adjacency entries (CheckGraph::edge_bit_a/b); zero between
    /// decodes. Non-zero exactly for the touched nodes.
    std::vector<uint64_t> grown_mask;
    // Peeling of weighted graphs: CSR over the touched nodes in local indices.
    std::vector<uint32_t> local_index, local_parent, local_offsets, local_cursor;
    std::vector<uint32_t> local_nbr, local_qubit;

    std::size_t node_capacity = 0;  ///< buffers are sized for graphs up to these sizes
    std::size_t edge_capacity = 0;
    uint32_t stamp_counter = 0;
    uint32_t generation = 0;
};

/// Decodes `syndrome` (n_checks bytes, bit 0 read) into `correction` (n_qubits bytes, fully
/// overwritten with 0/1). Lengths are the caller's responsibility. Never fails.
void decode_into(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction);

/// decode_into, then, on graphs with expanded hyperedges, verification against the original
/// checks and a GF(2) repair (all zeros when the syndrome is outside the column space).
void decode_verified(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                     std::span<uint8_t> correction);

/// decode_auto of row i (n_checks bytes at syndromes + i·stride) into corrections +
/// i·n_qubits, for i < n_rows, rows in turn on one scratch.
void decode_rows_auto(const CheckGraph& g, const uint8_t* syndromes, std::size_t stride, std::size_t n_rows,
                      UfScratch& scratch, uint8_t* corrections);

/// decode_verified when the graph has kept checks, decode_into otherwise.
inline void decode_auto(const CheckGraph& g, std::span<const uint8_t> syndrome, UfScratch& scratch,
                        std::span<uint8_t> correction) {
    if (g.kept_checks) decode_verified(g, syndrome, scratch, correction);
    else decode_into(g, syndrome, scratch, correction);
}

}  // namespace velnor
