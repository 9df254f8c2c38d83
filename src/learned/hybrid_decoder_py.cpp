// Python class HybridDecoder. Every decode rewrites the template graph and the matcher's
// overrides, so every decode, batch and training call borrows the instance exclusively; the
// batches keep that borrow while they run without the interpreter lock.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "learned/gnn_predecoder_py.hpp"
#include "learned/hybrid_decoder.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Owns the HybridDecoder that the bindings reach through core(); its borrow state guards every
// call below.
struct PyHybridDecoder : Holder<HybridDecoder> {
    using Holder::Holder;
};

using T = PyHybridDecoder;

// These are the message templates that the shared single and batch helpers format for a bad
// syndrome, a wrong length, bad syndromes and a wrong batch shape.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Syndrome length {} != n_checks {}", "Invalid syndromes: {}",
                            "Expected shape (batch, {}), got {}", -1, -1};

/// One syndrome (any shape holding n_checks bytes), decoded by `run(core, syndrome, out)`.
template <class Run>
nb::object decode_single(T& self, nb::handle syndrome_obj, Run&& run) {
    // The syndrome is checked against kTexts and run under an exclusive borrow of the instance, as
    // the helper's name says.
    return decode_single_exclusive(self, syndrome_obj, kTexts, std::forward<Run>(run));
}

/// A (batch, n_checks) array decoded row after row by `run(core, in, out, rows)` without the
/// interpreter lock.
template <class Run>
nb::object decode_batch(T& self, nb::handle syndromes_obj, Run&& run) {
    // The input is borrowed as a byte view with the batch dimension taken from kTexts; its row
    // count is checked against n_checks next.
    const Bytes syn = borrow_bytes(syndromes_obj, kTexts.batch_ndim, false, "syndromes");
    HybridDecoder& d = self.core();
    const std::size_t batch = check_batch(syn, d.n_checks(), kTexts);
    // The borrow is taken before the output is allocated and is held until return, so it spans the
    // unlocked run.
    BorrowState::Exclusive borrow(self.borrow);
    uint8_t* out = nullptr;
    nb::object result;
    try {
        // An allocation or shape failure comes back as ValueError, prefixed with "Array reshape
        // error: ".
        result = new_zeroed_2d(batch, d.n_qubits(), out);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("Array reshape error: {}", e.what()));
    }
    // held lives until return, so the input it records stays covered while the lock is released.
    ReleasedArrays held;
    held.read(syn);
    {
        // Only plain C++ runs without the lock: run reads syn.data and writes the zeroed output
        // rows.
        nb::gil_scoped_release nogil;
        run(d, static_cast<const uint8_t*>(syn.data), out, batch);
    }
    // The result is returned after the lock is reacquired.
    return result;
}

}  // namespace

