// A message-passing graph neural network over a DetectorGraph that predicts one positive weight
// per graph edge, in [1e-6, 100]. Every parameter and every step of the network is single
// precision; graph features arrive as doubles and are narrowed on entry, weights leave as
// doubles (the softplus and the clamp run in double). Training is online gradient descent on
// per-edge target weights, one graph at a time, with every gradient component clamped.
//
// The class is a plain value: copying it snapshots every parameter (the trainer's learning-rate
// search restores from such a copy).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "learned/detector_graph.hpp"

namespace velnor {

/// One message-passing layer. Matrices are row-major; row j produces output unit j.
struct GnnLayer {
    std::size_t in_dim = 0;    ///< node input width (node_feat_dim for layer 0, else hidden_size)
    std::size_t edge_dim = 0;  ///< edge_feat_dim
    std::size_t out_dim = 0;   ///< hidden_size
    std::vector<float> w_message;  ///< out_dim × (in_dim + edge_dim)
    std::vector<float> b_message;  ///< out_dim
    std::vector<float> w_update;   ///< out_dim × (in_dim + out_dim)
    std::vector<float> b_update;   ///< out_dim
};

/// The per-edge readout: a hidden layer of hidden_size units and one output.
struct GnnReadout {
    std::size_t in_dim = 0;      ///< edge_feat_dim + 2 × hidden_size
    std::size_t hidden_dim = 0;  ///< hidden_size
    std::size_t out_dim = 1;
    std::vector<float> w1;  ///< hidden_dim × in_dim
    std::vector<float> b1;  ///< hidden_dim
    std::vector<float> w2;  ///< 1 × hidden_dim
    std::vector<float> b2;  ///< 1
};

class GNNPredecoder {
public:
    /// Initial weights are a fixed function of the four sizes; biases start at zero. Sizes
    /// whose parameters cannot be held are refused (ValueError / MemoryError).
    GNNPredecoder(std::size_t node_feat_dim, std::size_t edge_feat_dim, std::size_t hidden_size, std::size_t n_layers);

    std::size_t node_feat_dim() const { return node_feat_dim_; }
    std::size_t edge_feat_dim() const { return edge_feat_dim_; }
    std::size_t hidden_size() const { return hidden_size_; }
    std::size_t n_layers() const { return layers_.size(); }
    const std::vector<GnnLayer>& layers() const { return layers_; }
    const GnnReadout& readout() const { return readout_; }

    double learning_rate = 0.01;
    double l2_lambda = 1e-5;

    /// Throws ValueError when some input vector the graph would produce is longer than the
    /// weight rows that read it (node or edge features too wide, or no layers and more node
    /// features than hidden_size). Every entry point below calls it first.
    void check_fits(const DetectorGraph& graph) const;

    /// The n_edges predicted weights into `weights` (length n_edges).
    void forward(const DetectorGraph& graph, std::span<double> weights) const;
    /// The weights and, per node, 1 / (1 + e^(1 - mean weight of its edges)) (0 edges: mean 0).
    void predict_with_node_probs(const DetectorGraph& graph, std::span<double> weights,
                                 std::span<double> node_probs) const;

    /// One online step on one graph; `targets` has n_edges entries (the caller checked).
    void train_step(const DetectorGraph& graph, std::span<const double> targets);
    /// `n_epochs` passes over the graphs in order, skipping every graph whose target count
    /// differs from its edge count. Throws ValueError, before any step, when the two lists
    /// differ in length or some graph does not fit.
    void train(std::span<const DetectorGraph* const> graphs, std::span<const std::vector<double>> targets,
               std::size_t n_epochs);

    /// Writes the parameters as F64 tensors ("layers.{i}.w_message", ..., "edge_readout.b2").
    /// Throws RuntimeError with the bare description of the failure; an existing file survives.
    void save_weights(const std::string& path) const;
    /// Reads the parameters back (sizes must match; extra tensors are ignored). Throws
    /// RuntimeError ("IO error: ...", "SafeTensors deserialization error: ...", "Tensor not
    /// found: ...", "Shape mismatch for ...", "Dtype mismatch for ...") and then leaves the
    /// network exactly as it was.
    void load_weights(const std::string& path);

private:
    std::size_t node_feat_dim_, edge_feat_dim_, hidden_size_;
    std::vector<GnnLayer> layers_;
    GnnReadout readout_;
};

}  // namespace velnor
