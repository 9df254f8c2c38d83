// Python classes BatchDecoder and CPUBatchDecoder: Union-Find batch strategies over one
// graph built with the Reject policy. Every strategy gives byte-identical corrections.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "core/batch.hpp"
#include "core/cpu_batch.hpp"
#include "core/fast_uf.hpp"
#include "host/py_support.hpp"

#include <nanobind/stl/optional.h>

namespace velnor::py {

using namespace nb::literals;

namespace {

constexpr std::size_t kScratchPoolSize = 64;

struct GraphHolder {
    CheckGraph graph;
    explicit GraphHolder(CheckGraph g) : graph(std::move(g)) {}
};
struct PyBatchDecoder : GraphHolder {
    using GraphHolder::GraphHolder;
};
struct PyCPUBatchDecoder : GraphHolder {
    using GraphHolder::GraphHolder;
};

CheckGraph build_reject_graph(nb::handle checks, nb::handle n_qubits_obj, nb::handle edge_weights) {
    Checks c = to_index_lists(checks, "check_to_qubits");
    const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
    if (edge_weights.is_none()) return CheckGraph::build(c, n_qubits, HyperedgePolicy::Reject);
    std::vector<double> w = to_doubles(edge_weights, "edge_weights");
    return CheckGraph::build_weighted(c, n_qubits, HyperedgePolicy::Reject, w);
}

/// Validates, releases the interpreter lock and runs `work(syndromes, out, batch)`.
template <class Work>
nb::object run_batch(const CheckGraph& g, nb::handle syndromes_obj, Work&& work) {
    const Bytes syn = borrow_bytes(syndromes_obj, 2, false, "syndromes");
    return decode_batch_unlocked(syn, g.n_checks, g.n_qubits, "Invalid syndromes: {}", work);
}

template <class T>
nb::class_<T> bind_common(nb::module_& m, const char* name, const char* sig, const char* docstr) {
    auto cls = bind_class<T>(m, name, sig, docstr);
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            new (self) T(build_reject_graph(checks, n_qubits, edge_weights));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits, n_qubits=None, edge_weights=None)"),
        "Builds the check graph (qubits in more than two checks are refused).");
    cls.def_prop_ro("n_qubits", [](const T& s) { return s.graph.n_qubits; }, "Number of data qubits.");
    cls.def_prop_ro("n_checks", [](const T& s) { return s.graph.n_checks; }, "Number of checks.");
    return cls;
}

}  // namespace

void register_batch_decoders(nb::module_& m) {
    auto bd = bind_common<PyBatchDecoder>(
        m, "BatchDecoder", "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Union-Find batch decoder: batches of 32 shots or more run on the shared worker pool,\n"
        "smaller ones on the calling thread.");
    auto parallel_batch = [](PyBatchDecoder& self, nb::handle syndromes) {
        const CheckGraph& g = self.graph;
        return run_batch(g, syndromes, [&](const uint8_t* s, uint8_t* o, std::size_t b) {
            batch_engine_decode(g, s, o, b);
        });
    };
    bd.def("parallel_batch_decode", parallel_batch, "syndromes"_a,
           nb::sig("def parallel_batch_decode(self, syndromes)"),
           "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.");
    bd.def("batch_decode", parallel_batch, "syndromes"_a, nb::sig("def batch_decode(self, syndromes)"),
           "alias for parallel_batch_decode");
    bd.def(
        "parallel_batch_decode_into",
        [](PyBatchDecoder& self, nb::handle syndromes_obj, nb::handle corrections_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 2, false, "syndromes");
            const Bytes corrections = borrow_bytes(corrections_obj, 2, true, "corrections");
            require_disjoint(syndromes, corrections, "corrections");
            const CheckGraph& g = self.graph;
            if (syndromes.shape[1] != g.n_checks)
                throw ValueError(
                    fmt::format("Expected syndromes shape (batch, {}), got {}", g.n_checks, shape_string(syndromes)));
            const std::size_t batch = syndromes.shape[0];
            if (corrections.shape[0] != batch || corrections.shape[1] != g.n_qubits)
                throw ValueError(fmt::format("Expected corrections shape ({}, {}), got {}", batch, g.n_qubits,
                                             shape_string(corrections)));
            require_contiguous(syndromes, "Invalid syndromes: {}");
            if (!corrections.contiguous)
                throw ValueError(
                    fmt::format("Invalid corrections array (must be C-contiguous): {}", kNotContiguous));
            batch_engine_decode(g, syndromes.data, corrections.data, batch);
        },
        "syndromes"_a, "corrections"_a,
        nb::sig("def parallel_batch_decode_into(self, syndromes, corrections)"),
        "Decodes into corrections, a writable C-contiguous (batch, n_qubits) uint8 array that is\n"
        "completely overwritten.");

    auto cb = bind_common<PyCPUBatchDecoder>(
        m, "CPUBatchDecoder", "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Union-Find decoder with one single-shot method and three batch strategies (parallel,\n"
        "and two sequential loops over a rotating pool of scratches).");
    cb.def(
        "decode",
        [](PyCPUBatchDecoder& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            require_contiguous(syndrome, "Invalid syndrome: {}");
            const CheckGraph& g = self.graph;
            if (syndrome.size != g.n_checks)
                throw ValueError(fmt::format("Syndrome length {} != n_checks {}", syndrome.size, g.n_checks));
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(g.n_qubits, out);
            decode_auto(g, syndrome.span(), thread_scratch(), {out, g.n_qubits});
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome)"),
        "Decodes one syndrome with the calling thread's scratch.");
    cb.def(
        "batch_decode_par",
        [](PyCPUBatchDecoder& self, nb::handle syndromes) {
            const CheckGraph& g = self.graph;
            return run_batch(g, syndromes, [&](const uint8_t* s, uint8_t* o, std::size_t b) {
                decode_rows_parallel(g, s, g.n_checks, b, o, fast_min_task(g));
            });
        },
        "syndromes"_a, nb::sig("def batch_decode_par(self, syndromes)"),
        "Parallel batch decode on the shared worker pool.");
    cb.def(
        "batch_decode_pooled",
        [](PyCPUBatchDecoder& self, nb::handle syndromes) {
            const CheckGraph& g = self.graph;
            return run_batch(g, syndromes, [&](const uint8_t* s, uint8_t* o, std::size_t b) {
                pooled_batch_decode(g, s, o, b, kScratchPoolSize);
            });
        },
        "syndromes"_a, nb::sig("def batch_decode_pooled(self, syndromes)"),
        "Sequential batch decode on the calling thread over a pool of up to 64 scratches.");
    cb.def(
        "batch_decode_simd",
        [](PyCPUBatchDecoder& self, nb::handle syndromes) {
            const CheckGraph& g = self.graph;
            // The rotation over scratches is not observable; one scratch serves the whole loop.
            return run_batch(g, syndromes, [&](const uint8_t* s, uint8_t* o, std::size_t b) {
                pooled_batch_decode(g, s, o, b, 1);
            });
        },
        "syndromes"_a, nb::sig("def batch_decode_simd(self, syndromes)"),
        "Sequential batch decode on the calling thread.");
}

}  // namespace velnor::py
