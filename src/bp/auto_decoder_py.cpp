// Python class AutoDecoder: a backend chosen at construction, every decode forwarded to it.
// Batches run the backend's own batched path with the interpreter lock released; the strided
// method decodes padded rows in place (the backend never reads the padding).
#include <fmt/format.h>

#include "bp/auto_decoder.hpp"
#include "common/errors.hpp"
#include "core/utils.hpp"
#include "host/decoder_binding.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Python-side holder type; every method below reaches the decoder through its core() accessor.
struct PyAutoDecoder : Holder<AutoDecoder> {
    using Holder::Holder;
};

// Builds the message set once, for the single decode and for batch_decode: batch_decode formats
// batch_shape with n_checks and the shape string, and passes invalid_syndromes to
// require_contiguous.
DecodeMessages texts() {
    // The syndrome length is checked here, before forwarding: backends differ in what they
    // make of a wrong length (zeros or a decode of nothing), and neither is an answer.
    DecodeMessages m{"Invalid syndrome array: {}", "Syndrome length {} != n_checks {}", "Invalid syndromes array: {}",
                     "syndromes must have shape (batch, {}), got {}", -1};
    m.syndrome_ndim = -1;
    return m;
}
// Built once during static initialisation, so every binding shares one copy instead of rebuilding
// the messages per call.
const DecodeMessages kTexts = texts();

/// Decodes `batch` rows `stride` bytes apart through the backend's batched path into a new
/// (batch, n_qubits) array, without the interpreter lock.
nb::object decode_rows_unlocked(PyAutoDecoder& self, const Bytes& syn, std::size_t batch, std::size_t stride) {
    // The output check runs before run_batch, so it happens before any rows are decoded.
    self.core().check_output(batch);
    // The lambda captures stride by value and hands the backend the row pointer, the stride and
    // the row count. For example, batch 3 with stride 64 gives rows starting at bytes 0, 64 and
    // 128 of the input; batch_decode passes stride = n_checks, so its rows are packed end to end.
    return run_batch(self, syn, batch, Report::No, [stride](const AutoDecoder& d, const uint8_t* in, uint8_t* out,
                                                            std::size_t rows) { d.decode_rows(in, stride, rows, out); });
}

}  // namespace

