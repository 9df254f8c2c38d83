// Python class BlossomDecoder. Its messages are French.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "matching/blossom.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Inherits Holder's constructors, so __init__ can placement-construct it from the result of
// BlossomDecoder::build.
struct PyBlossomDecoder : Holder<BlossomDecoder> {
    using Holder::Holder;
};

// These French templates are passed to both shared decode helpers below, which fill the
// placeholders with the rejected input or shape and with n_checks.
const DecodeMessages kTexts{"Tableau syndrome invalide: {}",
                            "Longueur du syndrome ({}) ne correspond pas \u00e0 n_checks ({})",
                            "Tableau syndromes invalide: {}", "Forme attendue (batch, {}), obtenue {}", -1};

}  // namespace

void register_blossom(nb::module_& m) {
    using T = PyBlossomDecoder;
    auto cls = bind_class<T>(
        m, "BlossomDecoder",
        "BlossomDecoder(check_to_qubits, n_qubits, edge_weights)",
        "Minimum-weight perfect matching decoder over k-nearest candidate pairs of defects.\n\n"
        "n_qubits and edge_weights may be None (weights then default to 1.0). Corrections that\n"
        "do not reproduce the syndrome are repaired by Union-Find or by a GF(2) solve.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            // Each argument is converted before build is called, so a conversion error raises
            // before any graph is built.
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            std::optional<std::span<const double>> ws;
            // ws only views w, which stays alive until build returns.
            if (w) ws = std::span<const double>(*w);
            // The storage nanobind passes to __init__ holds no object yet, so the holder is
            // constructed in place.
            new (self) T(BlossomDecoder::build(c, n, ws));
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), "edge_weights"_a.none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None, "
                "edge_weights: " VELNOR_FLOATS " | None) -> None"),
        "Builds the weighted check graph; never fails on content.");

    def_decode(cls, kTexts, Report::Yes,
               "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");
    def_batch_rows(cls, "batch_decode", kTexts, Report::Yes,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array on\n"
                   "the shared worker pool, with the interpreter lock released.",
                   [](const BlossomDecoder&) { return std::size_t{0}; });

    cls.def(
        "set_edge_weights",
        [](T& self, nb::handle weights) {
            std::vector<double> w = to_doubles(weights, "weights");
            // The weights are validated before the exclusive borrow is taken, so bad weights raise
            // without waiting on running batches or touching the graph.
            self.core().check_weights(w);
            // Reweighting mutates the graph in place, so it must not overlap a batch that reads it
            // without the interpreter lock.
            BorrowState::Exclusive borrow(self.borrow);
            self.core().set_weights(w);
        },
        "weights"_a, nb::sig("def set_edge_weights(self, weights: " VELNOR_FLOATS ") -> None"),
        "Replaces the per-qubit weights (finite, >= 0, one per qubit) and reweights the graph in place.");

    cls.def(
        "batch_decode_weighted",
        [](T& self, nb::handle syndromes_obj, nb::handle weights_obj) {
            // The rank is not fixed here (-1) and is checked below with a message that names the
            // argument.
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const Doubles w = borrow_doubles(weights_obj, -1, "weights");
            const BlossomDecoder& d = self.core();
            const std::size_t nq = d.n_qubits(), nc = d.n_checks();
            // Both arrays are read as flat row-major buffers, so non-contiguous input is rejected.
            require_contiguous(syn, "Tableau syndromes invalide: {}");
            require_contiguous(w, "Tableau weights invalide: {}");
            // Example: with 4 checks, a (10, 4) array passes and a (10, 5) or 1-D array raises.
            if (syn.ndim != 2 || syn.shape[1] != nc)
                throw ValueError(fmt::format("syndromes: forme attendue (batch, {}), obtenue {}", nc, shape_string(syn)));
            const std::size_t batch = syn.shape[0];
            if (w.ndim != 2 || w.shape[0] != batch || w.shape[1] != nq)
                throw ValueError(fmt::format("weights: forme attendue ({}, {}), obtenue {}", batch, nq, shape_string(w)));
            // Comparing the flat length with the shape product keeps the row offsets computed from
            // batch within the buffer.
            if (syn.size != batch * nc)
                throw ValueError(fmt::format("syndromes flat length {} != batch_size * n_checks = {}", syn.size, batch * nc));
            if (w.size != batch * nq)
                throw ValueError(fmt::format("weights flat length {} != batch_size * n_qubits = {}", w.size, batch * nq));
            // Every weight in the batch is checked before the output is allocated or any row is
            // decoded.
            BlossomDecoder::check_flat_weights(w.data, w.size);
            // Shared, so several batches may decode at once, but none overlaps set_edge_weights.
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            // The output is allocated zeroed while the interpreter lock is still held.
            nb::object result = new_zeroed_2d(batch, nq, out);
            ReleasedArrays held;
            held.read(syn);
            held.read(w);
            {
                // No Python object is touched inside this scope; the lock is reacquired when it
                // closes, before the result is returned.
                nb::gil_scoped_release nogil;
                timed(Report::Yes, batch, [&] { d.decode_rows_weighted(syn.data, w.data, batch, out); });
            }
            return result;
        },
        "syndromes"_a, "weights"_a,
        nb::sig("def batch_decode_weighted(self, syndromes: " VELNOR_U8_ARRAY ", weights: " VELNOR_F64_ARRAY
                ") -> " VELNOR_U8_ARRAY),
        "Decodes row i of syndromes (batch, n_checks) with the graph reweighted by row i of weights\n"
        "(batch, n_qubits, float64, finite and >= 0).");
}

}  // namespace velnor::py
