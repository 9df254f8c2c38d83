// Python classes UnionFindDecoder and FastUnionFindDecoder. They share one implementation and
// differ in message texts, in the minimum task size of batch_decode, and in decode_into.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/parallel.hpp"
#include "core/fast_uf.hpp"
#include "host/py_support.hpp"
#include "measure/metrics.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

namespace velnor::py {

using namespace nb::literals;

namespace {

struct UfMessages {
    const char* class_name;
    const char* invalid_syndrome;
    const char* syndrome_length;
    const char* invalid_syndromes;
    const char* corrections_length;  // placeholders: expected, num_shots, n_qubits, actual (n_qubits optional)
    bool corrections_length_names_qubits;
    bool fast_batch;  // batch_decode uses the fast engine's minimum task size
};

constexpr UfMessages kUfMessages{"UnionFindDecoder",
                                 "Invalid syndrome array: {}",
                                 "Syndrome length ({}) does not match n_checks ({})",
                                 "Invalid syndromes array: {}",
                                 "Expected {} bytes for {} shots \u00d7 {} qubits, got {}",
                                 true,
                                 false};
constexpr UfMessages kFastMessages{"FastUnionFindDecoder",
                                   "Invalid syndrome: {}",
                                   "Syndrome length mismatch: {} != {}",
                                   "Invalid syndromes: {}",
                                   "Expected {} bytes for {} shots, got {}",
                                   false,
                                   true};

/// State behind both classes: the graph and its borrow tracking.
struct UfHolder {
    CheckGraph graph;
    BorrowState borrow;
    explicit UfHolder(CheckGraph g) : graph(std::move(g)) {}
};

struct PyUnionFindDecoder : UfHolder {
    using UfHolder::UfHolder;
};
struct PyFastUnionFindDecoder : UfHolder {
    using UfHolder::UfHolder;
};

CheckGraph build_graph(nb::handle checks, nb::handle n_qubits_obj, nb::handle policy_obj, nb::handle edge_weights) {
    Checks c = to_index_lists(checks, "check_to_qubits");
    const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
    const std::optional<std::string> policy = to_optional_string(policy_obj, "hyperedge_policy");
    std::optional<std::vector<double>> w;
    if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
    const HyperedgePolicy p = to_policy(policy);
    if (w) return CheckGraph::build_weighted(c, n_qubits, p, *w);
    return CheckGraph::build(c, n_qubits, p);
}

std::string u128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

/// Checks the flat strided syndrome buffer; returns num_shots·stride.
void check_flat_syndromes(const Bytes& syn, std::size_t num_shots, std::size_t stride, std::size_t n_checks) {
    require_contiguous(syn, "Invalid syndromes array: {}");
    const unsigned __int128 want = static_cast<unsigned __int128>(num_shots) * stride;
    if (want != syn.size)
        throw ValueError(fmt::format("Expected {} bytes for {} shots \u00d7 stride {}, got {}", u128(want), num_shots,
                                     stride, syn.size));
    if (num_shots > 0 && stride < n_checks)
        throw ValueError(fmt::format("stride {} is smaller than n_checks {}: a shot does not fit", stride, n_checks));
}

template <class T>
void bind_uf_class(nb::module_& m, const UfMessages& msg, const char* class_sig, const char* class_docstr) {
    auto cls = bind_class<T>(m, msg.class_name, class_sig, class_docstr);
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle policy, nb::handle edge_weights) {
            new (self) T(build_graph(checks, n_qubits, policy, edge_weights));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "hyperedge_policy"_a = nb::none(),
        "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)"),
        "Builds the check graph from check_to_qubits (one list of qubit indices per check).");
    cls.def_prop_ro("n_qubits", [](const T& s) { return s.graph.n_qubits; }, "Number of data qubits (correction length).");
    cls.def_prop_ro("n_checks", [](const T& s) { return s.graph.n_checks; }, "Number of checks (syndrome length).");
    cls.def_prop_ro("is_weighted", [](const T& s) { return s.graph.is_weighted(); },
                    "True iff this decoder grows with per-mechanism weights (UF-01).");

    cls.def(
        "decode",
        [msg](T& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            require_contiguous(syndrome, msg.invalid_syndrome);
            const CheckGraph& g = self.graph;
            if (syndrome.size != g.n_checks)
                throw ValueError(fmt::format(fmt::runtime(msg.syndrome_length), syndrome.size, g.n_checks));
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(g.n_qubits, out);
            metrics::Stopwatch sw;
            decode_auto(g, syndrome.span(), thread_scratch(), {out, g.n_qubits});
            metrics::record_decode(1, sw.elapsed_us());
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome)"),
        "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");

