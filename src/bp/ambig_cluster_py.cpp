// Python class AmbiguityClusterDecoder. Single syndromes may come in any shape (only their
// element count matters); batches are decoded on the calling thread with one scratch, the
// interpreter lock released.
#include <fmt/format.h>

#include "bp/ambig_cluster.hpp"
#include "common/errors.hpp"
#include "host/decoder_binding.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Python-side wrapper owning the decoder through Holder; inheriting Holder's constructors lets
// __init__ build it around a freshly made decoder.
struct PyAmbiguityClusterDecoder : Holder<AmbiguityClusterDecoder> {
    using Holder::Holder;
};

// Messages shared by the single and batched decode bindings, whose {} slots those helpers fill.
DecodeMessages texts() {
    DecodeMessages m{"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}"};
    m.batch_ndim = -1;     // any rank reaches the shape check: a 1-D batch is told the shape it needs
    m.syndrome_ndim = -1;  // a syndrome of any shape holding n_checks bytes
    return m;
}
// Built once at namespace scope, so every binding call reads the same texts.
const DecodeMessages kTexts = texts();

}  // namespace

void register_ambig_cluster(nb::module_& m) {
    using T = PyAmbiguityClusterDecoder;
    // The second string is the constructor signature shown to Python, the third the class
    // docstring.
    auto cls = bind_class<T>(
        m, "AmbiguityClusterDecoder",
        "AmbiguityClusterDecoder(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, "
        "max_cluster_size=12)",
        "Min-sum belief propagation followed by a repair of the qubits it was unsure about, for\n"
        "codes with checks of any weight. When BP's hard decision does not reproduce the syndrome,\n"
        "the qubits whose posterior LLR magnitude is below ambig_threshold are grouped into\n"
        "clusters through shared checks; a cluster of at most max_cluster_size qubits gets the\n"
        "lowest-weight flip set that satisfies the checks it touches (only its first 30 qubits are\n"
        "ever flipped), a larger one an ordered GF(2) solve that eliminates its qubits first.\n"
        "Decoding stops once the syndrome is reproduced; otherwise the best effort is returned.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures; indices at or beyond\n"
        "n_qubits are ignored. n_qubits defaults to the largest listed index + 1. error_rate is\n"
        "clamped to [1e-10, 0.9999999999]; a NaN error_rate decodes as 0.1.");
    // Arguments arrive as raw handles and are converted one by one, each conversion given its
    // Python parameter name.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle error_rate, nb::handle ambig_threshold,
           nb::handle max_cluster_size) {
            // All conversions run before anything is constructed, so a bad argument leaves self
            // untouched.
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            const double p = to_real(error_rate, "error_rate");
            const double threshold = to_real(ambig_threshold, "ambig_threshold");
            const std::size_t max_cluster = to_size(max_cluster_size, "max_cluster_size");
            // Placement new into the storage nanobind provides; if the decoder's constructor
            // throws, self is never constructed.
            new (self) T(std::make_unique<AmbiguityClusterDecoder>(std::move(c), n, p, threshold, max_cluster));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "error_rate"_a = 0.05, "ambig_threshold"_a = 0.5,
        "max_cluster_size"_a = 12,
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "error_rate: float = 0.05, ambig_threshold: float = 0.5, max_cluster_size: int = 12) -> None"),
        "Builds the Tanner graph.");

    def_decode(cls, kTexts, Report::No,
               "Decodes one syndrome (a C-contiguous uint8 array of any shape holding n_checks bytes)\n"
               "into a new 1-D correction of n_qubits bytes.");

    // The lambda supplies the rows per task used by the batch path, taken from the decoder's own
    // default.
    def_batch_rows(cls, "batch_decode", kTexts, Report::No,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array row by row into a new\n"
                   "(batch, n_qubits) array, on the calling thread with the interpreter lock released.",
                   [](const AmbiguityClusterDecoder& d) { return d.default_min_task(); });

    // Docstrings for the two size properties, qubits first, then checks.
    def_sizes(cls, "Number of data qubits (length of a correction).", "Number of checks (length of a syndrome).");
}

}  // namespace velnor::py
