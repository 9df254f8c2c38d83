// Python class HybridCascadeDecoder. Single decodes take an exclusive borrow (they may not
// overlap a batch of the same instance running without the interpreter lock); batches take
// shared ones. The counters are the core's atomics, read by the properties.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "matching/cascade_decoder.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Inherits Holder's constructors, so __init__ can placement-construct it from a unique_ptr to the
// core.
struct PyHybridCascadeDecoder : Holder<HybridCascadeDecoder> {
    using Holder::Holder;
};

// A batch of any other rank gets the shape message.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Syndrome length {} != n_checks {}", "Invalid syndromes: {}",
                           "Expected shape (batch, {}), got {}", -1};

using T = PyHybridCascadeDecoder;

/// One syndrome, decoded by `run(core, syndrome, correction)` with the lock held.
template <class Run>
nb::object decode_single(T& self, nb::handle syndrome_obj, Run&& run) {
    // Parsing and length errors use the English templates in kTexts.
    return decode_single_exclusive(self, syndrome_obj, kTexts, std::forward<Run>(run));
}

/// A batch, decoded by `run(core, syndromes, corrections, rows)` without the lock.
template <class Run>
nb::object decode_batch(T& self, nb::handle syndromes_obj, Run&& run) {
    // kTexts.batch_ndim is -1, so the rank is not fixed here and check_batch reports a wrong rank
    // with the shape message.
    const Bytes syn = borrow_bytes(syndromes_obj, kTexts.batch_ndim, false, "syndromes");
    // Returns the row count after checking that each row is n_checks bytes wide.
    const std::size_t batch = check_batch(syn, self.core().n_checks(), kTexts);
    // The callback receives the core, the input and output pointers and the row count.
    return run_batch(self, syn, batch, Report::No, std::forward<Run>(run));
}

}  // namespace