    cls.def(
        "batch_decode",
        [msg](T& self, nb::handle syndromes_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 2, false, "syndromes");
            const CheckGraph& g = self.graph;
            BorrowState::Shared borrow(self.borrow);
            return decode_batch_unlocked(syndromes, g.n_checks, g.n_qubits, msg.invalid_syndromes,
                                         [&](const uint8_t* in, uint8_t* out, std::size_t batch) {
                                             metrics::Stopwatch sw;
                                             decode_rows_parallel(g, in, g.n_checks, batch, out,
                                                                  msg.fast_batch ? fast_min_task(g) : 1);
                                             metrics::record_decode(batch, sw.elapsed_us());
                                         });
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes)"),
        "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.\n"
        "Runs on the shared worker pool with the interpreter lock released.");

    cls.def(
        "decode_batch_flat",
        [](T& self, nb::handle syndromes_obj, nb::handle num_shots_obj, nb::handle stride_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 1, false, "syndromes");
            const std::size_t num_shots = to_size(num_shots_obj, "num_shots"), stride = to_size(stride_obj, "stride");
            const CheckGraph& g = self.graph;
            check_flat_syndromes(syndromes, num_shots, stride, g.n_checks);
            BorrowState::Shared borrow(self.borrow);
            const unsigned __int128 out_len = static_cast<unsigned __int128>(num_shots) * g.n_qubits;
            if (out_len > PTRDIFF_MAX)
                throw ValueError(fmt::format("{} shots of {} qubits are too many bytes to allocate", num_shots,
                                             g.n_qubits));
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(static_cast<std::size_t>(out_len), out);
            ReleasedArrays held;
            held.read(syndromes);
            {
                nb::gil_scoped_release nogil;
                metrics::Stopwatch sw;
                decode_rows_parallel(g, syndromes.data, stride, num_shots, out, 1);
                metrics::record_decode(num_shots, sw.elapsed_us());
            }
            return result;
        },
        "syndromes"_a, "num_shots"_a, "stride"_a,
        nb::sig("def decode_batch_flat(self, syndromes, num_shots, stride)"),
        "Decodes num_shots syndromes laid out stride bytes apart in a flat uint8 array (padding\n"
        "bytes are never read) into a new flat array of num_shots * n_qubits bytes.");

    cls.def(
        "decode_batch_into_flat",
        [msg](T& self, nb::handle syndromes_obj, nb::handle num_shots_obj, nb::handle stride_obj,
              nb::handle corrections_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 1, false, "syndromes");
            const std::size_t num_shots = to_size(num_shots_obj, "num_shots"), stride = to_size(stride_obj, "stride");
            const Bytes corrections = borrow_bytes(corrections_obj, 1, true, "corrections");
            require_disjoint(syndromes, corrections, "corrections");
            const CheckGraph& g = self.graph;
            check_flat_syndromes(syndromes, num_shots, stride, g.n_checks);
            require_contiguous(corrections, "Invalid corrections array: {}");
            const unsigned __int128 want = static_cast<unsigned __int128>(num_shots) * g.n_qubits;
            if (want != corrections.size) {
                if (msg.corrections_length_names_qubits)
                    throw ValueError(fmt::format(fmt::runtime(msg.corrections_length), u128(want), num_shots,
                                                 g.n_qubits, corrections.size));
                throw ValueError(
                    fmt::format(fmt::runtime(msg.corrections_length), u128(want), num_shots, corrections.size));
            }
            BorrowState::Shared borrow(self.borrow);
            ReleasedArrays held;
            held.read(syndromes);
            held.write(corrections);
            {
                nb::gil_scoped_release nogil;
                metrics::Stopwatch sw;
                decode_rows_parallel(g, syndromes.data, stride, num_shots, corrections.data, 1);
                metrics::record_decode(num_shots, sw.elapsed_us());
            }
        },
        "syndromes"_a, "num_shots"_a, "stride"_a, "corrections"_a,
        nb::sig("def decode_batch_into_flat(self, syndromes, num_shots, stride, corrections)"),
        "As decode_batch_flat, writing into corrections (writable, C-contiguous, num_shots *\n"
        "n_qubits bytes), which is completely overwritten.");

    cls.def(
        "set_edge_weights",
        [](T& self, nb::handle weights) {
            std::vector<double> w = to_doubles(weights, "edge_weights");
            BorrowState::Exclusive borrow(self.borrow);
            self.graph.set_weights(w);
        },
        "edge_weights"_a, nb::sig("def set_edge_weights(self, edge_weights)"),
        "Replaces the growth lengths from one weight per qubit (for example ln((1-p)/p)).\n"
        "Fails while a batch of this instance is running on another thread.");

    if constexpr (std::is_same_v<T, PyUnionFindDecoder>) {
        cls.def(
            "decode_into",
            [](T& self, nb::handle syndrome_obj, nb::handle correction_obj) {
                const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
                const Bytes correction = borrow_bytes(correction_obj, 1, true, "correction");
                require_disjoint(syndrome, correction, "correction");
                const CheckGraph& g = self.graph;
                require_contiguous(syndrome, "Invalid syndrome array: {}");
                if (syndrome.size != g.n_checks)
                    throw ValueError(fmt::format("Syndrome length ({}) does not match n_checks ({})", syndrome.size,
                                                 g.n_checks));
                require_contiguous(correction, "Invalid correction array: {}");
                if (correction.size != g.n_qubits)
                    throw ValueError(fmt::format("Correction buffer length ({}) does not match n_qubits ({})",
                                                 correction.size, g.n_qubits));
                BorrowState::Shared borrow(self.borrow);
                metrics::Stopwatch sw;
                decode_auto(g, syndrome.span(), thread_scratch(), correction.writable_span());
                metrics::record_decode(1, sw.elapsed_us());
            },
            "syndrome"_a, "correction"_a, nb::sig("def decode_into(self, syndrome, correction)"),
            "Decodes one syndrome into correction (writable, contiguous, n_qubits bytes), which is\n"
            "completely overwritten. Allocates nothing.");
    }
}

}  // namespace

void register_uf_decoders(nb::module_& m) {
    bind_uf_class<PyUnionFindDecoder>(
        m, kUfMessages, "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
        "Union-Find decoder: cluster growth on the check graph, then spanning-forest peeling.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures. Qubits in more than two\n"
        "checks are refused unless hyperedge_policy='best_effort_verified'. edge_weights gives one\n"
        "matching weight per qubit for weighted growth.");
    bind_uf_class<PyFastUnionFindDecoder>(
        m, kFastMessages,
        "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
        "Union-Find decoder tuned for large batches (coarser parallel tasks).\n\n"
        "Same code model and corrections as UnionFindDecoder.");
}

}  // namespace velnor::py
