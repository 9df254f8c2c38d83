// Python class SparseBlossomDecoder. Decodes and the radix search take shared borrows; the
// two methods that rewrite costs (decode_with_weights, set_weight_scale) take exclusive ones,
// so costs cannot change under a batch running with the interpreter lock released.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "matching/sparse_blossom.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Holder supplies core(), which gives the wrapped decoder, and the borrow state that the methods
// below lock. Its constructors are inherited.
struct PySparseBlossomDecoder : Holder<SparseBlossomDecoder> {
    using Holder::Holder;
};

// Message formats for a bad syndrome, a length mismatch (given length, then expected) and bad
// batch input. They are shared by check_syndrome, def_decode and def_batch_rows.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}"};

}  // namespace

// Adds the class with its constructor, the single and batch decodes, the weighted decode, the
// scale setter and the radix search.
void register_sparse_blossom(nb::module_& m) {
    using T = PySparseBlossomDecoder;
    auto cls = bind_class<T>(
        m, "SparseBlossomDecoder",
        "SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Matching decoder on small integer edge costs: every pair of defects is joined by its\n"
        "integer shortest path, the candidate pairs (and the boundary) are matched exactly, and\n"
        "the paths of matched pairs are flipped. Syndromes it does not settle faithfully are\n"
        "decoded by an embedded BlossomDecoder built from the same code.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures. n_qubits defaults\n"
        "to the largest listed index + 1. A positive finite edge_weights[q] makes qubit q cost\n"
        "that weight (truncated) at the default scale; other qubits cost 1.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            // All three arguments are converted and validated before anything is constructed, so a
            // bad argument leaves self unconstructed.
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            // ws views *w, which lives until the end of this lambda. When no weights are passed,
            // it stays nullopt and the constructor applies its defaults.
            std::optional<std::span<const double>> ws;
            if (w) ws = std::span<const double>(*w);
            // Placement-new builds the Holder in the storage that the binding gives for self.
            new (self) T(std::make_unique<SparseBlossomDecoder>(c, n, ws));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "edge_weights: " VELNOR_FLOATS " | None = None) -> None"),
        "Builds the integer-cost adjacency and the embedded BlossomDecoder.");

    // Report::Yes times the call and reports one decode.
    def_decode(cls, kTexts, Report::Yes,
               "Decodes one syndrome (1-D uint8, n_checks bytes) into a new correction of n_qubits bytes.");

    cls.def(
        "decode_with_weights",
        [](T& self, nb::handle syndrome_obj, nb::handle weights_obj) {
            // Both arguments are converted and the syndrome length is checked against n_checks
            // before the exclusive borrow is taken.
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            const auto weights = to_index_value_pairs(weights_obj, "weights");
            SparseBlossomDecoder& d = self.core();
            check_syndrome(syndrome, d.n_checks(), kTexts);
            // The borrow is held until the lambda returns, so it covers the decode and the
            // allocation of the result.
            BorrowState::Exclusive borrow(self.borrow);
            uint8_t* out = nullptr;
            // result starts as n_qubits zero bytes, and out points at its data, which the decode
            // writes in place.
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            // Timed and reported as one decode, like decode.
            timed(Report::Yes, 1, [&] { d.decode_with_weights(syndrome.span(), weights, {out, d.n_qubits()}); });
            return result;
        },
        "syndrome"_a, "weights"_a, nb::sig("def decode_with_weights(self, syndrome: " VELNOR_U8_ARRAY ", weights: "
                "collections.abc.Sequence[tuple[int, float]]) -> " VELNOR_U8_ARRAY),
        "Decodes with per-qubit weights given as (qubit, weight) pairs: each weight w becomes the\n"
        "cost scale / w (0 gives the largest cost, a negative weight the base cost 1). Afterwards\n"
        "every qubit is back at the base cost, construction-time weights included. Fails while a\n"
        "batch of this instance is running on another thread.");

    cls.def(
        "set_weight_scale",
        [](T& self, nb::handle scale_obj) {
            // The scale is converted before the borrow, so a conversion error never takes the
            // exclusive lock.
            const double scale = to_real(scale_obj, "scale");
            BorrowState::Exclusive borrow(self.borrow);
            self.core().set_weight_scale(scale);
        },
        "scale"_a, nb::sig("def set_weight_scale(self, scale: float) -> None"),
        "Sets the fixed-point scale (default 1000.0) that turns weights into costs. Values that\n"
        "are not positive and finite are ignored.");

    cls.def(
        "k_nearest_via_radix",
        [](T& self, nb::handle defects_obj, nb::handle k_obj) {
            const std::vector<uint32_t> defects = to_u32_list(defects_obj, "defects", "a sequence of check indices");
            const std::size_t k = to_size(k_obj, "k");
            // A shared borrow lets this search run alongside decodes and other searches, but not
            // during a cost rewrite.
            BorrowState::Shared borrow(self.borrow);
            const auto found = self.core().k_nearest_via_radix(defects, k);
            nb::list out;
            // Each result keeps its field order in the tuple: source, target, distance,
            // observables.
            for (const RadixNeighbour& r : found)
                out.append(nb::make_tuple(r.source, r.target, r.distance, r.observables));
            return out;
        },
        "defects"_a, "k"_a, nb::sig("def k_nearest_via_radix(self, defects: collections.abc.Sequence[int], k: int) -> "
                "list[tuple[int, int, int, int]]"),
        "For each listed check (in order), its k nearest other listed checks by integer path\n"
        "cost, as (source, target, distance, observables) tuples sorted by distance (ties keep\n"
        "discovery order). observables ORs 1 << (q % 64) over the qubits q of the path.");

    def_batch_rows(cls, "batch_decode", kTexts, Report::Yes,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array,\n"
                   "one row per task on the shared worker pool, with the interpreter lock released.",
                   [](const SparseBlossomDecoder&) { return std::size_t{0}; });
}

}  // namespace velnor::py
