// The methods the two round-by-round classes share: update (ingest, then decode the rounds
// held), flush and detector_history. A class supplies how it decodes what it holds and how
// many legacy rounds it keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/decoder_binding.hpp"

namespace velnor::py {

/// update(round_syndrome) -> correction: an exclusive borrow while the round goes in, then
/// decode_held(core, correction).
template <class H, class DecodeHeld>
void def_round_update(nb::class_<H>& cls, const DecodeMessages& m, const char* doc, DecodeHeld decode_held) {
    cls.def(
        "update",
        [m, decode_held](H& self, nb::handle round_obj) {
            const Bytes round = borrow_bytes(round_obj, m.syndrome_ndim, false, "round_syndrome");
            check_syndrome(round, self.core().n_checks(), m);
            BorrowState::Exclusive borrow(self.borrow);
            auto& d = self.core();
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            d.ingest(round.span());
            decode_held(d, std::span<uint8_t>(out, d.n_qubits()));
            return result;
        },
        nb::arg("round_syndrome"),
        nb::sig("def update(self, round_syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY), doc);
}

template <class H>
void def_flush(nb::class_<H>& cls, const char* doc) {
    cls.def(
        "flush",
        [](H& self) {
            BorrowState::Exclusive borrow(self.borrow);
            self.core().flush();
        },
        nb::sig("def flush(self) -> None"), doc);
}

/// detector_history() -> list of arrays: the detection events of each of the
/// held_rounds(core) legacy rounds, oldest first.
template <class H, class HeldRounds>
void def_detector_history(nb::class_<H>& cls, const char* doc, HeldRounds held_rounds) {
    cls.def(
        "detector_history",
        [held_rounds](H& self) {
            BorrowState::Shared borrow(self.borrow);
            const auto& d = self.core();
            nb::list history;
            for (std::size_t i = 0; i < held_rounds(d); ++i) {
                uint8_t* out = nullptr;
                nb::object events = new_zeroed_1d(d.n_checks(), out);
                d.detector_events(i, {out, d.n_checks()});
                history.append(events);
            }
            return history;
        },
        nb::sig("def detector_history(self) -> list[" VELNOR_U8_ARRAY "]"), doc);
}

}  // namespace velnor::py
