// Python classes BatchDecoder and CPUBatchDecoder: Union-Find batch strategies over one
// graph built with the Reject policy. Every strategy gives byte-identical corrections.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/batch.hpp"
#include "core/cpu_batch.hpp"
#include "core/decoder.hpp"
#include "core/fast_uf.hpp"
#include "host/decoder_binding.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Number of scratches that batch_decode_pooled rotates over; batch_decode_simd passes 1 instead.
constexpr std::size_t kScratchPoolSize = 64;

// Two separate types with the same contents, so that nanobind can register each as its own Python
// class.
struct PyBatchDecoder : Holder<UnionFindEngine> {
    using Holder::Holder;
};
struct PyCPUBatchDecoder : Holder<UnionFindEngine> {
    using Holder::Holder;
};

const DecodeMessages kBatchTexts{"Invalid syndrome: {}", "Syndrome length {} != n_checks {}", "Invalid syndromes: {}"};

// Arguments are converted in parameter order, so a bad check_to_qubits is reported before a bad
// n_qubits or edge_weights; both builds use the Reject policy.
std::unique_ptr<UnionFindEngine> build_reject_engine(nb::handle checks, nb::handle n_qubits_obj, nb::handle edge_weights) {
    Checks c = to_index_lists(checks, "check_to_qubits");
    const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
    // None selects the unweighted graph; any other value must convert to a list of doubles.
    if (edge_weights.is_none())
        return std::make_unique<UnionFindEngine>(CheckGraph::build(c, n_qubits, HyperedgePolicy::Reject));
    std::vector<double> w = to_doubles(edge_weights, "edge_weights");
    return std::make_unique<UnionFindEngine>(CheckGraph::build_weighted(c, n_qubits, HyperedgePolicy::Reject, w));
}

// Binds what both classes share, the constructor and the size properties, and returns the class so
// each caller adds its own methods.
template <class T>
nb::class_<T> bind_common(nb::module_& m, const char* name, const char* sig, const char* docstr) {
    auto cls = bind_class<T>(m, name, sig, docstr);
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            // The engine is fully built before the placement new, so a ValueError from conversion
            // or graph building leaves self unconstructed.
            new (self) T(build_reject_engine(checks, n_qubits, edge_weights));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "edge_weights: " VELNOR_FLOATS " | None = None) -> None"),
        "Builds the check graph (qubits in more than two checks are refused).");
    def_sizes(cls, "Number of data qubits.", "Number of checks.");
    return cls;
}

}  // namespace

void register_batch_decoders(nb::module_& m) {
    auto bd = bind_common<PyBatchDecoder>(
        m, "BatchDecoder", "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Union-Find batch decoder: batches of 32 shots or more run on the shared worker pool,\n"
        "smaller ones on the calling thread.");
    // One wrapper serves both parallel_batch_decode and its alias batch_decode, so the two methods
    // cannot diverge.
    auto engine = [](const UnionFindEngine& d, const uint8_t* s, uint8_t* o, std::size_t b) {
        batch_engine_decode(d, s, o, b);
    };
    def_batch(bd, "parallel_batch_decode", kBatchTexts, Report::No,
              "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.", engine);
    def_batch(bd, "batch_decode", kBatchTexts, Report::No, "alias for parallel_batch_decode", engine);
    bd.def(
        "parallel_batch_decode_into",
        [](PyBatchDecoder& self, nb::handle syndromes_obj, nb::handle corrections_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 2, false, "syndromes");
            const Bytes corrections = borrow_bytes(corrections_obj, 2, true, "corrections");
            // Input and output must not share memory, because corrections are written while
            // syndrome rows are still being read.
            require_disjoint(syndromes, corrections, "corrections");
            const UnionFindEngine& d = self.core();
            // Shapes are checked before contiguity, so a wrong shape is reported first; with
            // n_checks 6, a (10, 5) array gives "Expected syndromes shape (batch, 6), got ...".
            if (syndromes.shape[1] != d.n_checks())
                throw ValueError(
                    fmt::format("Expected syndromes shape (batch, {}), got {}", d.n_checks(), shape_string(syndromes)));
            const std::size_t batch = syndromes.shape[0];
            // corrections is written in place, so it must already have exactly batch rows of
            // n_qubits bytes.
            if (corrections.shape[0] != batch || corrections.shape[1] != d.n_qubits())
                throw ValueError(fmt::format("Expected corrections shape ({}, {}), got {}", batch, d.n_qubits(),
                                             shape_string(corrections)));
            require_contiguous(syndromes, "Invalid syndromes: {}");
            if (!corrections.contiguous)
                throw ValueError(
                    fmt::format("Invalid corrections array (must be C-contiguous): {}", kNotContiguous));
            // The shared borrow is taken only after every argument check has passed, and it lasts
            // for the whole decode.
            BorrowState::Shared borrow(self.borrow);
            batch_engine_decode(d, syndromes.data, corrections.data, batch);
        },
        "syndromes"_a, "corrections"_a,
        nb::sig("def parallel_batch_decode_into(self, syndromes: " VELNOR_U8_ARRAY ", corrections: " VELNOR_U8_ARRAY
                ") -> None"),
        "Decodes into corrections, a writable C-contiguous (batch, n_qubits) uint8 array that is\n"
        "completely overwritten.");

    auto cb = bind_common<PyCPUBatchDecoder>(
        m, "CPUBatchDecoder", "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Union-Find decoder with one single-shot method and three batch strategies (parallel,\n"
        "and two sequential loops over a rotating pool of scratches).");
    def_decode(cb, kBatchTexts, Report::No, "Decodes one syndrome with the calling thread's scratch.");
    // Unlike parallel_batch_decode, this method takes its minimum task size from fast_min_task
    // over the graph rather than from the fixed threshold and task size of batch.hpp.
    def_batch_rows(cb, "batch_decode_par", kBatchTexts, Report::No, "Parallel batch decode on the shared worker pool.",
                   [](const UnionFindEngine& d) { return fast_min_task(d.graph()); });
    def_batch(cb, "batch_decode_pooled", kBatchTexts, Report::No,
              "Sequential batch decode on the calling thread over a pool of up to 64 scratches.",
              [](const UnionFindEngine& d, const uint8_t* s, uint8_t* o, std::size_t b) {
                  // A sequential loop on the calling thread that reuses up to kScratchPoolSize
                  // scratches.
                  pooled_batch_decode(d.graph(), s, o, b, kScratchPoolSize);
              });
    // The rotation over scratches is not observable; one scratch serves the whole loop.
    def_batch(cb, "batch_decode_simd", kBatchTexts, Report::No, "Sequential batch decode on the calling thread.",
              [](const UnionFindEngine& d, const uint8_t* s, uint8_t* o, std::size_t b) {
                  // The same call as batch_decode_pooled with a pool size of 1, so both methods
                  // return the same corrections.
                  pooled_batch_decode(d.graph(), s, o, b, 1);
              });
}

}  // namespace velnor::py
