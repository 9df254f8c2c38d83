// Python class SlidingWindowDecoder. update and flush change the window and take exclusive
// borrows; decode and detector_history read it and take shared ones. The legacy mode is
// announced with a DeprecationWarning before it is built, so that a caller who turned
// warnings into errors gets no object at all.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "temporal/window_binding.hpp"
#include "temporal/sliding_window.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Adds nothing to Holder but a distinct type for the bound class; it inherits Holder's
// constructors.
struct PySlidingWindowDecoder : Holder<SlidingWindowDecoder> {
    using Holder::Holder;
};

// A round or syndrome is any uint8 array of n_checks elements.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Expected syndrome length {1}, got {0}", "Invalid syndromes: {}",
                            "Expected shape (batch, {}), got {}", 2, -1};

// The Python signature text handed to nb::sig. Its defaults, window_size 10 and decay_factor 0.8,
// must stay equal to the fallbacks used in __init__ and to the nanobind argument defaults.
#define VELNOR_SW_INIT_SIG                                                                                         \
    "def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, window_size: int = " \
    "10, decay_factor: float = 0.8, check_types: collections.abc.Sequence[int] | None = None, p_data: "            \
    VELNOR_FLOATS " | None = None, p_meas: " VELNOR_FLOATS " | None = None) -> None"

}  // namespace

void register_sliding_window(nb::module_& m) {
    using T = PySlidingWindowDecoder;
    auto cls = bind_class<T>(
        m, "SlidingWindowDecoder",
        "SlidingWindowDecoder(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, "
        "p_data=None, p_meas=None)",
        "Decodes syndrome rounds one at a time; after every round, a correction for the window of\n"
        "the most recent window_size rounds.\n\n"
        "With check_types, p_data and p_meas (all three) the window is decoded fault-tolerantly by a\n"
        "SpaceTimeDecoder of depth window_size (see SpaceTimeDecoder for the arguments; decay_factor\n"
        "is ignored). Without them (deprecated, DeprecationWarning) a check's detections are summed\n"
        "with weight decay_factor**age, the checks whose sum reaches 0.5 are taken as the syndrome\n"
        "and decoded by Union-Find.");
    // Every argument arrives as a raw handle, so conversion, validation and default handling all
    // happen inside the lambda.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks_obj, nb::handle n_qubits_obj, nb::handle window_obj, nb::handle decay_obj,
           nb::handle types_obj, nb::handle p_data_obj, nb::handle p_meas_obj) {
            Checks checks = to_index_lists(checks_obj, "check_to_qubits");
            const std::optional<std::size_t> n_qubits = to_optional_size(n_qubits_obj, "n_qubits");
            // An explicit None for window_size or decay_factor behaves like omitting it, falling
            // back to 10 and 0.8.
            const std::size_t window_size = window_obj.is_none() ? 10 : to_size(window_obj, "window_size");
            const double decay = decay_obj.is_none() ? 0.8 : to_real(decay_obj, "decay_factor");
            std::optional<std::vector<int64_t>> types;
            std::optional<std::vector<double>> p_data, p_meas;
            // Each space-time argument is converted only when given. Its presence alone, not its
            // value, decides the mode on the next line.
            if (!types_obj.is_none()) types = to_check_types(types_obj, "check_types");
            if (!p_data_obj.is_none()) p_data = to_doubles(p_data_obj, "p_data");
            if (!p_meas_obj.is_none()) p_meas = to_doubles(p_meas_obj, "p_meas");
            // A partial set of the three arguments throws here, before any warning is issued or
            // object is built.
            if (SlidingWindowDecoder::space_time_requested(types.has_value(), p_data.has_value(), p_meas.has_value())) {
                // Constructs the holder in place in the memory nanobind reserved for self. The
                // SpaceTimeArgs spans view the local vectors, which stay alive for the whole
                // constructor call. decay_factor is not used on this path.
                new (self) T(std::make_unique<SlidingWindowDecoder>(std::move(checks), n_qubits, window_size,
                                                                    SpaceTimeArgs{*types, *p_data, *p_meas}));
                return;
            }
            warn_deprecated(SlidingWindowDecoder::kDeprecation);
            // The legacy constructor takes the checks by const reference. If it throws, self is
            // never constructed.
            new (self) T(std::make_unique<SlidingWindowDecoder>(checks, n_qubits, window_size, decay));
        },
        "check_to_qubits"_a, "n_qubits"_a.none() = nb::none(), "window_size"_a.none() = 10,
        "decay_factor"_a.none() = 0.8, "check_types"_a.none() = nb::none(), "p_data"_a.none() = nb::none(),
        "p_meas"_a.none() = nb::none(), nb::sig(VELNOR_SW_INIT_SIG),
        "Builds the decoders; the window starts empty.");

    // The lambda supplies the decode run after each appended round: the window decode, which never
    // throws.
    def_round_update(cls, kTexts,
                     "Appends one round (uint8 array of n_checks elements), dropping the oldest when the window\n"
                     "is full, and returns the correction of the window (n_qubits bytes).",
                     [](const SlidingWindowDecoder& d, std::span<uint8_t> out) { d.decode_window(out); });

    cls.def(
        "decode",
        [](T& self, nb::handle syndrome_obj) {
            // The syndrome is converted and its length checked before the shared borrow is taken,
            // so a bad argument fails without touching the borrow.
            const SlidingWindowDecoder& d = self.core();
            std::optional<Bytes> syndrome;
            if (!syndrome_obj.is_none()) {
                syndrome = borrow_bytes(syndrome_obj, kTexts.syndrome_ndim, false, "syndrome");
                check_syndrome(*syndrome, d.n_checks(), kTexts);
            }
            // Held while decoding so that update and flush, which need exclusive borrows, cannot
            // change the window meanwhile.
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            // Allocates the zeroed output array; both decode paths overwrite all n_qubits bytes
            // through out.
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            // Goes through one_shot, the legacy Union-Find decoder or the inner fallback, so
            // buffered rounds are ignored.
            if (syndrome) d.decode_syndrome(syndrome->span(), {out, d.n_qubits()});
            else d.decode_window({out, d.n_qubits()});
            return result;
        },
        "syndrome"_a.none() = nb::none(),
        nb::sig("def decode(self, syndrome: " VELNOR_U8_ARRAY " | None = None) -> " VELNOR_U8_ARRAY),
        "With a syndrome (uint8 array of n_checks elements): its Union-Find correction alone; the\n"
        "window is unchanged. Without: the correction of the current window.");

    def_flush(cls, "Empties the window.");

    // The callback reports how many rounds to return; window_rounds is 0 in space-time mode, so
    // the history is empty there.
    def_detector_history(cls,
                         "Detection events of the rounds in the window, oldest first: one uint8 array of n_checks\n"
                         "bytes per round, each round XOR the one before it (the oldest against zeros). Empty in\n"
                         "space-time mode, where the rounds are kept by the inner decoder.",
                         [](const SlidingWindowDecoder& d) { return d.window_rounds(); });
}

}  // namespace velnor::py
