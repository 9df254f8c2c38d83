// Python class BPOSDDecoder. Single syndromes may come in any shape holding n_checks bytes;
// batch_decode runs on the shared pool with the interpreter lock released, the other methods
// hold it.
#include <fmt/format.h>

#include "bp/bp_osd.hpp"
#include "common/errors.hpp"
#include "host/decoder_binding.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Adds nothing to Holder<BpOsdDecoder> except its constructors. The methods below reach the
// decoder through core() and hold a shared lock on its borrow member while they fill their result.
struct PyBPOSDDecoder : Holder<BpOsdDecoder> {
    using Holder::Holder;
};

// Builds the message set used by every syndrome check in this class. Each format string receives,
// in turn, the reason, the given and expected lengths, and the reason for a batch.
DecodeMessages texts() {
    DecodeMessages m{"Invalid syndrome: {}", "Syndrome length {} != n_checks {}", "Invalid syndromes: {}"};
    // A rank of -1 is the same value that borrow_bytes receives below for single syndromes. Those
    // may come in any shape, as long as they hold n_checks bytes.
    m.syndrome_ndim = -1;
    m.batch_ndim = -1;  // a batch of any other rank gets the shape message
    return m;
}
// Built once during static initialisation and shared by decode, batch_decode, decode_timed and
// bp_decode.
const DecodeMessages kTexts = texts();

// Maps the schedule enum to the string the bp_method property returns. Exact breaks out of the
// switch, so the return after it also covers any value outside the three enumerators.
const char* method_name(BpMethod m) {
    switch (m) {
        case BpMethod::MinSum: return "min_sum";
        case BpMethod::Relay: return "relay";
        case BpMethod::Exact: break;
    }
    return "exact";
}

}  // namespace

