// Python classes CUDABatchDecoder and CUDABpOsdDecoder. Each object is tied to the thread that
// made it: its device context is made current on that thread, so every method refuses other
// threads. Batches keep the interpreter lock, which also serialises an object's counters with
// its calls.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <utility>

#include "common/errors.hpp"
#include "gpu/cuda_batch_decoder.hpp"
#include "gpu/cuda_bp_osd_decoder.hpp"
#include "host/decoder_binding.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

using PyCudaBatchDecoder = ThreadBoundHolder<gpu::CudaBatchDecoder>;
using PyCudaBpOsdDecoder = ThreadBoundHolder<gpu::CudaBpOsdDecoder>;

// Error texts for the shared syndrome checks; each {} is filled in by the check that fails.
DecodeMessages batch_texts() {
    DecodeMessages m{"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}"};
    // Set after construction, so it replaces the rank that the three-text constructor leaves in
    // place.
    m.batch_ndim = -1;  // any rank reaches the shape check, which names the shape it needs
    return m;
}
// Built once, when the module loads, and shared by both classes' batch_decode.
const DecodeMessages kTexts = batch_texts();

/// batch_decode of a GPU class: checked and borrowed under the interpreter lock, which the
/// device work keeps (the object's context is current on this thread only).
template <class Cls>
void def_gpu_batch(Cls& cls, const char* doc) {
    using T = typename Cls::Type;
    // Batch work keeps the interpreter lock throughout, because the object's context is current
    // only on this thread.
    cls.def(
        "batch_decode",
        [](T& self, nb::handle syndromes_obj) {
            // Comes first, so a call from another thread is refused before the syndromes are read.
            auto& d = self.use();
            // Borrows the array's memory rather than copying it, and refuses arrays that cannot be
            // read that way.
            const Bytes syn = borrow_bytes(syndromes_obj, kTexts.batch_ndim, false, "syndromes");
            // Derives the shot count from the array against n_checks, raising with kTexts when the
            // shapes disagree.
            const std::size_t batch = check_batch(syn, d.n_checks(), kTexts);
            // Holds a shared borrow of the object for the rest of the call, until the corrections
            // are written.
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            // Allocates the zero-filled (batch, n_qubits) result and points out at its bytes,
            // which the decoder then fills.
            nb::object result = new_zeroed_2d(batch, d.n_qubits(), out);
            // Never throws for a device failure; the CPU decoder writes the rows instead.
            d.batch_decode(static_cast<const uint8_t*>(syn.data), batch, out);
            return result;
        },
        "syndromes"_a, nb::sig("def batch_decode(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY), doc);
}

/// n_qubits and n_checks, on the creating thread only.
template <class Cls>
void def_gpu_sizes(Cls& cls) {
    using T = typename Cls::Type;
    // Each size goes through use(), so even reading it from another thread is refused.
    cls.def_prop_ro(
        "n_qubits", [](T& self) { return self.use().n_qubits(); }, "Number of data qubits.");
    cls.def_prop_ro(
        "n_checks", [](T& self) { return self.use().n_checks(); }, "Number of checks.");
}

}  // namespace

void register_cuda_batch_decoder(nb::module_& m) {
    using T = PyCudaBatchDecoder;
    auto cls = bind_class<T>(
        m, "CUDABatchDecoder", "CUDABatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
        "Union-Find over batches of syndromes on an NVIDIA GPU, one device thread per shot, with\n"
        "a CPU Union-Find decoder over the same graph for small batches and for every GPU failure.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures; no qubit may be in\n"
        "more than two checks. n_qubits may be None (largest listed index + 1). edge_weights gives\n"
        "one weight per qubit for weighted growth. Construction needs the CUDA driver and NVRTC;\n"
        "every construction error is a RuntimeError. Only the creating thread may use the object.");
    // The arguments are turned into C++ values before the lock is released, because converting
    // them reads Python objects.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle edge_weights) {
            Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            std::optional<std::vector<double>> w;
            // None leaves w empty, which selects unweighted growth.
            if (!edge_weights.is_none()) w = to_doubles(edge_weights, "edge_weights");
            std::unique_ptr<gpu::CudaBatchDecoder> core;
            {
                // Opening the driver and compiling the kernels take a while.
                nb::gil_scoped_release nogil;
                // Only C++ values cross into the unlocked section, so other Python threads can run
                // while the driver opens and the kernels compile.
                core = std::make_unique<gpu::CudaBatchDecoder>(c, n, std::move(w));
            }
            // Constructs the holder in place only after the decoder exists; a throwing constructor
            // leaves self unconstructed and the RuntimeError reaches Python.
            new (self) T(std::move(core), "CUDABatchDecoder");
        },
        "check_to_qubits"_a, "n_qubits"_a = nb::none(), "edge_weights"_a = nb::none(),
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None = None, "
                "edge_weights: " VELNOR_FLOATS " | None = None) -> None"),
        "Opens the device, compiles the kernel (once per process and compute capability) and\n"
        "uploads the check graph.");

    def_gpu_batch(cls,
                  "Decodes a C-contiguous (batch, n_checks) uint8 array (bit 0 of each byte is the\n"
                  "detection) into a new (batch, n_qubits) array: on the GPU for batches of at least 8 shots\n"
                  "on large codes (500 edges, or 200000 output bytes), on the CPU otherwise and whenever\n"
                  "the GPU fails.");
    // Goes through use() like every other method, so only the creating thread may reset.
    cls.def(
        "reset", [](T& self) { self.use().reset(); }, nb::sig("def reset(self) -> None"),
        "Clears degradation, the failure counters and the probe count; gpu_recoveries is kept.");
    // Releases the interpreter lock, since the check opens the driver and NVRTC libraries.
    cls.def_static(
        "is_available", []() { return gpu::cuda_is_available(); }, nb::call_guard<nb::gil_scoped_release>(),
        nb::sig("def is_available() -> bool"), "Same as cuda_is_available().");

    def_gpu_sizes(cls);
    cls.def_prop_ro(
        "device_name", [](T& self) { return self.use().device_name(); },
        "The device's name as the driver reports it.");
    // Returned as a (major, minor) pair, which becomes a Python tuple through the pair conversion.
    cls.def_prop_ro(
        "compute_capability",
        [](T& self) {
            auto& d = self.use();
            return std::make_pair(d.cc_major(), d.cc_minor());
        },
        "The device's (major, minor).");
    cls.def_prop_ro(
        "consecutive_failures", [](T& self) { return self.use().consecutive_failures(); }, "GPU failures since the last GPU success.");
    cls.def_prop_ro(
        "total_failures", [](T& self) { return self.use().total_failures(); }, "GPU failures since construction or reset().");
    cls.def_prop_ro(
        "gpu_recoveries", [](T& self) { return self.use().gpu_recoveries(); }, "Successful probes that ended a degraded spell.");
    cls.def_prop_ro(
        "is_degraded", [](T& self) { return self.use().is_degraded(); },
        "Whether batches go to the CPU, with a GPU probe on every tenth call.");
}

