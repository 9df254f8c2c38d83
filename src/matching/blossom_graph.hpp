// The weighted check graph of the matching decoders and its all-pairs path table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velnor {

/// Shortest paths from every check to every node, for graphs small enough to keep them: cell
/// (source check, node) holds what a full search from that check records for the node. A
/// search that stops early settles nodes in the same order and records the same distances and
/// predecessors for them, so the table answers every k-nearest search exactly.
struct PathTable {
    struct Cell {
        double dist = 0.0;         ///< +inf when unreachable
        int64_t weight = 0;        ///< dist in the matching's fixed point (x 65536, rounded)
        uint32_t rank = 0;         ///< settle order (the source is 0); kUnreached when never settled
        uint32_t pred = 0;         ///< predecessor node; kNone when none
        int32_t pred_qubit = -1;   ///< -1 when none
    };
    static constexpr uint32_t kUnreached = ~uint32_t{0};
    static constexpr uint32_t kNone = ~uint32_t{0};
    /// Tables above this size are not built; decodes then search the graph directly.
    static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

    std::size_t n_nodes = 0;
    std::vector<Cell> cells;  ///< n_checks rows of n_nodes cells

    const Cell* row(std::size_t source) const { return cells.data() + source * n_nodes; }
};

/// The weighted check graph of the matching decoders: checks 0..n_checks-1 plus the boundary
/// node n_checks, one adjacency list per node in CSR form. The structure is fixed at build;
/// reweighting rewrites weights (and the boundary edges' qubits) in place.
struct BlossomGraph {
    std::size_t n_nodes = 0;
    std::vector<uint32_t> offsets;    ///< n_nodes + 1
    std::vector<uint64_t> neighbour;  ///< per entry
    std::vector<uint32_t> neighbour32;  ///< the same, narrowed for the search loops
    std::vector<double> weight;       ///< per entry
    std::vector<uint32_t> qubit;      ///< per entry
    /// Per check: its qubits that touch no other check, in qubit order.
    std::vector<std::vector<uint32_t>> boundary_qubits;
    /// Per check with boundary qubits: the entry index of its edge to the boundary node.
    std::vector<int64_t> boundary_entry;
    /// Distinct qubits that belong to at least one check, ascending (for the uniform test).
    std::vector<uint32_t> check_qubits;
    bool uniform = true;
    /// Every entry's weight is >= 0 (no NaN): shortest paths are then monotone along a path,
    /// which the radius-bounded candidate search relies on.
    bool nonnegative = true;
    /// The smallest entry weight (+inf without entries): every step of a search adds at
    /// least this much, which lets the searches settle whole distance bands at once.
    double min_weight = 0.0;
    /// Per entry: the weight as an even integer on one power-of-two scale for the whole graph,
    /// chosen from the boundary distances so that no run of the region growth reaches 2^60
    /// (edges heavier than that are capped); -1 for an entry no path may use (infinite or NaN
    /// weight). Set with `nonnegative` after the boundary paths; unused otherwise.
    std::vector<int64_t> iweight;

    // Shortest paths from the boundary node, which depend on the weights only and are
    // therefore computed when the graph is built or reweighted, not per decode.
    std::vector<double> boundary_dist;        ///< +inf when unreachable
    std::vector<uint64_t> boundary_pred;      ///< predecessor node, all-ones when none
    std::vector<int64_t> boundary_pred_qubit; ///< -1 when none

    /// All-pairs paths of the current weights, or null (graph too large, or a private copy
    /// reweighted per batch row, where building it would cost more than the searches).
    std::shared_ptr<const PathTable> table;
};

/// Fills `g.iweight` from the current weights.
void integer_weights(BlossomGraph& g);

/// Builds the path table of `g` (its current weights) when it fits the size limit, otherwise
/// leaves `g.table` null. The rows are computed on the shared pool.
void attach_path_table(BlossomGraph& g, std::size_t n_checks);

/// Rewrites every entry's weight from `w` (indexed by qubit), re-selects each check's
/// lightest boundary qubit, recomputes `uniform` and the boundary shortest paths. Any path
/// table is dropped (attach_path_table rebuilds it).
void reweight(BlossomGraph& g, std::span<const double> w, std::size_t n_checks, bool has_boundary);

}  // namespace velnor
