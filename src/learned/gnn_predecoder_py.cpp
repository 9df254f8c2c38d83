// Python class GNNPredecoder. Everything runs on the calling thread with the interpreter lock
// held. Predictions borrow the network and the graph shared; training, loading and the two
// property setters borrow the network exclusively (and every graph of a training run shared),
// so no parameter changes under a prediction and no graph changes under a training step.
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "learned/detector_graph_py.hpp"
#include "learned/gnn_predecoder_py.hpp"

namespace velnor::py {

using namespace nb::literals;

// Adds the GNNPredecoder class to module m; every method converts its Python arguments, takes
// borrows, and then calls the wrapped network.
void register_gnn_predecoder(nb::module_& m) {
    using T = PyGNNPredecoder;
    auto cls = bind_class<T>(
        m, "GNNPredecoder", "GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)",
        "A message-passing graph neural network over a DetectorGraph that predicts one weight in\n"
        "[1e-6, 100] per graph edge. n_layers layers of mean-aggregated linear messages and ReLU\n"
        "node updates, then a per-edge readout with one hidden ReLU layer and a softplus output.\n"
        "Parameters and arithmetic are single precision; the initial weights depend only on the\n"
        "four sizes. Use DetectorGraph.node_feature_dim() (10) or node_feature_dim_v2() (13) and\n"
        "DetectorGraph.edge_feature_dim() (8) for the first two sizes.");
    // All four sizes are converted before construction, so a bad argument raises before any
    // network exists.
    cls.def(
        "__init__",
        [](T* self, nb::handle node_feat_dim, nb::handle edge_feat_dim, nb::handle hidden_size, nb::handle n_layers) {
            const std::size_t nf = to_size(node_feat_dim, "node_feat_dim");
            const std::size_t ef = to_size(edge_feat_dim, "edge_feat_dim");
            const std::size_t hs = to_size(hidden_size, "hidden_size");
            const std::size_t nl = to_size(n_layers, "n_layers");
            // If the network constructor throws, no wrapper is constructed in self and the
            // exception reaches Python.
            new (self) T(std::make_unique<GNNPredecoder>(nf, ef, hs, nl));
        },
        "node_feat_dim"_a, "edge_feat_dim"_a, "hidden_size"_a, "n_layers"_a,
        nb::sig("def __init__(self, node_feat_dim: int, edge_feat_dim: int, hidden_size: int, n_layers: int) -> None"),
        "Draws the initial weights; biases start at zero.");

    cls.def(
        "forward",
        [](T& self, PyDetectorGraph& graph) {
            // Both shared borrows last until the lambda returns, and are released on return or on
            // a throw.
            BorrowState::Shared net_borrow(self.borrow);
            BorrowState::Shared graph_borrow(graph.borrow);
            // Sized from the graph so the span handed to forward has exactly n_edges entries.
            std::vector<double> weights(graph.core().n_edges());
            self.core().forward(graph.core(), weights);
            return weights;
        },
        "graph"_a, nb::sig("def forward(self, graph: DetectorGraph) -> list[float]"),
        "The predicted weight of every edge of the graph, in edge order, each in [1e-6, 100].\n"
        "ValueError when the graph's feature vectors are wider than the network reads.");
    cls.def(
        "predict_with_node_probs",
        [](T& self, PyDetectorGraph& graph) {
            BorrowState::Shared net_borrow(self.borrow);
            BorrowState::Shared graph_borrow(graph.borrow);
            // Edge weights take n_edges entries and node probabilities take n_nodes entries,
            // matching the two spans predict_with_node_probs fills.
            std::vector<double> weights(graph.core().n_edges());
            std::vector<double> probs(graph.core().n_nodes());
            self.core().predict_with_node_probs(graph.core(), weights, probs);
            return std::make_pair(std::move(weights), std::move(probs));
        },
        "graph"_a, nb::sig("def predict_with_node_probs(self, graph: DetectorGraph) -> tuple[list[float], list[float]]"),
        "The edge weights of forward and, per node, 1 / (1 + e^(1 - b)) where b is the mean weight\n"
        "of the node's edges (0 for a node without edges).");
    cls.def(
        "train",
        [](T& self, nb::handle graphs_obj, nb::handle targets_obj, nb::handle n_epochs) {
            // Both sequences are later read with PySequence_Fast_GET_SIZE and
            // PySequence_Fast_GET_ITEM, which expect the list or tuple objects as_sequence yields.
            nb::object graph_seq = as_sequence(graphs_obj, "graphs", "a sequence of DetectorGraph");
            nb::object target_seq = as_sequence(targets_obj, "targets", "a sequence of sequences of floats");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            // The two counts are not compared here; the core train refuses a length mismatch with
            // ValueError before any step.
            const auto n_graphs = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(graph_seq.ptr()));
            const auto n_targets = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(target_seq.ptr()));
            // holders keeps the Python wrappers so their borrows can be taken later, while graphs
            // holds the core pointers that train reads.
            std::vector<PyDetectorGraph*> holders;
            std::vector<const DetectorGraph*> graphs;
            holders.reserve(n_graphs);
            graphs.reserve(n_graphs);
            for (std::size_t i = 0; i < n_graphs; ++i) {
                nb::handle item = PySequence_Fast_GET_ITEM(graph_seq.ptr(), static_cast<Py_ssize_t>(i));
                PyDetectorGraph* g = nullptr;
                // A failed cast or a null result raises TypeError naming the index and the item's
                // type, e.g. "graphs: expected DetectorGraph at [1], got int" for an int in second
                // place.
                if (!nb::try_cast<PyDetectorGraph*>(item, g) || g == nullptr)
                    throw nb::type_error(fmt::format("graphs: expected DetectorGraph at [{}], got {}", i,
                                                     nb::type_name(item.type()).c_str())
                                             .c_str());
                holders.push_back(g);
                graphs.push_back(&g->core());
            }
            // Every target list is copied into owned vectors before any borrow is taken, so a
            // conversion error leaves the network and the graphs untouched.
            std::vector<std::vector<double>> targets;
            targets.reserve(n_targets);
            for (std::size_t i = 0; i < n_targets; ++i) {
                nb::handle item = PySequence_Fast_GET_ITEM(target_seq.ptr(), static_cast<Py_ssize_t>(i));
                targets.push_back(to_doubles(item, "targets"));
            }
            // The network is borrowed exclusively and each listed graph shared, so no parameter is
            // read by a prediction and no graph is changed while training runs.
            BorrowState::Exclusive net_borrow(self.borrow);
            std::vector<std::unique_ptr<BorrowState::Shared>> graph_borrows;
            graph_borrows.reserve(holders.size());
            for (PyDetectorGraph* g : holders) graph_borrows.push_back(std::make_unique<BorrowState::Shared>(g->borrow));
            // If train throws, the guards are destroyed on unwinding; graph borrows are released
            // before the network borrow, in reverse order of declaration.
            self.core().train(graphs, targets, epochs);
        },
        "graphs"_a, "targets"_a, "n_epochs"_a,
        nb::sig("def train(self, graphs: collections.abc.Sequence[DetectorGraph], "
                "targets: collections.abc.Sequence[collections.abc.Sequence[float]], n_epochs: int) -> None"),
        "Online gradient descent on the mean squared error between predicted and target edge\n"
        "weights (targets clamped to [1e-6, 100]): n_epochs passes over the graphs in order, one\n"
        "step per graph whose target list has one entry per edge (other graphs are skipped).\n"
        "ValueError, before any step, when the two lists differ in length or a graph's features\n"
        "are wider than the network reads.");
    // Attaches the weights-file methods with these two docstrings, reaching the network through
    // the accessor lambda.
    def_weights_files(
        cls, [](T& s) -> GNNPredecoder& { return s.core(); },
        "Writes every parameter as a float64 tensor of a safetensors file (layers.{i}.w_message,\n"
        "b_message, w_update, b_update, then edge_readout.w1, b1, w2, b2). RuntimeError when the\n"
        "file cannot be written; an existing file is then left as it was.",
        "Reads the parameters from a safetensors file written for a network of the same sizes\n"
        "(extra tensors are ignored). RuntimeError when the file cannot be read, is malformed, or\n"
        "lacks a tensor or holds one of another shape or dtype; the network is then unchanged.");
    // The getter reads the value without a borrow; only the setter takes one.
    cls.def_prop_rw(
        "learning_rate", [](const T& s) { return s.core().learning_rate; },
        [](T& s, nb::handle v) {
            // The value is converted before the borrow is taken, so a conversion failure never
            // holds the network; no range is enforced, and zero or negative values are stored.
            const double lr = to_real(v, "learning_rate");
            // The assignment happens only under an exclusive borrow, so it cannot overlap a
            // prediction or a training run that holds the network.
            BorrowState::Exclusive borrow(s.borrow);
            s.core().learning_rate = lr;
        },
        nb::for_setter(nb::sig("def learning_rate(self, value: float, /) -> None")),
        "Step size of training (initially 0.01), stored as given.");
    cls.def_prop_rw(
        "l2_lambda", [](const T& s) { return s.core().l2_lambda; },
        [](T& s, nb::handle v) {
            // Converted before borrowing, as in the learning_rate setter; no range check is made.
            const double wd = to_real(v, "l2_lambda");
            BorrowState::Exclusive borrow(s.borrow);
            s.core().l2_lambda = wd;
        },
        nb::for_setter(nb::sig("def l2_lambda(self, value: float, /) -> None")),
        "Weight decay of training (initially 1e-5), applied at every weight update; stored as given.");
}

}  // namespace velnor::py
