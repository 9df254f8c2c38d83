// Python class StreamingDecoder. update, flush and decode_rounds change the history and take
// exclusive borrows (decode_rounds keeps its borrow, and the rounds array, while it runs
// without the interpreter lock); decode and detector_history take shared ones. The legacy
// mode is announced with a DeprecationWarning before it is built.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "temporal/window_binding.hpp"
#include "temporal/streaming.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// core() gives the wrapped decoder and borrow guards it. Every method below takes its borrow
// through these.
struct PyStreamingDecoder : Holder<StreamingDecoder> {
    using Holder::Holder;
};

// A round or syndrome is any uint8 array of n_checks elements.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Expected syndrome length {1}, got {0}", "Invalid syndromes: {}",
                            "Expected shape (batch, {}), got {}", 2, -1};

// The stub signature for the hand-written __init__. A history_size of None becomes kDefaultHistory
// (10).
#define VELNOR_STREAM_INIT_SIG                                                                                   \
    "def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, history_size: int " \
    "| None = None, check_types: collections.abc.Sequence[int] | None = None, p_data: " VELNOR_FLOATS            \
    " | None = None, p_meas: " VELNOR_FLOATS " | None = None) -> None"

}  // namespace

void register_streaming(nb::module_& m) {
    using T = PyStreamingDecoder;
    auto cls = bind_class<T>(
        m, "StreamingDecoder",
        "StreamingDecoder(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, "
        "p_meas=None)",
        "Online decoding over a history of the most recent history_size rounds (None: 10), and\n"
        "decode_rounds for a whole known stream.\n\n"
        "With check_types, p_data and p_meas (all three) the history is decoded fault-tolerantly by\n"
        "a SpaceTimeDecoder of depth history_size (see SpaceTimeDecoder for the arguments). Without\n"
        "them (deprecated, DeprecationWarning) a check counts as flagged when it fired in any round\n"
        "of the history, and the flagged checks are decoded by Union-Find.");
    // Every argument is converted before the mode is chosen, so a malformed argument fails even in
    // a mode that would not use it. space_time_requested throws on a partial set, so the three
    // dereferences run only when all three are present. The legacy path warns before building, so
    // the DeprecationWarning is issued even when construction then throws.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks_obj, nb::handle n_qubits_obj, nb::handle history_obj, nb::handle types_obj,
           nb::handle p_data_obj, nb::handle p_meas_obj) {
            Checks checks = to_index_lists(checks_obj, "check_to_qubits");
            const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
            // An explicit 0 passes here and is rejected by either constructor with "history_size
            // must be > 0".
            const std::size_t history_size =
                to_optional_size(history_obj, "history_size").value_or(StreamingDecoder::kDefaultHistory);
            std::optional<std::vector<int64_t>> types;
            std::optional<std::vector<double>> p_data, p_meas;
            if (!types_obj.is_none()) types = to_check_types(types_obj, "check_types");
            if (!p_data_obj.is_none()) p_data = to_doubles(p_data_obj, "p_data");
            if (!p_meas_obj.is_none()) p_meas = to_doubles(p_meas_obj, "p_meas");
            if (StreamingDecoder::space_time_requested(types.has_value(), p_data.has_value(), p_meas.has_value())) {
                new (self) T(std::make_unique<StreamingDecoder>(std::move(checks), n_qubits, history_size,
                                                                SpaceTimeArgs{*types, *p_data, *p_meas}));
                return;
            }
            warn_deprecated(StreamingDecoder::kDeprecation);
            new (self) T(std::make_unique<StreamingDecoder>(checks, n_qubits, history_size));
        },
        "check_to_qubits"_a, "n_qubits"_a.none() = nb::none(), "history_size"_a.none() = nb::none(),
        "check_types"_a.none() = nb::none(), "p_data"_a.none() = nb::none(), "p_meas"_a.none() = nb::none(),
        nb::sig(VELNOR_STREAM_INIT_SIG), "Builds the decoders; the history starts empty.");

    // Writes the round through ingest and then returns decode_history's correction of the whole
    // history, including the round just written.
    def_round_update(cls, kTexts,
                     "Writes one round (uint8 array of n_checks elements) over the oldest slot of the history\n"
                     "and returns the correction of the history (n_qubits bytes).",
                     [](const StreamingDecoder& d, std::span<uint8_t> out) { d.decode_history(out); });

    // Checks run in order: contiguity, then shape, then the exclusive borrow, then the zeroed
    // output. A malformed array therefore fails before the decoder is borrowed. A (0, n_checks)
    // array passes and yields flush() followed by the correction of an empty history.
    cls.def(
        "decode_rounds",
        [](T& self, nb::handle rounds_obj) {
            const Bytes rounds = borrow_bytes(rounds_obj, -1, false, "rounds");
            StreamingDecoder& d = self.core();
            require_contiguous(rounds, "Invalid rounds array (must be C-contiguous): {}");
            if (rounds.ndim != 2 || rounds.shape[1] != d.n_checks())
                throw ValueError(
                    fmt::format("rounds must have shape (n_rounds, {}), got {}", d.n_checks(), shape_string(rounds)));
            BorrowState::Exclusive borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            // Keeps the rounds buffer alive and read-borrowed while the lock is released, because
            // decode_rounds reads rounds.data directly. The exclusive borrow stops other Python
            // threads from touching the decoder during that time.
            ReleasedArrays held;
            held.read(rounds);
            {
                nb::gil_scoped_release nogil;
                d.decode_rounds(rounds.data, rounds.shape[0], {out, d.n_qubits()});
            }
            return result;
        },
        "rounds"_a, nb::sig("def decode_rounds(self, rounds: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Decodes a whole stream: a C-contiguous (n_rounds, n_checks) uint8 array. Equivalent to\n"
        "flush(), update() with every row in order, returning the last update's correction, with\n"
        "one decode instead of one per row. Runs without the interpreter lock.");

    // Decodes one syndrome with decode_syndrome while holding only a shared borrow and the
    // interpreter lock. The history and its slots are left as they were.
    cls.def(
        "decode",
        [](T& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, kTexts.syndrome_ndim, false, "syndrome");
            const StreamingDecoder& d = self.core();
            check_syndrome(syndrome, d.n_checks(), kTexts);
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            d.decode_syndrome(syndrome.span(), {out, d.n_qubits()});
            return result;
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "The Union-Find correction of one syndrome (uint8 array of n_checks elements) alone; the\n"
        "history is unchanged.");

    // flush empties the legacy ring and resets next and filled, or resets the inner
    // SpaceTimeDecoder in space-time mode.
    def_flush(cls, "Empties the history.");

    // filled() sets the number of rounds returned. It is 0 in space-time mode, which gives the
    // empty list that the docstring describes.
    def_detector_history(cls,
                         "Detection events of the rounds in the history, oldest first: one uint8 array of n_checks\n"
                         "bytes per round, each round XOR the one before it (the oldest against zeros). Empty in\n"
                         "space-time mode, where the rounds are kept by the inner decoder.",
                         [](const StreamingDecoder& d) { return d.filled(); });
}

}  // namespace velnor::py
