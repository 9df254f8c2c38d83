// Python classes UnionFindDecoder and FastUnionFindDecoder. They share one core (the
// Union-Find engine) and differ in message texts, in the minimum task size of batch_decode,
// and in decode_into, which only UnionFindDecoder offers.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/decoder.hpp"
#include "core/fast_uf.hpp"
#include "host/decoder_binding.hpp"
#include "measure/metrics.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Per-class texts and switches that let one template bind both Python classes, which differ only
// in messages, batch task size and the wording of the corrections error.
struct UfTexts {
    const char* class_name;
    DecodeMessages decode;
    const char* corrections_length;  // placeholders: expected, num_shots, n_qubits, actual (n_qubits optional)
    // Chooses between the four-argument and three-argument format call in decode_batch_into_flat,
    // so it must match the placeholder count of corrections_length.
    bool corrections_length_names_qubits;
    bool fast_batch;  // batch_decode uses the fast engine's minimum task size
};

// UnionFindDecoder: its corrections message names the qubit count, and batch_decode uses leaves of
// one row.
const UfTexts kUfTexts{"UnionFindDecoder",
                       {"Invalid syndrome array: {}", "Syndrome length ({}) does not match n_checks ({})",
                        "Invalid syndromes array: {}"},
                       "Expected {} bytes for {} shots \u00d7 {} qubits, got {}",
                       true,
                       false};
// FastUnionFindDecoder: its corrections message has three placeholders, and batch_decode leaves
// are sized by fast_min_task.
const UfTexts kFastTexts{"FastUnionFindDecoder",
                         {"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}"},
                         "Expected {} bytes for {} shots, got {}",
                         false,
                         true};

// Two distinct holder types over the same engine let the template give each its own Python class
// and offer decode_into only on this one.
struct PyUnionFindDecoder : Holder<UnionFindEngine> {
    using Holder::Holder;
};
struct PyFastUnionFindDecoder : Holder<UnionFindEngine> {
    using Holder::Holder;
};

// Converts the Python constructor arguments and builds the engine: when edge_weights is given the
// weighted graph build is used, otherwise the unweighted one.
std::unique_ptr<UnionFindEngine> build_engine(nb::handle checks, nb::handle n_qubits_obj, nb::handle policy_obj,
                                              nb::handle edge_weights) {
    Checks c = to_index_lists(checks, "check_to_qubits");
    const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
    const std::optional<std::string> policy = to_optional_string(policy_obj, "hyperedge_policy");
    std::optional<std::vector<double>> w;
    // None leaves w empty; any other object must convert to a list of doubles.
    if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
    // With no policy given, the graph is built with HyperedgePolicy::Reject.
    const HyperedgePolicy p = policy ? hyperedge_policy_named(*policy) : HyperedgePolicy::Reject;
    if (w) return std::make_unique<UnionFindEngine>(CheckGraph::build_weighted(c, n_qubits, p, *w));
    return std::make_unique<UnionFindEngine>(CheckGraph::build(c, n_qubits, p));
}

/// Checks the flat strided syndrome buffer of num_shots rows `stride` bytes apart.
void check_flat_syndromes(const Bytes& syn, std::size_t num_shots, std::size_t stride, std::size_t n_checks) {
    require_contiguous(syn, "Invalid syndromes array: {}");
    // The product is taken in 128 bits, so num_shots × stride cannot wrap before it is compared;
    // for example, 3 shots at stride 10 need exactly 30 bytes.
    const unsigned __int128 want = static_cast<unsigned __int128>(num_shots) * stride;
    if (want != syn.size)
        throw ValueError(fmt::format("Expected {} bytes for {} shots \u00d7 stride {}, got {}", decimal(want), num_shots,
                                     stride, syn.size));
    // With zero shots no row is read, so any stride is accepted; otherwise each row must hold
    // n_checks bytes, and any padding follows them.
    if (num_shots > 0 && stride < n_checks)
        throw ValueError(fmt::format("stride {} is smaller than n_checks {}: a shot does not fit", stride, n_checks));
}

