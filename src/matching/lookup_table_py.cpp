// Python class LookupTableDecoder: table lookups with a Union-Find fallback. Decodes take
// shared borrows and build_table an exclusive one, so the table cannot grow under a batch
// that runs with the interpreter lock released.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "matching/lookup_table.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Python-side object built from a unique_ptr to the core decoder through Holder's constructors;
// its borrow state is what build_table locks exclusively and decodes share.
struct PyLookupTableDecoder : Holder<LookupTableDecoder> {
    using Holder::Holder;
};

// Error texts the shared decode bindings format: an invalid single syndrome, a length mismatch
// between two sizes, and an invalid batch.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}"};

}  // namespace

void register_lookup_table(nb::module_& m) {
    using T = PyLookupTableDecoder;
    auto cls = bind_class<T>(
        m, "LookupTableDecoder",
        "LookupTableDecoder(check_to_qubits, n_qubits)",
        "Decoder that answers syndromes from a table filled by build_table, and every syndrome the\n"
        "table does not hold with Union-Find on the same code.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures; no qubit may be in\n"
        "more than two checks. n_qubits may be None (largest listed index + 1).");
    // The storage behind self is not yet constructed here, so the decoder is placed into it with
    // placement new once construction has succeeded.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits) {
            // Both arguments are converted before anything is built, so a bad argument fails
            // without leaving a half-made object.
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            // The core constructor uses the Reject policy and may throw ValueError for hyperedges
            // or malformed codes; self then stays unconstructed.
            new (self) T(std::make_unique<LookupTableDecoder>(std::move(c), n));
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None) -> None"),
        "Builds the check graph; the table starts empty.");

    cls.def(
        "build_table",
        [](T& self, nb::handle max_entries) {
            const std::size_t n = to_size(max_entries, "max_entries");
            // Taken after the conversion and held for the whole build, so no decode can run while
            // rows and the index grow.
            BorrowState::Exclusive borrow(self.borrow);
            self.core().build_table(n);
        },
        "max_entries"_a, nb::sig("def build_table(self, max_entries: int) -> None"),
        "Enumerates error patterns and adds the syndromes the table does not hold yet; the first\n"
        "pattern visited that produces a syndrome keeps it. Up to 20 qubits, patterns are the\n"
        "integers 0, 1, 2, ... below 2**n_qubits and max_entries (qubit j = bit j); with more\n"
        "qubits, the empty pattern, then all patterns of weight 1, 2, 3 and 4 (qubit indices in\n"
        "lexicographic order) until max_entries patterns were visited.");

    def_decode(cls, kTexts, Report::No,
               "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes:\n"
               "the table's pattern when the syndrome is held, Union-Find's correction otherwise.");
    // A zero min_task makes decode_rows fall back to the decoder's default_min_task(), which keeps
    // lookups serial.
    def_batch_rows(cls, "batch_decode", kTexts, Report::No,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array row by row into a new\n"
                   "(batch, n_qubits) array, with the interpreter lock released.",
                   [](const LookupTableDecoder&) { return std::size_t{0}; });
}

}  // namespace velnor::py
