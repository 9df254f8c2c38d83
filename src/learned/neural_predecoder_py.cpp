// Python class NeuralPredecoder. Everything runs on the calling thread with the interpreter
// lock held (a single forward pass is short; training is the caller's explicit request).
// Training takes an exclusive borrow and predictions shared ones, so weights never change
// under a prediction.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "learned/neural_predecoder.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Inherits Holder's constructors, so `__init__` can build it from a `unique_ptr` to the core
// network. Every method below reaches that network through `core()` and guards it through
// `borrow`.
struct PyNeuralPredecoder : Holder<NeuralPredecoder> {
    using Holder::Holder;
};

/// Borrows a single syndrome of any shape and checks it holds n_input bytes.
Bytes borrow_syndrome(const PyNeuralPredecoder& self, nb::handle obj) {
    // The size is checked only after contiguity, and it is checked against the core's `n_input`.
    // This is the length check that `predict_into` and `decode_into` rely on the caller having
    // made. For example, with n_input 6 a 5-byte array raises "Syndrome length 5 != n_input 6".
    const Bytes s = borrow_bytes(obj, -1, false, "syndrome");
    require_contiguous(s, "Invalid syndrome: {}");
    const std::size_t n = self.core().n_input();
    if (s.size != n) throw ValueError(fmt::format("Syndrome length {} != n_input {}", s.size, n));
    return s;
}

}  // namespace

// Binds the class in this order: a constructor, two read-only sizes, `train`, `predict` and
// `decode`. All of them run on the calling thread.
void register_neural_predecoder(nb::module_& m) {
    using T = PyNeuralPredecoder;
    auto cls = bind_class<T>(
        m, "NeuralPredecoder", "NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)",
        "A fully connected network with two leaky-ReLU hidden layers and sigmoid outputs that maps a\n"
        "syndrome of n_input bytes to n_output flip probabilities, trained in place by per-sample\n"
        "gradient descent. Weights and arithmetic are single precision; the initial weights depend\n"
        "only on the four sizes. A hidden width of None is (n_input + n_output) // 2.");
    cls.def(
        "__init__",
        [](T* self, nb::handle n_input, nb::handle n_output, nb::handle n_hidden1, nb::handle n_hidden2) {
            // All four arguments are converted before the network exists, so a bad argument raises
            // before any weight is drawn. A hidden width of None becomes an empty optional, which
            // the core replaces by half the sum of the input and output sizes.
            const std::size_t ni = to_size(n_input, "n_input");
            const std::size_t no = to_size(n_output, "n_output");
            const std::optional<std::size_t> h1 = to_optional_size(n_hidden1, "n_hidden1");
            const std::optional<std::size_t> h2 = to_optional_size(n_hidden2, "n_hidden2");
            // The network is built, with its size check and weight draw, before the holder is
            // placed in `self`. A ValueError or MemoryError from the size check therefore leaves
            // nothing constructed.
            new (self) T(std::make_unique<NeuralPredecoder>(ni, no, h1, h2));
        },
        "n_input"_a, "n_output"_a, "n_hidden1"_a.none(), "n_hidden2"_a.none(),
        nb::sig("def __init__(self, n_input: int, n_output: int, n_hidden1: int | None, n_hidden2: int | None) -> None"),
        "Draws the initial weights; biases start at zero.");
    cls.def_prop_ro("n_input", [](const T& s) { return s.core().n_input(); }, "Syndrome length.");
    cls.def_prop_ro("n_output", [](const T& s) { return s.core().n_output(); }, "Number of outputs.");

    cls.def(
        "train",
        [](T& self, nb::handle syndromes_obj, nb::handle corrections_obj, nb::handle n_epochs, nb::handle lr) {
            // Every argument is converted and checked before the borrow is taken, so a conversion
            // error never holds the network.
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const Bytes cor = borrow_bytes(corrections_obj, -1, false, "corrections");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            const double learning_rate = to_real(lr, "learning_rate");
            require_contiguous(syn, "Invalid syndromes: {}");
            require_contiguous(cor, "Invalid corrections: {}");
            // The exclusive borrow lasts for the whole training call. Predictions take shared
            // borrows, so no prediction can read weights in the middle of a gradient step.
            BorrowState::Exclusive borrow(self.borrow);
            // Sizes that do not fit make the core return without training. A NaN learning rate
            // raises ValueError before any weight changes.
            self.core().train(syn.span(), cor.span(), epochs, learning_rate);
        },
        "syndromes"_a, "corrections"_a, "n_epochs"_a, "learning_rate"_a,
        nb::sig("def train(self, syndromes: " VELNOR_U8_ARRAY ", corrections: " VELNOR_U8_ARRAY
                ", n_epochs: int, learning_rate: float) -> None"),
        "Per-sample gradient descent on binary cross-entropy, samples in array order, for n_epochs\n"
        "passes. syndromes (any shape, C order) holds consecutive syndromes of n_input bytes and\n"
        "corrections consecutive targets of n_output bytes (extra trailing bytes are ignored).\n"
        "learning_rate is clamped to [1e-8, 1] (NaN is refused). When the sizes do not fit (no whole\n"
        "positive number of syndromes, too few targets, a zero size or zero epochs) nothing is\n"
        "trained.");
    cls.def(
        "predict",
        [](T& self, nb::handle syndrome_obj) {
            // The length is checked before the borrow, so a bad syndrome never touches the borrow
            // state.
            const Bytes syndrome = borrow_syndrome(self, syndrome_obj);
            BorrowState::Shared borrow(self.borrow);
            const auto& d = self.core();
            double* out = nullptr;
            // Allocates a zeroed float64 array of n_output and points `out` at its storage.
            // `predict_into` then widens each single-precision probability into it.
            nb::object result = new_zeroed_1d_f64(d.n_output(), out);
            // The span has exactly n_output doubles, one for each sigmoid output of the core.
            d.predict_into(syndrome.span(), {out, d.n_output()});
            return result;
        },
        "syndrome"_a, nb::sig("def predict(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_F64_ARRAY),
        "The n_output flip probabilities (float64) of one syndrome: a uint8 array of any shape\n"
        "holding n_input bytes.");
    cls.def(
        "decode",
        [](T& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_syndrome(self, syndrome_obj);
            BorrowState::Shared borrow(self.borrow);
            const auto& d = self.core();
            uint8_t* out = nullptr;
            // A zeroed uint8 array of n_output. `decode_into` writes 1 where the probability is at
            // least 0.5, so 0.5 itself decodes to 1.
            nb::object result = new_zeroed_1d(d.n_output(), out);
            d.decode_into(syndrome.span(), {out, d.n_output()});
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "The n_output bytes of one syndrome: 1 where the probability is at least 0.5, else 0.");
}

}  // namespace velnor::py