// Binds the BP-OSD class; only construction, batch decoding and the two sizes are exposed to
// Python.
void register_cuda_bp_osd_decoder(nb::module_& m) {
    using T = PyCudaBpOsdDecoder;
    auto cls = bind_class<T>(
        m, "CUDABpOsdDecoder", "CUDABpOsdDecoder(check_to_qubits, n_qubits, error_rate)",
        "BP-OSD over batches of syndromes of any code on an NVIDIA GPU, one device thread per shot:\n"
        "20 min-sum iterations, then order-0 OSD. A CPU BPOSDDecoder over the same code answers\n"
        "whenever the GPU fails; the two need not agree.\n\n"
        "check_to_qubits lists, for every check, the data qubits it measures; n_qubits may be None\n"
        "(largest listed index + 1). error_rate is the i.i.d. physical error rate, clamped to\n"
        "[1e-10, 0.9999999999]. Construction needs the CUDA driver and NVRTC; every construction\n"
        "error is a RuntimeError. Only the creating thread may use the object.");
    // Unlike CUDABatchDecoder, n_qubits has no default here: it must be passed, though it may be
    // None.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle n_qubits, nb::handle error_rate) {
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            // Passed on as given; the clamp to [1e-10, 0.9999999999] is applied by the decoder.
            const double p = to_real(error_rate, "error_rate");
            std::unique_ptr<gpu::CudaBpOsdDecoder> core;
            {
                // Opening the driver and compiling the kernels take a while.
                nb::gil_scoped_release nogil;
                // Uses the default driver names, so Python always opens the system driver.
                core = std::make_unique<gpu::CudaBpOsdDecoder>(c, n, p);
            }
            new (self) T(std::move(core), "CUDABpOsdDecoder");
        },
        "check_to_qubits"_a, "n_qubits"_a.none(), "error_rate"_a,
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", n_qubits: int | None, "
                "error_rate: float) -> None"),
        "Opens the device, compiles the kernel (once per process and compute capability) and\n"
        "uploads the code.");
    // Shares the same checks, borrowing and lock rules as CUDABatchDecoder's batch_decode.
    def_gpu_batch(cls,
                  "Decodes a C-contiguous (batch, n_checks) uint8 array (bit 0 of each byte is the\n"
                  "detection) into a new (batch, n_qubits) array on the GPU; the CPU decoder answers\n"
                  "when the GPU fails, and after three failures in a row every call but each tenth.");
    // Only the two sizes are exposed; the failure counters and degradation state are not readable
    // from Python.
    def_gpu_sizes(cls);
}

}  // namespace velnor::py
