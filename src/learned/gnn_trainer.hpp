// Synthetic training data for a code and the training of a GNNPredecoder on it. Errors come
// from a fixed arithmetic pattern at a given physical error rate (so every call sees the same
// samples), syndromes from the checks, and each edge of the syndrome's detector graph gets a
// target weight: from a minimum-weight matching of the syndrome (1 on the matched qubits, 0.25
// next to them, else 0) or from belief-propagation marginals. Training runs the network's
// online step at six learning rates from one snapshot and keeps the best network.
//
// All samples share one detector graph: graphs built without positions, types or weights
// differ between syndromes only in the two syndrome features, which the syndrome update
// rewrites exactly as construction computes them. A sample is therefore its syndrome and its
// targets, and the graph is refreshed before each forward pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/checks.hpp"
#include "learned/detector_graph.hpp"
#include "learned/gnn_predecoder.hpp"

namespace velnor {

/// Samples over one code: row j of `syndromes` (n_checks bytes) and of `targets` (n_edges of
/// the shared graph).
struct TrainingSet {
    explicit TrainingSet(DetectorGraph g) : graph(std::move(g)) {}

    DetectorGraph graph;
    std::size_t n_samples = 0;
    std::vector<uint8_t> syndromes;
    std::vector<double> targets;

    std::span<const uint8_t> syndrome(std::size_t j) const {
        const std::size_t n = graph.n_nodes();
        return {syndromes.data() + j * n, n};
    }
    std::span<const double> target(std::size_t j) const {
        const std::size_t n = graph.n_edges();
        return {targets.data() + j * n, n};
    }
};

class GNNTrainer {
public:
    /// Takes anything; the inputs are checked when samples are first asked for.
    GNNTrainer(Checks check_to_qubits, std::size_t n_qubits, double error_rate)
        : checks_(std::move(check_to_qubits)), n_qubits_(n_qubits), error_rate_(error_rate) {}

    const Checks& checks() const { return checks_; }
    std::size_t n_qubits() const { return n_qubits_; }
    double error_rate() const { return error_rate_; }

    /// Whether qubit i is in error in sample j at rate p.
    static bool in_error(std::size_t j, std::size_t i, double p);

    /// Generates `n_samples` matching-labelled samples and discards them; returns n_samples.
    std::size_t generate_dataset(std::size_t n_samples) const;
    /// Matching labels, then the learning-rate search; returns the kept network's loss.
    double train(GNNPredecoder& gnn, std::size_t n_samples, std::size_t n_epochs) const;
    /// BP-marginal labels (at most `max_bp_iter` iterations), then the search.
    double train_bp(GNNPredecoder& gnn, std::size_t n_samples, std::size_t n_epochs, std::size_t max_bp_iter) const;

    /// The samples themselves. Both check the inputs first (ValueError: a qubit index at or
    /// above n_qubits; BP labels also refuse what the BP-OSD decoder refuses) and check that
    /// `gnn` can read the graphs. Any error rate is taken as given: the error pattern compares
    /// it with u(j, i) and BP uses it as the BP-OSD decoder does.
    TrainingSet matching_samples(std::size_t n_samples, const GNNPredecoder* gnn = nullptr) const;
    TrainingSet bp_samples(std::size_t n_samples, std::size_t max_bp_iter, const GNNPredecoder* gnn = nullptr) const;

    /// Mean squared error of the network's weights against the targets (0 without edges).
    /// Refreshes the set's graph.
    static double loss(const GNNPredecoder& gnn, TrainingSet& set);
    /// Six trials at learning_rate × 0.5^k from one snapshot, each `n_epochs` epochs of the
    /// online step over all samples; the network ends as the best of the snapshot and the
    /// trials (the snapshot on ties or when nothing is finite), its learning rate as it was.
    static double search_learning_rate(GNNPredecoder& gnn, TrainingSet& set, std::size_t n_epochs);

private:
    void check_inputs() const;
    TrainingSet empty_set(std::size_t n_samples, const GNNPredecoder* gnn) const;
    /// Error pattern of sample j into `error` (n_qubits bytes) and its syndrome.
    void sample(std::size_t j, std::span<uint8_t> error, std::span<uint8_t> syndrome) const;

    Checks checks_;
    std::size_t n_qubits_;
    double error_rate_;
};

}  // namespace velnor
