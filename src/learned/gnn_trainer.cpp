/*
 * Builds synthetic training sets for a code and trains a GNNPredecoder on them. Each sample's
 * error comes from in_error and its syndrome from the checks. Its per-edge targets come either
 * from a blossom matching of that syndrome or from BP posteriors. Samples are flat rows that all
 * share one detector graph, built from an all-zero syndrome. train and train_bp build a set and
 * hand it to search_learning_rate, which restarts every trial from one snapshot and scores each
 * result with loss; every pass over the samples calls update_syndrome on the shared graph before
 * the network reads it.
 */
#include "learned/gnn_trainer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/errors.hpp"
#include "common/sizes.hpp"
#include "matching/blossom.hpp"

namespace velnor {

namespace {

// in_error divides a residue below this modulus by the modulus, so each threshold lies in [0, 1).
constexpr uint64_t kPatternModulus = 233280;

/// The graph every sample of a code shares, and the network's check that it can read it.
DetectorGraph template_graph(const Checks& checks, const GNNPredecoder* gnn) {
    // The graph starts from an all-zero syndrome, and loss and training rewrite its syndrome
    // features per sample. With gnn null no fit check runs; generate_dataset relies on that.
    const std::vector<uint8_t> zeros(checks.size(), 0);
    DetectorGraph g(checks, zeros);
    if (gnn != nullptr) gnn->check_fits(g);
    return g;
}

}  // namespace

// Example: j = 1, i = 0 gives v = 9301, a threshold of about 0.0399. So qubit 0 of sample 1 is in
// error for p = 0.05 but not for p = 0.03. For j = 0, i = 0 the residue is 0, so that qubit is
// flagged for any p above 0.
bool GNNTrainer::in_error(std::size_t j, std::size_t i, double p) {
    // Reduced first so that no product can wrap; the residue is the same.
    const uint64_t v = (9301 * (j % kPatternModulus) + 49297 * (i % kPatternModulus)) % kPatternModulus;
    return p > static_cast<double>(v) / static_cast<double>(kPatternModulus);
}

void GNNTrainer::check_inputs() const {
    // Throws on the first out-of-range index, before any memory is requested. The memory check
    // below then covers the per-qubit buffers; for example, 1000 qubits require 40040 bytes.
    for (const auto& check : checks_)
        for (const uint32_t q : check)
            if (q >= n_qubits_) throw ValueError(fmt::format("qubit index {} >= n_qubits {}", q, n_qubits_));
    // Per-qubit state: error, correction and neighbourhood bytes, offsets and marginals.
    sizes::require_memory(sizes::mul(sizes::add(n_qubits_, 1), 40), "GNNTrainer per-qubit state");
}

// Both totals are overflow-checked and their sum is checked against available memory before either
// vector is filled with zeros. Example: 100 samples over 4 nodes and 12 edges need 400 syndrome
// bytes plus 9600 target bytes.
TrainingSet GNNTrainer::empty_set(std::size_t n_samples, const GNNPredecoder* gnn) const {
    TrainingSet set{template_graph(checks_, gnn)};
    const std::size_t syndrome_bytes = sizes::mul(n_samples, set.graph.n_nodes());
    const std::size_t target_bytes = sizes::mul(sizes::mul(n_samples, set.graph.n_edges()), sizeof(double));
    sizes::require_memory(sizes::add(syndrome_bytes, target_bytes), "GNNTrainer samples");
    set.n_samples = n_samples;
    set.syndromes.assign(syndrome_bytes, 0);
    set.targets.assign(target_bytes / sizeof(double), 0.0);
    return set;
}

// Each syndrome bit is the XOR of its check's error bits, so a qubit listed twice in one check
// cancels out.
void GNNTrainer::sample(std::size_t j, std::span<uint8_t> error, std::span<uint8_t> syndrome) const {
    for (std::size_t i = 0; i < n_qubits_; ++i) error[i] = in_error(j, i, error_rate_) ? 1 : 0;
    for (std::size_t c = 0; c < checks_.size(); ++c) {
        uint8_t s = 0;
        for (const uint32_t q : checks_[c]) s ^= error[q];
        syndrome[c] = s;
    }
}

TrainingSet GNNTrainer::matching_samples(std::size_t n_samples, const GNNPredecoder* gnn) const {
    // Indices are validated before the set or the matcher is built.
    check_inputs();
    TrainingSet set = empty_set(n_samples, gnn);
    const auto matcher = BlossomDecoder::build(checks_, n_qubits_, std::nullopt);

    // Qubits sharing a check, in both directions, as CSR.
    std::vector<std::size_t> offsets(n_qubits_ + 1, 0);
    // Each qubit gains check.size() - 1 entries for every check it sits in; a pair sharing two
    // checks appears twice. Example: check {0, 1, 3, 4} adds 3 to each of its four qubits.
    for (const auto& check : checks_)
        for (const uint32_t q : check) offsets[q + 1] += check.size() - 1;
    // A running prefix sum turns the counts into row starts; sizes::add guards the total.
    for (std::size_t q = 0; q < n_qubits_; ++q) offsets[q + 1] = sizes::add(offsets[q + 1], offsets[q]);
    sizes::require_memory(sizes::mul(offsets.back(), sizeof(uint32_t)), "GNNTrainer qubit neighbourhoods");
    std::vector<uint32_t> neighbours(offsets.back());
    {
        // fill is a copy holding each qubit's next free slot, so offsets keeps the row starts.
        std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
        for (const auto& check : checks_)
            for (std::size_t a = 0; a < check.size(); ++a)
                for (std::size_t b = 0; b < check.size(); ++b)
                    if (a != b) neighbours[fill[check[a]]++] = check[b];
    }

    std::vector<uint8_t> error(n_qubits_), correction(n_qubits_), near(n_qubits_);
    const auto& qubit_of = set.graph.edge_qubit_id();
    for (std::size_t j = 0; j < n_samples; ++j) {
        // The sample's syndrome is written straight into row j of the set.
        std::span<uint8_t> syndrome(set.syndromes.data() + j * set.graph.n_nodes(), set.graph.n_nodes());
        sample(j, error, syndrome);
        matcher->decode_into(syndrome, correction);
        // "Near" is symmetric, so marking the neighbours of every corrected qubit finds each
        // qubit with a corrected neighbour.
        std::fill(near.begin(), near.end(), 0);
        for (std::size_t q = 0; q < n_qubits_; ++q)
            if (correction[q])
                for (std::size_t k = offsets[q]; k < offsets[q + 1]; ++k) near[neighbours[k]] = 1;
        double* targets = set.targets.data() + j * set.graph.n_edges();
        for (std::size_t e = 0; e < qubit_of.size(); ++e) {
            const uint32_t q = qubit_of[e];
            // Targets reach edges through each edge's qubit. A corrected qubit gets 1.0 whatever
            // its neighbours; an uncorrected qubit that shares a check with a corrected one gets
            // 0.25; every other qubit gets 0.0.
            targets[e] = correction[q] ? 1.0 : near[q] ? 0.25 : 0.0;
        }
    }
    return set;
}

TrainingSet GNNTrainer::bp_samples(std::size_t n_samples, std::size_t max_bp_iter, const GNNPredecoder* gnn) const {
    check_inputs();
    // The BP decoder is built before the sample buffers, so a code it refuses fails before any
    // allocation.
    const BpOsdDecoder bp(checks_, n_qubits_, error_rate_);
    TrainingSet set = empty_set(n_samples, gnn);
    std::vector<uint8_t> error(n_qubits_);
    std::vector<double> llr(n_qubits_), marginal(n_qubits_);
    const auto& qubit_of = set.graph.edge_qubit_id();
    for (std::size_t j = 0; j < n_samples; ++j) {
        std::span<uint8_t> syndrome(set.syndromes.data() + j * set.graph.n_nodes(), set.graph.n_nodes());
        sample(j, error, syndrome);
        bp.bp_posteriors(syndrome, max_bp_iter, llr);
        // The marginal is 1 / (e^LLR + 1): an LLR of 0 gives 0.5, and a positive LLR gives less
        // than 0.5. The clamp keeps the exponent within ±100, so exp stays finite.
        for (std::size_t q = 0; q < n_qubits_; ++q) marginal[q] = 1.0 / (std::exp(std::clamp(llr[q], -100.0, 100.0)) + 1.0);
        double* targets = set.targets.data() + j * set.graph.n_edges();
        for (std::size_t e = 0; e < qubit_of.size(); ++e)
            targets[e] = qubit_of[e] < n_qubits_ ? marginal[qubit_of[e]] : 0.0;
    }
    return set;
}

std::size_t GNNTrainer::generate_dataset(std::size_t n_samples) const {
    // No network is passed, so the graph fit check is skipped; only the count survives.
    return matching_samples(n_samples).n_samples;
}

double GNNTrainer::train(GNNPredecoder& gnn, std::size_t n_samples, std::size_t n_epochs) const {
    // Passing &gnn runs check_fits on the template graph after the input check and before any
    // sample is drawn.
    TrainingSet set = matching_samples(n_samples, &gnn);
    return search_learning_rate(gnn, set, n_epochs);
}

double GNNTrainer::train_bp(GNNPredecoder& gnn, std::size_t n_samples, std::size_t n_epochs,
                            std::size_t max_bp_iter) const {
    TrainingSet set = bp_samples(n_samples, max_bp_iter, &gnn);
    return search_learning_rate(gnn, set, n_epochs);
}

// Each sample adds n_edges squared differences, so the result is their mean over n_samples ×
// n_edges. count stays 0 when there are no samples or no edges.
double GNNTrainer::loss(const GNNPredecoder& gnn, TrainingSet& set) {
    std::vector<double> weights(set.graph.n_edges());
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < set.n_samples; ++j) {
        set.graph.update_syndrome(set.syndrome(j));
        gnn.forward(set.graph, weights);
        const auto target = set.target(j);
        for (std::size_t e = 0; e < weights.size(); ++e) {
            const double d = weights[e] - target[e];
            sum += d * d;
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double GNNTrainer::search_learning_rate(GNNPredecoder& gnn, TrainingSet& set, std::size_t n_epochs) {
    // With no samples the network and its learning rate are left untouched.
    if (set.n_samples == 0) return 0.0;
    const GNNPredecoder snapshot = gnn;
    const double lr0 = gnn.learning_rate;
    // The floor of 1e-6 gives a zero or negative starting rate nonzero trial rates.
    const double lr = std::max(lr0, 1e-6);
    std::optional<GNNPredecoder> best;  // nothing: the snapshot
    double best_loss = loss(snapshot, set);
    // Example: a learning rate of 0.01 tries 0.01, 0.005, 0.0025, 0.00125, 0.000625 and 0.0003125.
    for (int k = 0; k < 6; ++k) {
        // Every trial restarts from the snapshot, so the trials never compound.
        gnn = snapshot;
        gnn.learning_rate = lr * std::ldexp(1.0, -k);
        for (std::size_t epoch = 0; epoch < n_epochs; ++epoch)
            for (std::size_t j = 0; j < set.n_samples; ++j) {
                set.graph.update_syndrome(set.syndrome(j));
                gnn.train_step(set.graph, set.target(j));
            }
        const double l = loss(gnn, set);
        // The comparison is strict and NaN or infinite losses are skipped, so the snapshot
        // survives ties and trials where nothing is finite.
        if (std::isfinite(l) && l < best_loss) {
            best = gnn;
            best_loss = l;
        }
    }
    gnn = best ? std::move(*best) : snapshot;
    // The original rate is restored, not the floored one.
    gnn.learning_rate = lr0;
    return best_loss;
}

}  // namespace velnor