/// Decodes the flat rows without the interpreter lock, reporting them.
void decode_flat_unlocked(const UnionFindEngine& d, const Bytes& syn, std::size_t num_shots, std::size_t stride,
                          uint8_t* out, const Bytes* written) {
    // held is declared before nogil, so it is destroyed after the interpreter lock is retaken and
    // keeps the arrays registered for the whole unlocked decode.
    ReleasedArrays held;
    held.read(syn);
    if (written) held.write(*written);
    nb::gil_scoped_release nogil;
    // Leaves may be as small as one row; the call is timed and reported as num_shots shots.
    timed(Report::Yes, num_shots, [&] { d.decode_rows(syn.data, stride, num_shots, out, 1); });
}

// Python signature text shared by the __init__ of both classes.
#define VELNOR_UF_INIT_SIG                                                                                   \
    "def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "                \
    "hyperedge_policy: str | None = None, edge_weights: " VELNOR_FLOATS " | None = None) -> None"

template <class T>
void bind_uf_class(nb::module_& m, const UfTexts& texts, const char* class_sig, const char* class_docstr) {
    auto cls = bind_class<T>(m, texts.class_name, class_sig, class_docstr);
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle policy, nb::handle edge_weights) {
            // Placement-new constructs the holder in the storage provided for self and passes it
            // the freshly built engine.
            new (self) T(build_engine(checks, n_qubits, policy, edge_weights));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "hyperedge_policy"_a = nb::none(),
        "edge_weights"_a = nb::none(), nb::sig(VELNOR_UF_INIT_SIG),
        "Builds the check graph from check_to_qubits (one list of qubit indices per check).");
    def_sizes(cls, "Number of data qubits (correction length).", "Number of checks (syndrome length).");
    cls.def_prop_ro("is_weighted", [](const T& s) { return s.core().graph().is_weighted(); },
                    "True iff this decoder grows with per-mechanism weights.");

    def_decode(cls, texts.decode, Report::Yes,
               "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");
    const bool fast = texts.fast_batch;
    def_batch_rows(cls, "batch_decode", texts.decode, Report::Yes,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array.\n"
                   "Runs on the shared worker pool with the interpreter lock released.",
                   [fast](const UnionFindEngine& d) { return fast ? fast_min_task(d.graph()) : std::size_t{1}; });

    cls.def(
        "decode_batch_flat",
        [](T& self, nb::handle syndromes_obj, nb::handle num_shots_obj, nb::handle stride_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 1, false, "syndromes");
            const std::size_t num_shots = to_size(num_shots_obj, "num_shots"), stride = to_size(stride_obj, "stride");
            const UnionFindEngine& d = self.core();
            // The layout is validated before the borrow is taken and the output is allocated, so a
            // malformed call raises before either happens.
            check_flat_syndromes(syndromes, num_shots, stride, d.n_checks());
            // The shared borrow lasts through the decode, so set_edge_weights, which needs an
            // exclusive borrow, fails while this batch runs.
            BorrowState::Shared borrow(self.borrow);
            // The output size is computed in 128 bits and refused above PTRDIFF_MAX before
            // allocating; for example, 1000 shots × 49 qubits is 49000 bytes.
            const unsigned __int128 out_len = static_cast<unsigned __int128>(num_shots) * d.n_qubits();
            if (out_len > PTRDIFF_MAX)
                throw ValueError(fmt::format("{} shots of {} qubits are too many bytes to allocate", num_shots,
                                             d.n_qubits()));
            uint8_t* out = nullptr;
            // out receives the storage of the new zeroed array that the decode fills.
            nb::object result = new_zeroed_1d(static_cast<std::size_t>(out_len), out);
            // nullptr: the output is a new array made here, so there is no caller-owned buffer to
            // hold writable.
            decode_flat_unlocked(d, syndromes, num_shots, stride, out, nullptr);
            return result;
        },
        "syndromes"_a, "num_shots"_a, "stride"_a,
        nb::sig("def decode_batch_flat(self, syndromes: " VELNOR_U8_ARRAY ", num_shots: int, stride: int) -> " VELNOR_U8_ARRAY),
        "Decodes num_shots syndromes laid out stride bytes apart in a flat uint8 array (padding\n"
        "bytes are never read) into a new flat array of num_shots * n_qubits bytes.");

    cls.def(
        "decode_batch_into_flat",
        [&texts](T& self, nb::handle syndromes_obj, nb::handle num_shots_obj, nb::handle stride_obj,
                 nb::handle corrections_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 1, false, "syndromes");
            const std::size_t num_shots = to_size(num_shots_obj, "num_shots"), stride = to_size(stride_obj, "stride");
            const Bytes corrections = borrow_bytes(corrections_obj, 1, true, "corrections");
            // Syndromes and corrections must not overlap, since the decode writes corrections
            // while it reads syndromes.
            require_disjoint(syndromes, corrections, "corrections");
            const UnionFindEngine& d = self.core();
            check_flat_syndromes(syndromes, num_shots, stride, d.n_checks());
            require_contiguous(corrections, "Invalid corrections array: {}");
            const unsigned __int128 want = static_cast<unsigned __int128>(num_shots) * d.n_qubits();
            // Example: 4 shots × 9 qubits want 36 bytes; any other size raises ValueError with
            // this class's message.
            if (want != corrections.size) {
                if (texts.corrections_length_names_qubits)
                    throw ValueError(fmt::format(fmt::runtime(texts.corrections_length), decimal(want), num_shots,
                                                 d.n_qubits(), corrections.size));
                throw ValueError(
                    fmt::format(fmt::runtime(texts.corrections_length), decimal(want), num_shots, corrections.size));
            }
            // The shared borrow is taken only after every check has passed and is held through the
            // decode.
            BorrowState::Shared borrow(self.borrow);
            // corrections is both the destination pointer and an array held writable across the
            // unlocked decode.
            decode_flat_unlocked(d, syndromes, num_shots, stride, corrections.data, &corrections);
        },
        "syndromes"_a, "num_shots"_a, "stride"_a, "corrections"_a,
        nb::sig("def decode_batch_into_flat(self, syndromes: " VELNOR_U8_ARRAY ", num_shots: int, stride: int, "
                "corrections: " VELNOR_U8_ARRAY ") -> None"),
        "As decode_batch_flat, writing into corrections (writable, C-contiguous, num_shots *\n"
        "n_qubits bytes), which is completely overwritten.");

    cls.def(
        "set_edge_weights",
        [](T& self, nb::handle weights) {
            std::vector<double> w = to_doubles(weights, "edge_weights");
            // The weights are converted first, then the exclusive borrow is taken, which fails
            // while a shared borrow from a running batch is held.
            BorrowState::Exclusive borrow(self.borrow);
            self.core().graph().set_weights(w);
        },
        "edge_weights"_a, nb::sig("def set_edge_weights(self, edge_weights: " VELNOR_FLOATS ") -> None"),
        "Replaces the growth lengths from one weight per qubit (for example ln((1-p)/p)).\n"
        "Fails while a batch of this instance is running on another thread.");

    // Compile-time branch: only UnionFindDecoder gets decode_into.
    if constexpr (std::is_same_v<T, PyUnionFindDecoder>) {
        def_decode_into(cls, texts.decode, Report::Yes,
                        "Decodes one syndrome into correction (writable, contiguous, n_qubits bytes), which is\n"
                        "completely overwritten. Allocates nothing.");
    }
}

}  // namespace

// Registers both classes on module m through the same template, each with its own texts and
// docstrings.
void register_uf_decoders(nb::module_& m) {
    bind_uf_class<PyUnionFindDecoder>(
        m, kUfTexts, "UnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
        "Union-Find decoder: cluster growth on the check graph, then spanning-forest peeling.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures. Qubits in more than two\n"
        "checks are refused unless hyperedge_policy='best_effort_verified'. edge_weights gives one\n"
        "matching weight per qubit for weighted growth.");
    bind_uf_class<PyFastUnionFindDecoder>(
        m, kFastTexts,
        "FastUnionFindDecoder(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)",
        "Union-Find decoder tuned for large batches (coarser parallel tasks).\n\n"
        "Same code model and corrections as UnionFindDecoder.");
}

}  // namespace velnor::py
