/*
 * Builds and runs HybridDecoder. Construction infers the qubit count, builds the template detector
 * graph and the network, and refuses a network that cannot read the graph. It then builds the
 * sparse blossom matcher and a CSR table of each qubit's checks, and sizes the per-decode buffers.
 * decode_hybrid and decode_heuristic refresh the graph with the syndrome, put one (qubit, weight)
 * pair per graph edge into pairs_, and decode through the matcher with those weights;
 * decode_standard calls the matcher directly. Training builds a GNNTrainer over this code and
 * trains the embedded network in place.
 */
#include "learned/hybrid_decoder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "learned/gnn_trainer.hpp"

namespace velnor {

namespace {

std::size_t inferred_qubits(const Checks& checks, std::optional<std::size_t> n_qubits) {
    if (n_qubits) return *n_qubits;
    // Starting at 1 gives 1 for checks that list no qubit. Example: {{0, 4}, {2}} gives 5.
    std::size_t n = 1;
    for (const auto& check : checks)
        for (const uint32_t q : check) n = std::max<std::size_t>(n, std::size_t{q} + 1);
    return n;
}

DetectorGraph template_graph(const Checks& checks, std::size_t n_qubits,
                             const std::vector<std::array<double, 2>>* positions, const std::vector<uint8_t>* types,
                             const std::vector<double>* base_weights) {
    // The template graph starts from an all-zero syndrome, which each decode rewrites.
    const std::vector<uint8_t> zeros(checks.size(), 0);
    return DetectorGraph(checks, zeros, positions, types, base_weights, n_qubits);
}

}  // namespace

HybridDecoder::HybridDecoder(Checks check_to_qubits, std::optional<std::size_t> n_qubits,
                             const std::vector<std::array<double, 2>>* check_positions,
                             const std::vector<uint8_t>* check_types, const std::vector<double>* base_weights,
                             std::optional<std::size_t> gnn_hidden_size, std::optional<std::size_t> gnn_n_layers)
    : checks_(std::move(check_to_qubits)),
      n_qubits_(inferred_qubits(checks_, n_qubits)),
      graph_(template_graph(checks_, n_qubits_, check_positions, check_types, base_weights)),
      network_(DetectorGraph::kNodeFeatures, DetectorGraph::kEdgeFeatures, gnn_hidden_size.value_or(kDefaultHidden),
               gnn_n_layers.value_or(kDefaultLayers)) {
    // Refused now rather than on every decode.
    network_.check_fits(graph_);
    // The matcher is built over the same checks and qubit count as the graph.
    matcher_ = std::make_unique<SparseBlossomDecoder>(checks_, n_qubits_, std::nullopt);

    sizes::require_memory(sizes::mul(sizes::add(n_qubits_, 1), sizeof(std::size_t)), "HybridDecoder qubit checks");
    qubit_offsets_.assign(n_qubits_ + 1, 0);
    // Indices at or above n_qubits_, which an explicit n_qubits can allow, are left out of the
    // table.
    for (const auto& check : checks_)
        for (const uint32_t q : check)
            if (q < n_qubits_) ++qubit_offsets_[q + 1];
    for (std::size_t q = 0; q < n_qubits_; ++q) qubit_offsets_[q + 1] += qubit_offsets_[q];
    qubit_checks_.resize(qubit_offsets_.back());
    // fill copies the row starts and advances one slot per stored check.
    std::vector<std::size_t> fill(qubit_offsets_.begin(), qubit_offsets_.end() - 1);
    for (std::size_t c = 0; c < checks_.size(); ++c)
        for (const uint32_t q : checks_[c])
            if (q < n_qubits_) qubit_checks_[fill[q]++] = c;

    // Both buffers get one slot per graph edge here, so decodes reuse them.
    weights_.resize(graph_.n_edges());
    pairs_.resize(graph_.n_edges());
}

void HybridDecoder::decode_with_pairs(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) {
    // pairs_ is empty only when the graph has no edges.
    if (!pairs_.empty()) {
        matcher_->decode_with_weights(syndrome, pairs_, correction);
        return;
    }
    matcher_->clear_overrides();
    matcher_->decode_to(syndrome, correction, DecodeContext::current());
    matcher_->clear_overrides();
}

void HybridDecoder::decode_hybrid(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) {
    // The correction is zeroed before the graph and the matcher touch it.
    std::fill(correction.begin(), correction.end(), 0);
    graph_.update_syndrome(syndrome);
    network_.forward(graph_, weights_);
    const auto& qubit_of = graph_.edge_qubit_id();
    // Each edge contributes its qubit and the network's weight for that edge.
    for (std::size_t e = 0; e < pairs_.size(); ++e) pairs_[e] = {qubit_of[e], weights_[e]};
    decode_with_pairs(syndrome, correction);
}

void HybridDecoder::decode_heuristic(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) {
    std::fill(correction.begin(), correction.end(), 0);
    graph_.update_syndrome(syndrome);
    const auto& qubit_of = graph_.edge_qubit_id();
    for (std::size_t e = 0; e < pairs_.size(); ++e) {
        const uint32_t q = qubit_of[e];
        std::size_t defects = 0;
        // Counts the flagged checks among those listing q; a check that lists q twice counts
        // twice. Example: q in two checks, both flagged, gets 10.0, and one flagged gives 3.0.
        for (std::size_t k = qubit_offsets_[q]; k < qubit_offsets_[q + 1]; ++k) defects += syndrome[qubit_checks_[k]] == 1;
        pairs_[e] = {q, defects == 0 ? 1.0 : defects == 1 ? 3.0 : 10.0};
    }
    // With no edges this is the matcher's plain decode, its overrides cleared around it.
    matcher_->decode_with_weights(syndrome, pairs_, correction);
}

void HybridDecoder::decode_standard(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const {
    // Decodes under the matcher's current decode context, with no weights from this class.
    matcher_->decode_to(syndrome, correction, DecodeContext::current());
}

void HybridDecoder::decode_rows_hybrid(const uint8_t* syndromes, std::size_t n_rows, uint8_t* corrections) {
    // Row r starts at r × n_checks in the input and at r × n_qubits in the output.
    for (std::size_t r = 0; r < n_rows; ++r)
        decode_hybrid({syndromes + r * n_checks(), n_checks()}, {corrections + r * n_qubits_, n_qubits_});
}

void HybridDecoder::decode_rows_standard(const uint8_t* syndromes, std::size_t n_rows, uint8_t* corrections) const {
    for (std::size_t r = 0; r < n_rows; ++r)
        decode_standard({syndromes + r * n_checks(), n_checks()}, {corrections + r * n_qubits_, n_qubits_});
}

double HybridDecoder::train(std::size_t n_samples, std::size_t n_epochs, double error_rate) {
    // Each call builds a fresh trainer from a copy of checks_; error_rate is passed on unchecked.
    return GNNTrainer(checks_, n_qubits_, error_rate).train(network_, n_samples, n_epochs);
}

double HybridDecoder::train_bp(std::size_t n_samples, std::size_t n_epochs, double error_rate,
                               std::size_t max_bp_iter) {
    return GNNTrainer(checks_, n_qubits_, error_rate).train_bp(network_, n_samples, n_epochs, max_bp_iter);
}

}  // namespace velnor