void register_auto_decoder(nb::module_& m) {
    using T = PyAutoDecoder;
    // The class docstring records the backend selection order; the selection itself happens inside
    // the AutoDecoder constructor.
    auto cls = bind_class<T>(
        m, "AutoDecoder",
        "AutoDecoder(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)",
        "Decoder that picks one backend from the workload at construction and forwards every\n"
        "decode to it. The choice, in this order:\n\n"
        "1. is_qldpc: \"BP-OSD\" (error rate max(noise_rate, 1e-6), exact BP, OSD order 0).\n"
        "2. batch_size > 1024: \"CPUBatch\" (Union-Find); for a code Union-Find refuses (hyperedges),\n"
        "   \"SparseBlossom\" when distance >= 13, else Union-Find's error is raised.\n"
        "3. distance <= 3 and n_qubits <= 16: \"LookupTable\" (empty table, so its Union-Find fallback\n"
        "   answers), or \"FastUnionFind\" when the table decoder cannot be built.\n"
        "4. distance <= 5 and noise_rate < 0.05: \"Blossom\"; distance < 13: \"FastUnionFind\";\n"
        "   otherwise \"SparseBlossom\".\n\n"
        "The backend property names the choice. n_qubits defaults to the largest listed index + 1;\n"
        "every backend is built with the same count. Errors of building the backend are raised\n"
        "unchanged.");
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle distance, nb::handle noise_rate,
           nb::handle batch_size, nb::handle is_qldpc) {
            // Every argument is converted before anything is built, so a bad argument raises a
            // ValueError while self is still unconstructed. The conversion order decides which
            // error is reported when several arguments are wrong.
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            const std::size_t dist = to_size(distance, "distance");
            const double noise = to_real(noise_rate, "noise_rate");
            const std::size_t batch = to_size(batch_size, "batch_size");
            const bool qldpc = to_bool(is_qldpc, "is_qldpc");
            // Placement new constructs the holder in the storage the binding provides. Any
            // exception from building the backend passes through unchanged and leaves self
            // unconstructed.
            new (self) T(std::make_unique<AutoDecoder>(c, n, dist, noise, batch, qldpc));
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "distance"_a = 5, "noise_rate"_a = 0.01, "batch_size"_a = 1,
        "is_qldpc"_a = false,
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "distance: int = 5, noise_rate: float = 0.01, batch_size: int = 1, is_qldpc: bool = False) -> None"),
        "Chooses and builds the backend.");
    def_sizes(cls, "Number of data qubits (correction length).", "Number of checks (syndrome length).");
    // Returns the name the core reports for the backend picked in __init__; it does not change
    // after construction.
    cls.def_prop_ro("backend", [](const T& s) { return s.core().backend_name(); },
                    "Name of the chosen backend: \"FastUnionFind\", \"Blossom\", \"SparseBlossom\", \"BP-OSD\",\n"
                    "\"LookupTable\" or \"CPUBatch\".");

    // Single decodes share kTexts with batch_decode and, like the batch paths, use Report::No.
    def_decode(cls, kTexts, Report::No,
               "Decodes one syndrome (C-contiguous uint8 of any shape holding n_checks bytes) with the\n"
               "backend's single decode into a new correction of n_qubits bytes.");

    cls.def(
        "batch_decode",
        [](T& self, nb::handle syndromes_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const std::size_t nc = self.core().n_checks();
            // Both the rank and the row width are checked before contiguity, so a wrong shape is
            // reported first. For example, with n_checks 24, an array of shape (100, 23) raises
            // the batch_shape message.
            if (syn.ndim != 2 || syn.shape[1] != nc)
                throw ValueError(fmt::format(fmt::runtime(kTexts.batch_shape), nc, shape_string(syn)));
            require_contiguous(syn, kTexts.invalid_syndromes);
            // The array is tight, so the row stride equals n_checks.
            return decode_rows_unlocked(self, syn, syn.shape[0], nc);
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY),
        "Decodes a C-contiguous (batch, n_checks) uint8 array into a new (batch, n_qubits) array with\n"
        "the backend's batched path, with the interpreter lock released.");

    cls.def(
        "batch_decode_strided",
        [](T& self, nb::handle syndromes_obj, nb::handle stride_obj, nb::handle require_alignment_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, -1, false, "syndromes");
            const std::optional<std::size_t> stride_arg = to_optional_size(stride_obj, "stride");
            const bool require_alignment = to_bool(require_alignment_obj, "require_alignment");
            const std::size_t nc = self.core().n_checks();
            // Contrary to batch_decode, the width is not compared with n_checks yet, because rows
            // may carry padding after the syndrome.
            if (syn.ndim != 2) throw ValueError(fmt::format("syndromes must be 2-D, got {}", shape_string(syn)));
            require_contiguous(syn, "syndromes must be C-contiguous: {}");
            const std::size_t batch = syn.shape[0], width = syn.shape[1];
            // With stride None the row width is used, so the default always passes the equality
            // test below.
            const std::size_t stride = stride_arg.value_or(width);
            // A C-contiguous array places rows exactly width bytes apart. Any other stride would
            // make the backend read rows at the wrong offsets, or past the end of the buffer.
            if (stride != width)
                throw ValueError(fmt::format("stride {} must equal the array's row width {}", stride, width));
            // Each row must hold a full syndrome. For example, with n_checks 24, an array of shape
            // (8, 16) is rejected, while (8, 64) decodes the first 24 bytes of each row.
            if (stride < nc) throw ValueError(fmt::format("stride {} is smaller than n_checks {}", stride, nc));
            // The alignment checks run only on request; without them an unaligned buffer is
            // accepted and decodes the same.
            if (require_alignment) {
                // The start address is checked first, then the stride, so a misaligned buffer is
                // reported even when its stride is also wrong.
                const BufferGeometry g = buffer_geometry(syn.data, syn.size, true);
                if (!g.simd_aligned)
                    throw ValueError(fmt::format(
                        "require_alignment: buffer starts at a {}-byte boundary, not {}. Allocate with "
                        "aligned_syndrome_buffer(), or pass require_alignment=False (unaligned input decodes correctly).",
                        g.alignment, kSimdAlign));
                // Row i starts at i × stride, so a stride that is not a multiple of kSimdAlign
                // leaves later rows unaligned even when row 0 is aligned. For example, stride 96
                // with 64-byte alignment puts row 1 at byte 96.
                if (stride % kSimdAlign != 0)
                    throw ValueError(fmt::format(
                        "require_alignment: stride {} is not a multiple of {}, so only every {}th row would start "
                        "aligned. Use aligned_syndrome_buffer({}, {}) for a padded stride.",
                        stride, kSimdAlign, kSimdAlign, batch, nc));
            }
            // stride == n_checks is the tight batch as it is; otherwise the backend reads the first
            // n_checks bytes of every row in place, which decodes exactly as a packed copy would.
            return decode_rows_unlocked(self, syn, batch, stride);
        },
        "syndromes"_a, "stride"_a = nb::none(), "require_alignment"_a = false,
        nb::sig("def batch_decode_strided(self, syndromes: " VELNOR_U8_ARRAY ", stride: int | None = None, "
                "require_alignment: bool = False) -> " VELNOR_U8_ARRAY),
        "Decodes the rows of a padded C-contiguous (batch, stride) uint8 buffer, such as one from\n"
        "aligned_syndrome_buffer(batch, n_checks): each row's first n_checks bytes are its syndrome\n"
        "and the rest is padding that is never read. stride (None: the row width) must equal the\n"
        "row width and be at least n_checks. With require_alignment=True the buffer must start on a\n"
        "64-byte boundary and stride be a multiple of 64; unaligned input decodes identically\n"
        "otherwise. Returns a new (batch, n_qubits) array; the interpreter lock is released.");
}

}  // namespace velnor::py
