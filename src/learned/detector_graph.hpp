// The graph a graph neural network reads for one code and one syndrome: one node per check, one
// edge per pair of checks sharing a data qubit (a qubit in k checks gives k(k-1)/2 edges), a
// fixed-length feature vector of doubles on every node and edge, and symmetric adjacency lists.
// There is no boundary node: boundary proximity is a node feature.
//
// Built once per code; `update_syndrome` rewrites only the two syndrome-dependent node features
// (3: the syndrome byte, 8: the normalised count of defects within two hops), so a graph is
// re-used across syndromes. `enrich_features` appends three structural node features (13 in
// all); it does not check whether the graph was enriched already.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/checks.hpp"

namespace velnor {

class DetectorGraph {
public:
    static constexpr std::size_t kNodeFeatures = 10;
    static constexpr std::size_t kEdgeFeatures = 8;
    static constexpr std::size_t kNodeFeaturesV2 = 13;

    /// One adjacency entry: the neighbouring node and the id of the edge leading to it.
    struct Neighbour {
        std::size_t node = 0;
        std::size_t edge = 0;
    };

    /// Optional inputs are absent when null. `base_weights` is indexed by qubit, any length
    /// (missing entries count as 1.0). Without `n_qubits` the count is the largest listed
    /// index + 1 (1 when no check lists a qubit); larger indices are ignored. Throws ValueError
    /// ("syndrome length {len} != n_checks {n}", "check_positions length ...", "check_types
    /// length ...") before building anything.
    DetectorGraph(const Checks& check_to_qubits, std::span<const uint8_t> syndrome,
                  const std::vector<std::array<double, 2>>* check_positions = nullptr,
                  const std::vector<uint8_t>* check_types = nullptr, const std::vector<double>* base_weights = nullptr,
                  std::optional<std::size_t> n_qubits = std::nullopt);

    /// Rewrites node features 3 and 8. Throws ValueError ("syndrome length {len} != n_nodes
    /// {n}") and changes nothing when the length is wrong.
    void update_syndrome(std::span<const uint8_t> syndrome);

    /// Appends node features 10 (short cycles), 11 (neighbour-degree dispersion) and 12 (weight
    /// dispersion, edge weights scaled by the prior of the edge's first check when given).
    void enrich_features(const std::vector<double>* llr_priors);

    std::size_t n_nodes() const { return n_nodes_; }
    std::size_t n_edges() const { return edge_src_.size(); }
    /// Features per node: 10, 13 after one enrichment, 16 after two, ...
    std::size_t node_dim() const { return node_dim_; }

    std::span<const double> node_features(std::size_t v) const {
        return {node_features_.data() + v * node_dim_, node_dim_};
    }
    std::span<const double> edge_features(std::size_t e) const {
        return {edge_features_.data() + e * kEdgeFeatures, kEdgeFeatures};
    }
    /// Row-major n_nodes × node_dim() and n_edges × kEdgeFeatures.
    const std::vector<double>& node_feature_data() const { return node_features_; }
    const std::vector<double>& edge_feature_data() const { return edge_features_; }

    std::span<const Neighbour> adjacency(std::size_t v) const {
        return {adjacency_.data() + adjacency_offsets_[v], adjacency_offsets_[v + 1] - adjacency_offsets_[v]};
    }
    const std::vector<std::size_t>& edge_src() const { return edge_src_; }
    const std::vector<std::size_t>& edge_dst() const { return edge_dst_; }
    const std::vector<uint32_t>& edge_qubit_id() const { return edge_qubit_id_; }

private:
    std::size_t n_nodes_ = 0;
    std::size_t node_dim_ = kNodeFeatures;
    // Adjacency in CSR form; each node's entries in edge-creation order.
    std::vector<std::size_t> adjacency_offsets_;
    std::vector<Neighbour> adjacency_;
    std::vector<double> node_features_;
    std::vector<double> edge_features_;
    std::vector<std::size_t> edge_src_, edge_dst_;
    std::vector<uint32_t> edge_qubit_id_;

    // Scratch of the radius-2 defect counts, sized at construction so that a syndrome update
    // allocates nothing: a visit stamp per node (a node is marked when its stamp equals the
    // current one, so nothing is cleared between searches) and the count per node.
    std::vector<std::size_t> visit_stamp_;
    std::size_t stamp_ = 0;
    std::vector<std::size_t> frontier_;  ///< the depth-1 nodes of the current search
    std::vector<std::size_t> local_defects_;

    /// Fills local_defects_ for `syndrome` and returns the largest count (0 without nodes).
    std::size_t count_local_defects(std::span<const uint8_t> syndrome);
    /// Writes node features 3 and 8 of every node from `syndrome` and local_defects_.
    void write_syndrome_features(std::span<const uint8_t> syndrome, std::size_t max_count);
};

}  // namespace velnor