// Registers the class, its constructor, single and batch decodes with and without a deadline, and
// the read-only counter properties.
void register_cascade(nb::module_& m) {
    auto cls = bind_class<T>(
        m, "HybridCascadeDecoder",
        "HybridCascadeDecoder(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, "
        "escalation=None, error_rate=None)",
        "Union-Find in front of an accurate decoder. Union-Find's correction is accepted when it\n"
        "reproduces the syndrome and weighs at most max_accept_weight (default: 3 per defect, at\n"
        "least 4); every other syndrome is escalated to BlossomDecoder (escalation=None or\n"
        "'blossom', with edge_weights) or to BP-OSD (escalation='bposd': exact sum-product, OSD\n"
        "order 0, error_rate default 0.01). A code Union-Find cannot take (a qubit in more than\n"
        "two checks, an empty check, unusable edge_weights) escalates every non-trivial syndrome.\n"
        "Counts accepted and escalated syndromes and the time spent in each stage.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights, nb::handle max_accept_weight,
           nb::handle escalation, nb::handle error_rate) {
            // Every argument is converted before construction, so a conversion error raises before
            // any graph is built.
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            const std::optional<std::size_t> max_w = to_optional_size(max_accept_weight, "max_accept_weight");
            const std::optional<std::string> esc = to_optional_string(escalation, "escalation");
            std::optional<double> rate;
            if (!error_rate.is_none()) rate = to_real(error_rate, "error_rate");
            // The escalation name is resolved before the decoder is built, so a misspelled name
            // throws without building anything. A missing error_rate is left as nullopt for the
            // core's 0.01 default.
            const auto kind = HybridCascadeDecoder::escalation_named(esc);
            std::optional<std::span<const double>> ws;
            // ws views the vector w, which stays alive until the constructor below returns.
            if (w) ws = std::span<const double>(*w);
            new (self) T(std::make_unique<HybridCascadeDecoder>(c, n, ws, max_w, kind, rate));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        "max_accept_weight"_a = nb::none(), "escalation"_a = nb::none(), "error_rate"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "edge_weights: " VELNOR_FLOATS " | None = None, max_accept_weight: int | None = None, "
                "escalation: str | None = None, error_rate: float | None = None) -> None"),
        "Builds the Union-Find prefilter (when the code allows one) and the escalation decoder.");

    cls.def(
        "decode",
        [](T& self, nb::handle syndrome) {
            return decode_single(self, syndrome, [](const HybridCascadeDecoder& d, auto s, auto c) {
                // A Python caller is never inside a pool leaf.
                d.decode_into(s, c, DecodeContext{});
            });
        },
        "syndrome"_a, nb::sig("def decode(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.\n"
        "An all-zero syndrome gives all zeros and moves no counter.");
    cls.def(
        "decode_timed",
        [](T& self, nb::handle syndrome, nb::handle max_latency_ms) {
            // A non-real deadline raises before the syndrome is parsed or any borrow is taken.
            const double ms = to_real(max_latency_ms, "max_latency_ms");
            return decode_single(self, syndrome, [ms](const HybridCascadeDecoder& d, auto s, auto c) {
                d.decode_timed_into(s, c, ms, DecodeContext{});
            });
        },
        "syndrome"_a, "max_latency_ms"_a,
        nb::sig("def decode_timed(self, syndrome: " VELNOR_U8_ARRAY ", max_latency_ms: float) -> " VELNOR_U8_ARRAY),
        "As decode; a BP-OSD escalation stops iterating once max_latency_ms milliseconds have\n"
        "passed (OSD still runs). The prefilter and a Blossom escalation take no deadline.");
    cls.def(
        "batch_decode",
        [](T& self, nb::handle syndromes) {
            // The stride is n_checks because check_batch has validated a contiguous (batch,
            // n_checks) array. min_task is left at 0, the core's default leaf size.
            return decode_batch(self, syndromes, [](const HybridCascadeDecoder& d, const uint8_t* in, uint8_t* out,
                                                    std::size_t rows) { d.decode_rows(in, d.n_checks(), rows, out); });
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array with\n"
        "the interpreter lock released: every row through the prefilter on the shared worker pool,\n"
        "then the declined rows through the escalation decoder (in parallel above three rows).\n"
        "All-zero rows count neither as hits nor as escalations.");
    cls.def(
        "batch_decode_timed",
        [](T& self, nb::handle syndromes, nb::handle max_latency_ms) {
            const double ms = to_real(max_latency_ms, "max_latency_ms");
            return decode_batch(self, syndromes,
                                [ms](const HybridCascadeDecoder& d, const uint8_t* in, uint8_t* out, std::size_t rows) {
                                    // Same path as batch_decode, but every BP-OSD escalation gets
                                    // the deadline ms.
                                    d.decode_rows_timed(in, d.n_checks(), rows, out, ms);
                                });
        },
        "syndromes"_a, "max_latency_ms"_a,
        nb::sig("def batch_decode_timed(self, syndromes: " VELNOR_U8_ARRAY ", max_latency_ms: float) -> "
                VELNOR_U8_ARRAY),
        "As batch_decode, with the deadline of decode_timed on every BP-OSD escalation.");

    // stats() loads all four counters and only one is returned.
    cls.def_prop_ro("prefilter_hits", [](const T& s) { return s.core().stats().prefilter_hits; },
                    "Syndromes answered by the Union-Find prefilter so far.");
    cls.def_prop_ro("escalations", [](const T& s) { return s.core().stats().escalations; },
                    "Syndromes handed to the escalation decoder so far.");
    cls.def_prop_ro(
        "prefilter_hit_rate",
        [](const T& s) {
            // Hits and escalations come from one snapshot, so the ratio stays within 0 to 1.
            const auto st = s.core().stats();
            const double total = static_cast<double>(st.prefilter_hits) + static_cast<double>(st.escalations);
            // Example: 83 hits and 7 escalations give 83 / 90, about 0.922.
            return total == 0.0 ? 0.0 : static_cast<double>(st.prefilter_hits) / total;
        },
        "prefilter_hits / (prefilter_hits + escalations); 0.0 before any counted decode.");
    // Nanoseconds are divided by 1000 to give microseconds; in batches the time is summed over
    // leaves, so it can exceed elapsed time.
    cls.def_prop_ro("prefilter_wall_us", [](const T& s) { return static_cast<double>(s.core().stats().prefilter_ns) / 1000.0; },
                    "Wall-clock microseconds spent in the prefilter, over every decode of this instance.");
    cls.def_prop_ro("escalation_wall_us",
                    [](const T& s) { return static_cast<double>(s.core().stats().escalation_ns) / 1000.0; },
                    "Wall-clock microseconds spent in the escalation decoder, over every decode of this instance.");
}

}  // namespace velnor::py
