// Python class BlossomDecoder.
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "host/py_support.hpp"
#include "matching/blossom.hpp"
#include "measure/metrics.hpp"

#include <nanobind/stl/optional.h>

namespace velnor::py {

using namespace nb::literals;

namespace {

struct PyBlossomDecoder {
    std::unique_ptr<BlossomDecoder> dec;
    BorrowState borrow;
};

/// Rows per task of the weighted batch: each task copies the graph once for all its rows.
constexpr std::size_t kWeightedMinTask = 8;
/// Rows per task of the plain batch: a sparse row decodes in a fraction of a microsecond,
/// less than scheduling a task for it would cost.
constexpr std::size_t kBatchMinTask = 8;

/// Floats as the messages print them (NaN spelled "NaN").
std::string show(double x) {
    if (std::isnan(x)) return "NaN";
    return fmt::format("{}", x);
}

}  // namespace

void register_blossom(nb::module_& m) {
    auto cls = bind_class<PyBlossomDecoder>(
        m, "BlossomDecoder",
        "BlossomDecoder(check_to_qubits, n_qubits, edge_weights)",
        "Minimum-weight perfect matching decoder over k-nearest candidate pairs of defects.\n\n"
        "n_qubits and edge_weights may be None (weights then default to 1.0). Corrections that\n"
        "do not reproduce the syndrome are repaired by Union-Find or by a GF(2) solve.");
    cls.def(
        "__init__",
        [](PyBlossomDecoder* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            std::optional<std::span<const double>> ws;
            if (w) ws = std::span<const double>(*w);
            new (self) PyBlossomDecoder{BlossomDecoder::build(c, n, ws), {}};
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), "edge_weights"_a.none(),
        nb::sig("def __init__(self, check_to_qubits, n_qubits, edge_weights)"),
        "Builds the weighted check graph; never fails on content.");

    cls.def(
        "decode",
        [](PyBlossomDecoder& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            require_contiguous(syndrome, "Tableau syndrome invalide: {}");
            const BlossomDecoder& d = *self.dec;
            if (syndrome.size != d.n_checks())
                throw ValueError(fmt::format("Longueur du syndrome ({}) ne correspond pas \u00e0 n_checks ({})",
                                             syndrome.size, d.n_checks()));
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            metrics::Stopwatch sw;
            d.decode_with_graph(d.graph(), syndrome.span(), {out, d.n_qubits()});
            metrics::record_decode(1, sw.elapsed_us());
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome)"),
        "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");

    cls.def(
        "batch_decode",
        [](PyBlossomDecoder& self, nb::handle syndromes_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            require_contiguous(syn, "Tableau syndromes invalide: {}");
            const BlossomDecoder& d = *self.dec;
            if (syn.ndim != 2 || syn.shape[1] != d.n_checks())
                throw ValueError(fmt::format("Forme attendue (batch, {}), obtenue {}", d.n_checks(), shape_string(syn)));
            BorrowState::Shared borrow(self.borrow);
            const std::size_t batch = syn.shape[0], nq = d.n_qubits(), nc = d.n_checks();
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_2d(batch, nq, out);
            ReleasedArrays held;
            held.read(syn);
            {
                nb::gil_scoped_release nogil;
                metrics::Stopwatch sw;
                parallel::parallel_ranges(batch, kBatchMinTask, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t i = begin; i < end; ++i)
                        d.decode_with_graph(d.graph(), {syn.data + i * nc, nc}, {out + i * nq, nq}, false);
                });
                metrics::record_decode(batch, sw.elapsed_us());
            }
            return result;
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes)"),
        "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array on\n"
        "the shared worker pool, with the interpreter lock released.");

    cls.def(
        "set_edge_weights",
        [](PyBlossomDecoder& self, nb::handle weights) {
            std::vector<double> w = to_doubles(weights, "weights");
            const std::size_t nq = self.dec->n_qubits();
            if (w.size() != nq)
                throw ValueError(
                    fmt::format("set_edge_weights expects exactly {} weights (one per qubit), got {}", nq, w.size()));
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (!std::isfinite(w[i]) || w[i] < 0.0)
                    throw ValueError(fmt::format("edge weight for qubit {} must be finite and >= 0, got {}", i, show(w[i])));
            }
            BorrowState::Exclusive borrow(self.borrow);
            self.dec->set_weights(w);
        },
        "weights"_a, nb::sig("def set_edge_weights(self, weights)"),
        "Replaces the per-qubit weights (finite, >= 0, one per qubit) and reweights the graph in place.");

    cls.def(
        "batch_decode_weighted",
        [](PyBlossomDecoder& self, nb::handle syndromes_obj, nb::handle weights_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const Doubles w = borrow_doubles(weights_obj, -1, "weights");
            const BlossomDecoder& d = *self.dec;
            const std::size_t nq = d.n_qubits(), nc = d.n_checks();
            require_contiguous(syn, "Tableau syndromes invalide: {}");
            require_contiguous(w, "Tableau weights invalide: {}");
            if (syn.ndim != 2 || syn.shape[1] != nc)
                throw ValueError(fmt::format("syndromes: forme attendue (batch, {}), obtenue {}", nc, shape_string(syn)));
            const std::size_t batch = syn.shape[0];
            if (w.ndim != 2 || w.shape[0] != batch || w.shape[1] != nq)
                throw ValueError(fmt::format("weights: forme attendue ({}, {}), obtenue {}", batch, nq, shape_string(w)));
            if (syn.size != batch * nc)
                throw ValueError(fmt::format("syndromes flat length {} != batch_size * n_checks = {}", syn.size, batch * nc));
            if (w.size != batch * nq)
                throw ValueError(fmt::format("weights flat length {} != batch_size * n_qubits = {}", w.size, batch * nq));
            for (std::size_t i = 0; i < w.size; ++i) {
                if (!std::isfinite(w.data[i]) || w.data[i] < 0.0)
                    throw ValueError(
                        fmt::format("edge weight at flat index {} must be finite and >= 0, got {}", i, show(w.data[i])));
            }
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_2d(batch, nq, out);
            ReleasedArrays held;
            held.read(syn);
            held.read(w);
            {
                nb::gil_scoped_release nogil;
                metrics::Stopwatch sw;
                parallel::parallel_ranges(batch, kWeightedMinTask, [&](std::size_t begin, std::size_t end) {
                    // One private copy of the graph per task, reweighted for each of its rows.
                    BlossomGraph copy = d.graph();
                    for (std::size_t i = begin; i < end; ++i) {
                        d.reweight_copy(copy, {w.data + i * nq, nq});
                        d.decode_with_graph(copy, {syn.data + i * nc, nc}, {out + i * nq, nq}, false);
                    }
                });
                metrics::record_decode(batch, sw.elapsed_us());
            }
            return result;
        },
        "syndromes"_a, "weights"_a, nb::sig("def batch_decode_weighted(self, syndromes, weights)"),
        "Decodes row i of syndromes (batch, n_checks) with the graph reweighted by row i of weights\n"
        "(batch, n_qubits, float64, finite and >= 0).");
}

}  // namespace velnor::py
