// Python class GNNTrainer. Sample generation and training run on the calling thread with the
// interpreter lock held; the network is borrowed exclusively for the whole call, so no
// prediction can read it half-trained.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "learned/gnn_predecoder_py.hpp"
#include "learned/gnn_trainer.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Holds the GNNTrainer that the bindings below reach through core().
struct PyGNNTrainer : Holder<GNNTrainer> {
    using Holder::Holder;
};

}  // namespace

void register_gnn_trainer(nb::module_& m) {
    using T = PyGNNTrainer;
    // The docstring restates the threshold of GNNTrainer::in_error and the 1 / 0.25 / 0 matching
    // targets.
    auto cls = bind_class<T>(
        m, "GNNTrainer", "GNNTrainer(check_to_qubits, n_qubits, error_rate)",
        "Synthetic training data for a code and the training of a GNNPredecoder on it. Sample j\n"
        "flags qubit i when error_rate > ((9301 j + 49297 i) mod 233280) / 233280, so every call\n"
        "sees the same samples. Each syndrome's detector graph gets one target per edge: from a\n"
        "minimum-weight matching of the syndrome (train: 1 on matched qubits, 0.25 next to them,\n"
        "else 0) or from belief-propagation marginals (train_bp). Training tries six learning\n"
        "rates (learning_rate * 0.5**k) from the same start and keeps the best network, or the\n"
        "untouched one when none improves. The inputs are checked when samples are generated.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle error_rate) {
            // Each conversion raises under its own argument name before the trainer exists. Qubit
            // indices are not compared with n_qubits here; that waits until samples are asked for.
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::size_t n = to_size(n_qubits, "n_qubits");
            const double p = to_real(error_rate, "error_rate");
            // The trainer is constructed in place in nanobind's storage for self.
            new (self) T(std::make_unique<GNNTrainer>(std::move(c), n, p));
        },
        "check_to_qubits"_a, "n_qubits"_a, "error_rate"_a,
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS
                ", n_qubits: int, error_rate: float) -> None"),
        "Stores the code and the physical error rate; nothing is checked yet.");
    cls.def(
        "generate_dataset",
        [](const T& self, nb::handle n_samples) {
            // No network is involved, so nothing is borrowed; the samples are built and dropped
            // inside the call.
            return self.core().generate_dataset(to_size(n_samples, "n_samples"));
        },
        "n_samples"_a, nb::sig("def generate_dataset(self, n_samples: int) -> int"),
        "Generates n_samples matching-labelled samples, discards them and returns their number.\n"
        "Raises ValueError for a qubit index at or above n_qubits.");
    cls.def(
        "train",
        [](const T& self, PyGNNPredecoder& gnn, nb::handle n_samples, nb::handle n_epochs) {
            const std::size_t samples = to_size(n_samples, "n_samples");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            // The counts are converted first, so a bad argument raises without taking the borrow.
            // The exclusive borrow then lasts through sampling and all six trials.
            BorrowState::Exclusive borrow(gnn.borrow);
            return self.core().train(gnn.core(), samples, epochs);
        },
        "gnn"_a, "n_samples"_a, "n_epochs"_a,
        nb::sig("def train(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int) -> float"),
        "Trains gnn in place on n_samples matching-labelled samples for n_epochs epochs per\n"
        "learning rate and returns the mean squared error of the kept network (0.0 without\n"
        "samples, the network then untouched).");
    cls.def(
        "train_bp",
        [](const T& self, PyGNNPredecoder& gnn, nb::handle n_samples, nb::handle n_epochs, nb::handle max_bp_iter) {
            const std::size_t samples = to_size(n_samples, "n_samples");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            const std::size_t iterations = to_size(max_bp_iter, "max_bp_iter");
            // As in train, the conversions come first, and the exclusive borrow covers BP
            // labelling and the whole search.
            BorrowState::Exclusive borrow(gnn.borrow);
            return self.core().train_bp(gnn.core(), samples, epochs, iterations);
        },
        "gnn"_a, "n_samples"_a, "n_epochs"_a, "max_bp_iter"_a,
        nb::sig("def train_bp(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int, max_bp_iter: int) -> float"),
        "As train, with targets from belief-propagation marginals: exact sum-product at\n"
        "error_rate for at most max_bp_iter iterations, target 1 / (exp(clamp(LLR, -100, 100)) + 1)\n"
        "of the edge's qubit. Also refuses the codes BPOSDDecoder refuses (an empty check).");
}

}  // namespace velnor::py
