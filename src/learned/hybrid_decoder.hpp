// Matching with learned edge weights: for each syndrome the graph neural network reads the
// code's detector graph (refreshed with the syndrome) and predicts one weight per check pair;
// the weights become per-qubit overrides of the sparse blossom matcher (a larger weight makes
// a qubit cheaper to flip), which then decodes. Also offered: the same matcher with a cheap
// syndrome-driven heuristic in place of the network, the matcher alone, and training of the
// network on synthetic data for this code.
//
// Every decode rewrites the template graph's syndrome features and the matcher's overrides,
// so an instance decodes one syndrome at a time; the overrides are all cleared after each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "learned/detector_graph.hpp"
#include "learned/gnn_predecoder.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor {

class HybridDecoder {
public:
    static constexpr std::size_t kDefaultHidden = 64;
    static constexpr std::size_t kDefaultLayers = 3;

    /// n_qubits absent: largest listed index + 1 (1 when no check lists one). Positions and
    /// types must have one entry per check (ValueError with the detector graph's texts); a
    /// network that cannot read the graph (no layers and fewer hidden units than node
    /// features) is refused with ValueError.
    HybridDecoder(Checks check_to_qubits, std::optional<std::size_t> n_qubits,
                  const std::vector<std::array<double, 2>>* check_positions, const std::vector<uint8_t>* check_types,
                  const std::vector<double>* base_weights, std::optional<std::size_t> gnn_hidden_size,
                  std::optional<std::size_t> gnn_n_layers);

    std::size_t n_qubits() const { return n_qubits_; }
    std::size_t n_checks() const { return checks_.size(); }
    GNNPredecoder& network() { return network_; }
    const GNNPredecoder& network() const { return network_; }

    /// One syndrome of n_checks bytes into `correction` (n_qubits bytes, overwritten). The
    /// caller checked both lengths.
    void decode_hybrid(std::span<const uint8_t> syndrome, std::span<uint8_t> correction);
    void decode_heuristic(std::span<const uint8_t> syndrome, std::span<uint8_t> correction);
    void decode_standard(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const;

    /// `n_rows` tight rows, one after the other, by the hybrid (standard) decode.
    void decode_rows_hybrid(const uint8_t* syndromes, std::size_t n_rows, uint8_t* corrections);
    void decode_rows_standard(const uint8_t* syndromes, std::size_t n_rows, uint8_t* corrections) const;

    /// The learning-rate search on samples of this code (matching or BP-marginal labels).
    double train(std::size_t n_samples, std::size_t n_epochs, double error_rate);
    double train_bp(std::size_t n_samples, std::size_t n_epochs, double error_rate, std::size_t max_bp_iter);

private:
    /// Decodes with the collected (qubit, weight) pairs; with none, plainly.
    void decode_with_pairs(std::span<const uint8_t> syndrome, std::span<uint8_t> correction);

    Checks checks_;
    std::size_t n_qubits_;
    DetectorGraph graph_;
    GNNPredecoder network_;
    std::unique_ptr<SparseBlossomDecoder> matcher_;
    // Checks of each qubit (CSR, a check listing the qubit twice appears twice).
    std::vector<std::size_t> qubit_offsets_;
    std::vector<std::size_t> qubit_checks_;
    // Per-decode buffers, sized at construction.
    std::vector<double> weights_;
    std::vector<std::pair<std::size_t, double>> pairs_;
};

}  // namespace velnor
