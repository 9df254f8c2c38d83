// Python class LookupTableDecoder: table lookups with a Union-Find fallback. Decodes take
// shared borrows and build_table an exclusive one, so the table cannot grow under a batch
// that runs with the interpreter lock released.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/fast_uf.hpp"
#include "host/py_support.hpp"
#include "matching/lookup_table.hpp"

#include <nanobind/stl/optional.h>

namespace velnor::py {

using namespace nb::literals;

namespace {

struct PyLookupTableDecoder {
    LookupTableDecoder core;
    BorrowState borrow;
    PyLookupTableDecoder(Checks checks, std::optional<std::size_t> n_qubits) : core(std::move(checks), n_qubits) {}
};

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
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            new (self) T(std::move(c), n);
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), nb::sig("def __init__(self, check_to_qubits, n_qubits)"),
        "Builds the check graph; the table starts empty.");

    cls.def(
        "build_table",
        [](T& self, nb::handle max_entries) {
            const std::size_t n = to_size(max_entries, "max_entries");
            BorrowState::Exclusive borrow(self.borrow);
            self.core.build_table(n);
        },
        "max_entries"_a, nb::sig("def build_table(self, max_entries)"),
        "Enumerates error patterns and adds the syndromes the table does not hold yet; the first\n"
        "pattern visited that produces a syndrome keeps it. Up to 20 qubits, patterns are the\n"
        "integers 0, 1, 2, ... below 2**n_qubits and max_entries (qubit j = bit j); with more\n"
        "qubits, the empty pattern, then all patterns of weight 1, 2, 3 and 4 (qubit indices in\n"
        "lexicographic order) until max_entries patterns were visited.");

    cls.def(
        "decode",
        [](T& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            require_contiguous(syndrome, "Invalid syndrome: {}");
            const LookupTableDecoder& d = self.core;
            if (syndrome.size != d.n_checks())
                throw ValueError(fmt::format("Syndrome length mismatch: {} != {}", syndrome.size, d.n_checks()));
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            d.decode_into(syndrome.span(), {out, d.n_qubits()}, thread_scratch());
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome)"),
        "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes:\n"
        "the table's pattern when the syndrome is held, Union-Find's correction otherwise.");

    cls.def(
        "batch_decode",
        [](T& self, nb::handle syndromes_obj) {
            const Bytes syndromes = borrow_bytes(syndromes_obj, 2, false, "syndromes");
            const LookupTableDecoder& d = self.core;
            BorrowState::Shared borrow(self.borrow);
            return decode_batch_unlocked(syndromes, d.n_checks(), d.n_qubits(), "Invalid syndromes: {}",
                                         [&](const uint8_t* in, uint8_t* out, std::size_t batch) {
                                             d.decode_rows(in, batch, out, thread_scratch());
                                         });
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes)"),
        "Decodes a C-contiguous (batch, n_checks) uint8 array row by row into a new\n"
        "(batch, n_qubits) array, with the interpreter lock released.");
}

}  // namespace velnor::py
