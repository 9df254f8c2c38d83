// Python class SpaceTimeDecoder. update and reset change the ring and take exclusive borrows;
// decode_history and decode_batch read the object and take shared ones, so a batch running
// without the interpreter lock never sees the ring or the graph change under it.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "temporal/space_time_decoder.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

struct PySpaceTimeDecoder : Holder<SpaceTimeDecoder> {
    using Holder::Holder;
};

}  // namespace

void register_space_time(nb::module_& m) {
    using T = PySpaceTimeDecoder;
    auto cls = bind_class<T>(
        m, "SpaceTimeDecoder", "SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)",
        "Fault-tolerant decoder of repeated syndrome rounds. It keeps the newest n_rounds raw\n"
        "rounds, turns them into detection events (each round XOR the one before, the first\n"
        "against zeros) and matches the events of each check type on a checks x rounds graph whose\n"
        "space edges are data errors (weights from p_data) and whose time edges are measurement\n"
        "errors (weights from p_meas). When the matched correction does not reproduce the newest\n"
        "round (allowing for the measurement errors found in it), a Union-Find decode of the\n"
        "newest round answers instead; fallback_count and used_fallback show how often.\n\n"
        "check_types: one integer per check; 0 and 1 name the two check types, any other value\n"
        "leaves the check out of matching. p_data: one probability per qubit; p_meas: one per check.\n"
        "n_qubits may be None (largest listed index + 1).");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle types, nb::handle n_rounds, nb::handle p_data, nb::handle p_meas,
           nb::handle n_qubits) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::vector<int64_t> t = to_check_types(types, "check_types");
            const std::size_t rounds = to_size(n_rounds, "n_rounds");
            const std::vector<double> pd = to_doubles(p_data, "p_data");
            const std::vector<double> pm = to_doubles(p_meas, "p_meas");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            new (self) T(std::make_unique<SpaceTimeDecoder>(std::move(c), t, rounds, pd, pm, n));
        },
        "check_to_qubits"_a, "check_types"_a, "n_rounds"_a, "p_data"_a, "p_meas"_a, "n_qubits"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS
                ", check_types: collections.abc.Sequence[int], n_rounds: int, p_data: " VELNOR_FLOATS
                ", p_meas: " VELNOR_FLOATS ", n_qubits: int | None = None) -> None"),
        "Builds the graph of each check type, its boundary distances and (for graphs of moderate\n"
        "size) every node's shortest paths once; the round buffer starts empty.");

    def_sizes(cls, "Number of data qubits (correction length).", "Number of checks (round length).");
    cls.def_prop_ro("n_rounds", [](const T& s) { return s.core().n_rounds(); },
                    "Depth of the graph and of the round buffer.");
    cls.def_prop_ro("fallback_count", [](const T& s) { return s.core().fallback_count(); },
                    "Decodes (decode_history calls and decode_batch shots) answered by the Union-Find\n"
                    "fallback since construction; reset() does not clear it.");
    cls.def_prop_ro("used_fallback", [](const T& s) { return s.core().used_fallback(); },
                    "Whether the most recent decode_history was answered by the fallback.");

    cls.def(
        "update",
        [](T& self, nb::handle round_obj) {
            const Bytes round = borrow_bytes(round_obj, -1, false, "round_syndrome");
            require_contiguous(round, "Invalid syndrome: {}");
            BorrowState::Exclusive borrow(self.borrow);
            self.core().update(round.span());
        },
        "round_syndrome"_a, nb::sig("def update(self, round_syndrome: " VELNOR_U8_ARRAY ") -> None"),
        "Appends a copy of one raw round (uint8 array of any shape holding n_checks values),\n"
        "dropping the oldest round when n_rounds are buffered.");
    cls.def(
        "decode_history",
        [](T& self) {
            BorrowState::Shared borrow(self.borrow);
            const auto& d = self.core();
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            d.decode_history({out, d.n_qubits()}, DecodeContext{});
            return result;
        },
        nb::sig("def decode_history(self) -> " VELNOR_U8_ARRAY),
        "Decodes the buffered rounds into a new correction of n_qubits bytes (all zeros when\n"
        "nothing is buffered). The buffer is unchanged, so repeated calls give the same answer.");
    cls.def(
        "reset",
        [](T& self) {
            BorrowState::Exclusive borrow(self.borrow);
            self.core().reset();
        },
        nb::sig("def reset(self) -> None"), "Discards every buffered round.");
    cls.def(
        "decode_batch",
        [](T& self, nb::handle rounds_obj) {
            const Bytes rounds = borrow_bytes(rounds_obj, -1, false, "rounds");
            require_contiguous(rounds, "Invalid rounds array (must be C-contiguous): {}");
            const auto& d = self.core();
            if (rounds.ndim != 3 || rounds.shape[2] != d.n_checks() || rounds.shape[1] < 1 ||
                rounds.shape[1] > d.n_rounds())
                throw ValueError(fmt::format("rounds must have shape (shots, T, {}) with 1 <= T <= {}, got {}",
                                             d.n_checks(), d.n_rounds(), shape_string(rounds)));
            const std::size_t t_rounds = rounds.shape[1];
            return run_batch(self, rounds, rounds.shape[0], Report::No,
                             [t_rounds](const SpaceTimeDecoder& core, const uint8_t* in, uint8_t* out, std::size_t n) {
                                 core.decode_batch(in, n, t_rounds, out);
                             });
        },
        "rounds"_a, nb::sig("def decode_batch(self, rounds: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Decodes independent histories: rounds is a C-contiguous uint8 array (shots, T, n_checks)\n"
        "with 1 <= T <= n_rounds, and row i of the (shots, n_qubits) result is what a fresh decoder\n"
        "fed the T rounds of shot i by update would return from decode_history. Shots run in\n"
        "parallel with the interpreter lock released; the object's own buffer is untouched, and\n"
        "shots answered by the fallback add to fallback_count.");
}

}  // namespace velnor::py