void register_hybrid_decoder(nb::module_& m) {
    // The docstring states the network sizes, the scale / w cost rule and that a qubit's last edge
    // weight wins.
    auto cls = bind_class<T>(
        m, "HybridDecoder",
        "HybridDecoder(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, base_weights=None, "
        "gnn_hidden_size=None, gnn_n_layers=None)",
        "Sparse blossom matching with edge weights predicted per syndrome by a GNNPredecoder (10\n"
        "node and 8 edge features, gnn_hidden_size units (default 64), gnn_n_layers layers\n"
        "(default 3)) over the code's DetectorGraph. A predicted weight w becomes the qubit's\n"
        "matching cost scale / w, so a larger weight makes a qubit cheaper to flip; when a qubit\n"
        "creates several graph edges, the last edge's weight wins. Also offers a syndrome-driven\n"
        "heuristic in place of the network, the matcher alone, batches, weights files and training\n"
        "on synthetic data for this code. Positions, types and base weights are as for\n"
        "DetectorGraph.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle positions, nb::handle types,
           nb::handle base_weights, nb::handle hidden, nb::handle layers) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            // None stays absent, so the constructor infers n_qubits or uses the default network
            // sizes.
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<std::array<double, 2>>> pos;
            // Each optional list is converted only when given, and each raises under its own name.
            if (!positions.is_none()) pos = to_real_pairs(positions, "check_positions");
            std::optional<std::vector<uint8_t>> typ;
            if (!types.is_none()) typ = to_u8_list(types, "check_types", "a sequence of byte values");
            std::optional<std::vector<double>> bw;
            if (!base_weights.is_none()) bw = to_doubles(base_weights, "base_weights");
            const std::optional<std::size_t> h = to_optional_size(hidden, "gnn_hidden_size");
            const std::optional<std::size_t> l = to_optional_size(layers, "gnn_n_layers");
            // pos, typ and bw live only until this lambda returns. The constructor gets pointers
            // to them, or null for an argument given as None.
            new (self) T(std::make_unique<HybridDecoder>(std::move(c), n, pos ? &*pos : nullptr,
                                                         typ ? &*typ : nullptr, bw ? &*bw : nullptr, h, l));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "check_positions"_a = nb::none(),
        "check_types"_a = nb::none(), "base_weights"_a = nb::none(), "gnn_hidden_size"_a = nb::none(),
        "gnn_n_layers"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS
                ", n_qubits: int | None = None, check_positions: collections.abc.Sequence[tuple[float, float]] | None "
                "= None, check_types: collections.abc.Sequence[int] | None = None, base_weights: " VELNOR_FLOATS
                " | None = None, gnn_hidden_size: int | None = None, gnn_n_layers: int | None = None) -> None"),
        "Builds the template graph (all-zero syndrome), the untrained network and the matcher.\n"
        "n_qubits defaults to the largest listed index + 1 (1 when no check lists one).");
    // Adds the n_qubits and n_checks properties with these docstrings.
    def_sizes(cls, "Number of data qubits (correction length).", "Number of checks (syndrome length).");

    cls.def(
        "decode_hybrid",
        [](T& self, nb::handle s) {
            // Each single decode goes through decode_single and so runs under an exclusive borrow,
            // because decode_hybrid rewrites the graph and the overrides.
            return decode_single(self, s, [](HybridDecoder& d, auto in, auto out) { d.decode_hybrid(in, out); });
        },
        "syndrome"_a, nb::sig("def decode_hybrid(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Matching with the network's weights for this syndrome. The syndrome is a uint8 array of any\n"
        "shape holding n_checks bytes; the correction has n_qubits bytes.");
    cls.def(
        "decode_heuristic",
        [](T& self, nb::handle s) {
            // The heuristic also rewrites the graph's syndrome features and pairs_, so it needs
            // the same exclusive borrow.
            return decode_single(self, s, [](HybridDecoder& d, auto in, auto out) { d.decode_heuristic(in, out); });
        },
        "syndrome"_a, nb::sig("def decode_heuristic(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Matching with a weight per graph edge from the defects among its qubit's checks: 1.0 for\n"
        "none, 3.0 for one, 10.0 for two or more.");
    cls.def(
        "decode_standard",
        [](T& self, nb::handle s) {
            // decode_standard is const, but it is still routed through the exclusive single-decode
            // helper.
            return decode_single(self, s, [](HybridDecoder& d, auto in, auto out) { d.decode_standard(in, out); });
        },
        "syndrome"_a, nb::sig("def decode_standard(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "The matcher alone, without learned or heuristic weights.");
    cls.def(
        "batch_decode_hybrid",
        [](T& self, nb::handle s) {
            // The row loop runs without the interpreter lock, so the network forward pass for
            // every row holds the exclusive borrow.
            return decode_batch(self, s, [](HybridDecoder& d, const uint8_t* in, uint8_t* out, std::size_t rows) {
                d.decode_rows_hybrid(in, rows, out);
            });
        },
        "syndromes"_a, nb::sig("def batch_decode_hybrid(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "decode_hybrid of every row of a C-contiguous (batch, n_checks) uint8 array, in order,\n"
        "without the interpreter lock; returns (batch, n_qubits).");
    cls.def(
        "batch_decode_standard",
        [](T& self, nb::handle s) {
            return decode_batch(self, s, [](HybridDecoder& d, const uint8_t* in, uint8_t* out, std::size_t rows) {
                // The standard batch uses the same helper and so the same borrow, even though the
                // rows only call the matcher.
                d.decode_rows_standard(in, rows, out);
            });
        },
        "syndromes"_a, nb::sig("def batch_decode_standard(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "decode_standard of every row, as batch_decode_hybrid.");
    // The accessor returns the embedded network. Saving borrows the decoder shared and loading
    // borrows it exclusively, through def_weights_files.
    def_weights_files(
        cls, [](T& s) -> GNNPredecoder& { return s.core().network(); },
        "Writes the network's parameters as a safetensors file (F64 tensors). A failed save\n"
        "leaves any existing file untouched.",
        "Reads the network's parameters from a safetensors file written for the same network\n"
        "sizes; on any error (RuntimeError) the network is left as it was.");
    cls.def(
        "train",
        [](T& self, nb::handle n_samples, nb::handle n_epochs, nb::handle error_rate) {
            const std::size_t samples = to_size(n_samples, "n_samples");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            const double p = to_real(error_rate, "error_rate");
            // The arguments are converted before the borrow, so a bad one raises without taking
            // it. Training rewrites the network, so the borrow is exclusive.
            BorrowState::Exclusive borrow(self.borrow);
            return self.core().train(samples, epochs, p);
        },
        "n_samples"_a, "n_epochs"_a, "error_rate"_a,
        nb::sig("def train(self, n_samples: int, n_epochs: int, error_rate: float) -> float"),
        "Trains the network as GNNTrainer.train does for this code and error_rate; returns the\n"
        "kept network's mean squared error.");
    cls.def(
        "train_bp",
        [](T& self, nb::handle n_samples, nb::handle n_epochs, nb::handle error_rate, nb::handle max_bp_iter) {
            const std::size_t samples = to_size(n_samples, "n_samples");
            const std::size_t epochs = to_size(n_epochs, "n_epochs");
            const double p = to_real(error_rate, "error_rate");
            const std::size_t iterations = to_size(max_bp_iter, "max_bp_iter");
            // As in train, the conversions come first, and the exclusive borrow covers BP
            // labelling and the whole search.
            BorrowState::Exclusive borrow(self.borrow);
            return self.core().train_bp(samples, epochs, p, iterations);
        },
        "n_samples"_a, "n_epochs"_a, "error_rate"_a, "max_bp_iter"_a,
        nb::sig("def train_bp(self, n_samples: int, n_epochs: int, error_rate: float, max_bp_iter: int) -> float"),
        "As train, with belief-propagation marginal labels (GNNTrainer.train_bp).");
}

}  // namespace velnor::py