// Registers BPOSDDecoder on module m. Construction converts and checks every argument first; the
// remaining methods validate their input before taking the borrow and allocating the output.
void register_bp_osd(nb::module_& m) {
    using T = PyBPOSDDecoder;
    auto cls = bind_class<T>(
        m, "BPOSDDecoder", "BPOSDDecoder(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)",
        "Belief propagation on the Tanner graph followed by ordered-statistics decoding, for codes\n"
        "whose checks have any weight and whose qubits sit in any number of checks.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures; n_qubits may be None\n"
        "(largest listed index + 1). error_rate is the i.i.d. physical error rate (a non-finite\n"
        "value means 0.1; others are clamped to [1e-10, 0.9999999999]). bp_method is \"exact\"\n"
        "(sum-product, the default), \"min_sum\" or \"relay\" (check-serial sum-product). osd_order\n"
        "W > 0 adds a sweep over flips of up to min(W, 8) of the max(2W, 6) least reliable qubits.");
    // Every argument is converted before the placement new. A bad argument therefore raises while
    // self is still unconstructed, and no decoder is ever half built.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle error_rate, nb::handle bp_method,
           nb::handle osd_order) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            const double p = to_real(error_rate, "error_rate");
            const std::optional<std::string> method = to_optional_string(bp_method, "bp_method");
            // A missing osd_order becomes 0, which the osd_order property describes as OSD-0.
            const std::size_t order = to_optional_size(osd_order, "osd_order").value_or(0);
            // A missing bp_method is passed as nullopt and left to bp_method_named. The class doc
            // names exact as the default.
            const BpMethod bp = bp_method_named(method ? std::optional<std::string_view>(*method) : std::nullopt);
            new (self) T(std::make_unique<BpOsdDecoder>(std::move(c), n, p, bp, order));
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), "error_rate"_a, "bp_method"_a = nb::none(),
        "osd_order"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None, error_rate: float, "
                "bp_method: str | None = None, osd_order: int | None = None) -> None"),
        "Builds the Tanner graph of check_to_qubits.");
    def_sizes(cls, "Number of data qubits (correction length).", "Number of checks (syndrome length).");
    cls.def_prop_ro("error_rate", [](const T& s) { return s.core().error_rate(); },
                    "The physical error rate after sanitising.");
    cls.def_prop_ro("bp_method", [](const T& s) { return method_name(s.core().method()); },
                    "The BP schedule: exact, min_sum or relay.");
    cls.def_prop_ro("osd_order", [](const T& s) { return s.core().osd_order(); }, "The OSD sweep order (0: OSD-0).");

    // Registers decode with kTexts for shape errors and Report::Yes for timing.
    def_decode(cls, kTexts, Report::Yes,
               "Decodes one syndrome (uint8 array of any shape holding n_checks bytes) into a new\n"
               "correction of n_qubits bytes: up to 50 BP iterations, then OSD.");
    // Registers batch_decode with the same messages; the last lambda gives 0 for every decoder.
    def_batch_rows(cls, "batch_decode", kTexts, Report::Yes,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits)\n"
                   "array on the shared worker pool, with the interpreter lock released.",
                   [](const BpOsdDecoder&) { return std::size_t{0}; });

    cls.def(
        "decode_batch_flat",
        [](T& self, nb::handle syndromes_obj, nb::handle num_shots_obj, nb::handle stride_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const std::size_t num_shots = to_size(num_shots_obj, "num_shots"), stride = to_size(stride_obj, "stride");
            const BpOsdDecoder& d = self.core();
            // Runs before the size checks, so a strided view fails with this message rather than a
            // length mismatch.
            require_contiguous(syn, "Invalid syndromes array: {}");
            // The product is taken in 128 bits so it cannot wrap. For example, 2^33 shots times a
            // stride of 2^33 would give 0 in 64 bits and wrongly match an empty buffer.
            const unsigned __int128 want = static_cast<unsigned __int128>(num_shots) * stride;
            if (want != syn.size)
                throw ValueError(fmt::format("Expected {} bytes for {} shots \u00d7 stride {}, got {}", decimal(want),
                                             num_shots, stride, syn.size));
            // The last shot would reach past the buffer.
            if (num_shots > 0 && stride < d.n_checks())
                throw ValueError(fmt::format("stride {} is smaller than n_checks {}: a shot does not fit", stride,
                                             d.n_checks()));
            // This is also 128-bit, and it is capped at PTRDIFF_MAX before new_zeroed_1d receives
            // it as a size_t.
            const unsigned __int128 out_len = static_cast<unsigned __int128>(num_shots) * d.n_qubits();
            if (out_len > PTRDIFF_MAX)
                throw ValueError(fmt::format("{} shots of {} qubits are too many bytes to allocate", num_shots,
                                             d.n_qubits()));
            // The shared borrow is taken only after all validation, and it lasts until the result
            // is returned.
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            // Allocates a zeroed array of out_len bytes and points out at its data.
            nb::object result = new_zeroed_1d(static_cast<std::size_t>(out_len), out);
            // Each shot starts at syn.data + k·stride, so the stride − n_checks padding bytes
            // after each shot are skipped.
            timed(Report::Yes, num_shots, [&] { d.decode_rows(syn.data, stride, num_shots, out, kSerialRows); });
            return result;
        },
        "syndromes"_a, "num_shots"_a, "stride"_a,
        nb::sig("def decode_batch_flat(self, syndromes: " VELNOR_U8_ARRAY ", num_shots: int, stride: int) -> "
                VELNOR_U8_ARRAY),
        "Decodes num_shots syndromes laid out stride bytes apart in a uint8 array of num_shots *\n"
        "stride bytes (padding bytes are never read) into a new flat array of num_shots * n_qubits\n"
        "bytes, one shot after another on the calling thread.");

    cls.def(
        "decode_timed",
        [](T& self, nb::handle syndrome_obj, nb::handle max_latency_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, -1, false, "syndrome");
            const double max_latency_ms = to_real(max_latency_obj, "max_latency_ms");
            const BpOsdDecoder& d = self.core();
            // Checks the length against n_checks with the kTexts messages before the borrow is
            // taken and anything is allocated.
            check_syndrome(syndrome, d.n_checks(), kTexts);
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            // The latency budget applies to BP only; the docstring says OSD always runs after it.
            d.decode_timed_into(syndrome.span(), {out, d.n_qubits()}, max_latency_ms);
            return result;
        },
        "syndrome"_a, "max_latency_ms"_a,
        nb::sig("def decode_timed(self, syndrome: " VELNOR_U8_ARRAY ", max_latency_ms: float) -> " VELNOR_U8_ARRAY),
        "As decode, but no BP iteration starts once max_latency_ms milliseconds have passed since\n"
        "the call began (0 or less: OSD on the prior); OSD always runs.");

    // Runs BP alone and returns float64 posteriors rather than a correction, so it allocates with
    // new_zeroed_1d_f64.
    cls.def(
        "bp_decode",
        [](T& self, nb::handle syndrome_obj, nb::handle max_iterations_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, -1, false, "syndrome");
            const std::size_t max_iterations = to_size(max_iterations_obj, "max_iterations");
            const BpOsdDecoder& d = self.core();
            check_syndrome(syndrome, d.n_checks(), kTexts);
            BorrowState::Shared borrow(self.borrow);
            double* out = nullptr;
            nb::object result = new_zeroed_1d_f64(d.n_qubits(), out);
            d.bp_posteriors(syndrome.span(), max_iterations, {out, d.n_qubits()});
            return result;
        },
        "syndrome"_a, "max_iterations"_a,
        nb::sig("def bp_decode(self, syndrome: " VELNOR_U8_ARRAY ", max_iterations: int) -> " VELNOR_F64_ARRAY),
        "The n_qubits posterior log-likelihood ratios (float64) after at most max_iterations BP\n"
        "iterations (fewer once no posterior moves by 1e-6); no OSD.");
}

}  // namespace velnor::py
