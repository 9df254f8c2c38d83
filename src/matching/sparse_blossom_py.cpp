// Python class SparseBlossomDecoder. Decodes and the radix search take shared borrows; the
// two methods that rewrite costs (decode_with_weights, set_weight_scale) take exclusive ones,
// so costs cannot change under a batch running with the interpreter lock released.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "host/py_support.hpp"
#include "matching/sparse_blossom.hpp"
#include "measure/metrics.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

struct PySparseBlossomDecoder {
    SparseBlossomDecoder core;
    BorrowState borrow;
    PySparseBlossomDecoder(const Checks& checks, std::optional<std::size_t> n_qubits,
                           std::optional<std::span<const double>> weights)
        : core(checks, n_qubits, weights) {}
};

const char* py_type_name(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

/// A real number (int or float, not bool, str or complex) as a double; TypeError naming the
/// argument otherwise.
double to_real(nb::handle obj, const char* arg_name, const std::string& where = {}) {
    PyObject* o = obj.ptr();
    if (!PyBool_Check(o) && !is_text(o) && !PyComplex_Check(o) && PyNumber_Check(o)) {
        const double v = PyFloat_AsDouble(o);
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    throw nb::type_error(fmt::format("{}: expected a number{}, got {}", arg_name, where, py_type_name(obj)).c_str());
}

std::vector<std::pair<std::size_t, double>> to_qubit_weights(nb::handle obj) {
    static constexpr const char* kName = "weights";
    nb::object seq = as_sequence(obj, kName, "a sequence of (qubit, weight) pairs");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<std::pair<std::size_t, double>> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item(items[i]);
        nb::object pair;
        if (!is_text(item.ptr()) && PySequence_Check(item.ptr())) {
            pair = nb::steal(PySequence_Fast(item.ptr(), ""));
            if (!pair.is_valid()) PyErr_Clear();
        }
        if (!pair.is_valid() || PySequence_Fast_GET_SIZE(pair.ptr()) != 2)
            throw nb::type_error(fmt::format("{}: expected a (qubit, weight) pair at [{}], got {}", kName, i,
                                             py_type_name(item)).c_str());
        PyObject** two = PySequence_Fast_ITEMS(pair.ptr());
        const std::size_t q = to_size(two[0], kName);
        const double w = to_real(two[1], kName, fmt::format(" as the weight at [{}]", i));
        out.emplace_back(q, w);
    }
    return out;
}

std::vector<uint32_t> to_indices(nb::handle obj, const char* arg_name) {
    nb::object seq = as_sequence(obj, arg_name, "a sequence of check indices");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    std::vector<uint32_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = to_u32(items[i], arg_name);
    return out;
}

void check_syndrome(const SparseBlossomDecoder& d, const Bytes& syndrome) {
    require_contiguous(syndrome, "Invalid syndrome: {}");
    if (syndrome.size != d.n_checks())
        throw ValueError(fmt::format("Syndrome length mismatch: {} != {}", syndrome.size, d.n_checks()));
}

}  // namespace

void register_sparse_blossom(nb::module_& m) {
    using T = PySparseBlossomDecoder;
    auto cls = bind_class<T>(
        m, "SparseBlossomDecoder",
        "SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Matching decoder on small integer edge costs: every pair of defects is joined by its\n"
        "integer shortest path, the candidate pairs (and the boundary) are matched exactly, and\n"
        "the paths of matched pairs are flipped. Syndromes it does not settle faithfully are\n"
        "decoded by an embedded BlossomDecoder built from the same code.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures. n_qubits defaults\n"
        "to the largest listed index + 1. A positive finite edge_weights[q] makes qubit q cost\n"
        "that weight (truncated) at the default scale; other qubits cost 1.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            std::optional<std::span<const double>> ws;
            if (w) ws = std::span<const double>(*w);
            new (self) T(c, n, ws);
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits, n_qubits=None, edge_weights=None)"),
        "Builds the integer-cost adjacency and the embedded BlossomDecoder.");

    cls.def(
        "decode",
        [](T& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            const SparseBlossomDecoder& d = self.core;
            check_syndrome(d, syndrome);
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            metrics::Stopwatch sw;
            d.decode_to(syndrome.span(), {out, d.n_qubits()});
            metrics::record_decode(1, sw.elapsed_us());
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome)"),
        "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");

    cls.def(
        "decode_with_weights",
        [](T& self, nb::handle syndrome_obj, nb::handle weights_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            const auto weights = to_qubit_weights(weights_obj);
            SparseBlossomDecoder& d = self.core;
            check_syndrome(d, syndrome);
            BorrowState::Exclusive borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            metrics::Stopwatch sw;
            d.decode_with_weights(syndrome.span(), weights, {out, d.n_qubits()});
            metrics::record_decode(1, sw.elapsed_us());
            return result;
        },
        "syndrome"_a, "weights"_a, nb::sig("def decode_with_weights(self, syndrome, weights)"),
        "Decodes with per-qubit weights given as (qubit, weight) pairs: each weight w becomes the\n"
        "cost scale / w (0 gives the largest cost, a negative weight the base cost 1). Afterwards\n"
        "every qubit is back at the base cost, construction-time weights included. Fails while a\n"
        "batch of this instance is running on another thread.");

    cls.def(
        "set_weight_scale",
        [](T& self, nb::handle scale_obj) {
            const double scale = to_real(scale_obj, "scale");
            BorrowState::Exclusive borrow(self.borrow);
            self.core.set_weight_scale(scale);
        },
        "scale"_a, nb::sig("def set_weight_scale(self, scale)"),
        "Sets the fixed-point scale (default 1000.0) that turns weights into costs. Values that\n"
        "are not positive and finite are ignored.");

    cls.def(
        "k_nearest_via_radix",
        [](T& self, nb::handle defects_obj, nb::handle k_obj) {
            const std::vector<uint32_t> defects = to_indices(defects_obj, "defects");
            const std::size_t k = to_size(k_obj, "k");
            BorrowState::Shared borrow(self.borrow);
            const auto found = self.core.k_nearest_via_radix(defects, k);
            nb::list out;
            for (const RadixNeighbour& r : found)
                out.append(nb::make_tuple(r.source, r.target, r.distance, r.observables));
            return out;
        },
        "defects"_a, "k"_a, nb::sig("def k_nearest_via_radix(self, defects, k)"),
        "For each listed check (in order), its k nearest other listed checks by integer path\n"
        "cost, as (source, target, distance, observables) tuples sorted by distance (ties keep\n"
        "discovery order). observables ORs 1 << (q % 64) over the qubits q of the path.");

    cls.def(
        "batch_decode",
        [](T& self, nb::handle syndromes_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 2, false, "syndromes");
            const SparseBlossomDecoder& d = self.core;
            const std::size_t nc = d.n_checks(), nq = d.n_qubits();
            BorrowState::Shared borrow(self.borrow);
            return decode_batch_unlocked(syndromes, nc, nq, "Invalid syndromes: {}",
                                         [&](const uint8_t* in, uint8_t* out, std::size_t batch) {
                                             metrics::Stopwatch sw;
                                             parallel::parallel_ranges(batch, 1, [&](std::size_t begin, std::size_t end) {
                                                 for (std::size_t r = begin; r < end; ++r)
                                                     d.decode_to({in + r * nc, nc}, {out + r * nq, nq});
                                             });
                                             metrics::record_decode(batch, sw.elapsed_us());
                                         });
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes)"),
        "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array,\n"
        "one row per task on the shared worker pool, with the interpreter lock released.");
}

}  // namespace velnor::py
