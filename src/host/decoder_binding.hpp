// The binding kit of decoder classes. A class is a Holder around its core decoder (any
// implementation of the shared decoder interface) and a table of its message texts; the
// def_* helpers add the methods every decoder class shares, each doing the borrow of its
// arrays, the shape checks in the class's own words, the instance borrow, the result
// allocation, the interpreter-lock release for batches and the latency report in one place.
// A new class therefore writes its docstrings and its distinctive methods only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/decoder.hpp"
#include "host/py_support.hpp"
#include "measure/metrics.hpp"

namespace velnor::py {

/// The texts a class uses for the checks the kit performs.
struct DecodeMessages {
    const char* invalid_syndrome;   ///< single syndrome not contiguous: "... {}"
    const char* syndrome_length;    ///< "... {} ... {}" with (length, n_checks)
    const char* invalid_syndromes;  ///< batch array not contiguous: "... {}"
    const char* batch_shape = "Expected shape (batch, {}), got {}";  ///< (n_checks, shape)
    /// Rank the batch array is borrowed with; -1 accepts any rank and lets batch_shape
    /// report it.
    int batch_ndim = 2;
    /// Rank the single syndrome is borrowed with; -1 accepts any shape holding n_checks
    /// elements.
    int syndrome_ndim = 1;
};

/// Whether a method reports to the latency recorder.
enum class Report : bool { No = false, Yes = true };

/// Python-side state of a decoder class: its core decoder and the borrow tracking that keeps
/// exclusive methods (weight setters) away from decodes running without the interpreter lock.
template <class Core>
struct Holder {
    std::unique_ptr<Core> ptr;
    BorrowState borrow;

    explicit Holder(std::unique_ptr<Core> p) : ptr(std::move(p)) {}
    Core& core() { return *ptr; }
    const Core& core() const { return *ptr; }
};

/// A holder whose core may be used only from the thread that made it (a GPU decoder's device
/// context is current on that thread): `use()` refuses every other thread with
/// "{class name} can only be used from the thread that created it".
template <class Core>
struct ThreadBoundHolder : Holder<Core> {
    ThreadBoundHolder(std::unique_ptr<Core> p, const char* class_name)
        : Holder<Core>(std::move(p)), name(class_name) {}
    const char* name;
    std::thread::id owner = std::this_thread::get_id();

    Core& use() {
        if (std::this_thread::get_id() != owner)
            throw RuntimeError(fmt::format("{} can only be used from the thread that created it", name));
        return this->core();
    }
};

/// Runs `work` and, when asked, reports `shots` and its elapsed time.
template <class Work>
void timed(Report report, std::size_t shots, Work&& work) {
    if (report == Report::No) {
        work();
        return;
    }
    metrics::Stopwatch sw;
    work();
    metrics::record_decode(shots, sw.elapsed_us());
}

/// Checks a single syndrome: contiguous, n_checks bytes.
inline void check_syndrome(const Bytes& s, std::size_t n_checks, const DecodeMessages& m) {
    require_contiguous(s, m.invalid_syndrome);
    if (s.size != n_checks) throw ValueError(fmt::format(fmt::runtime(m.syndrome_length), s.size, n_checks));
}

/// Checks a batch: contiguous, shape (batch, n_checks); returns the batch size.
inline std::size_t check_batch(const Bytes& s, std::size_t n_checks, const DecodeMessages& m) {
    require_contiguous(s, m.invalid_syndromes);
    if (s.ndim != 2 || s.shape[1] != n_checks)
        throw ValueError(fmt::format(fmt::runtime(m.batch_shape), n_checks, shape_string(s)));
    return s.shape[0];
}

/// decode(syndrome) -> new correction: the core's decode_into on the calling thread, with the
/// interpreter lock held.
template <class H>
void def_decode(nb::class_<H>& cls, const DecodeMessages& m, Report report, const char* doc) {
    cls.def(
        "decode",
        [m, report](H& self, nb::handle syndrome_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, m.syndrome_ndim, false, "syndrome");
            const auto& d = self.core();
            check_syndrome(syndrome, d.n_checks(), m);
            BorrowState::Shared borrow(self.borrow);
            uint8_t* out = nullptr;
            nb::object result = new_zeroed_1d(d.n_qubits(), out);
            // A Python caller is never inside a pool leaf: the pool never calls into the interpreter.
            timed(report, 1, [&] { d.decode_into(syndrome.span(), {out, d.n_qubits()}, DecodeContext{}); });
            return result;
        },
        nb::arg("syndrome"), nb::sig("def decode(self, syndrome: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY), doc);
}

/// One syndrome decoded by run(core, syndrome, correction) with the interpreter lock held and
/// the instance borrowed exclusively: for decoders whose decode rewrites state of their own, or
/// must not overlap one of their batches running without the lock.
template <class H, class Run>
nb::object decode_single_exclusive(H& self, nb::handle syndrome_obj, const DecodeMessages& m, Run&& run) {
    const Bytes syndrome = borrow_bytes(syndrome_obj, m.syndrome_ndim, false, "syndrome");
    auto& d = self.core();
    check_syndrome(syndrome, d.n_checks(), m);
    BorrowState::Exclusive borrow(self.borrow);
    uint8_t* out = nullptr;
    nb::object result = new_zeroed_1d(d.n_qubits(), out);
    run(d, syndrome.span(), std::span<uint8_t>(out, d.n_qubits()));
    return result;
}

/// decode_into(syndrome, correction): as decode, into a caller array of n_qubits bytes.
template <class H>
void def_decode_into(nb::class_<H>& cls, const DecodeMessages& m, Report report, const char* doc) {
    cls.def(
        "decode_into",
        [m, report](H& self, nb::handle syndrome_obj, nb::handle correction_obj) {
            const Bytes syndrome = borrow_bytes(syndrome_obj, 1, false, "syndrome");
            const Bytes correction = borrow_bytes(correction_obj, 1, true, "correction");
            require_disjoint(syndrome, correction, "correction");
            const auto& d = self.core();
            check_syndrome(syndrome, d.n_checks(), m);
            require_contiguous(correction, "Invalid correction array: {}");
            if (correction.size != d.n_qubits())
                throw ValueError(fmt::format("Correction buffer length ({}) does not match n_qubits ({})",
                                             correction.size, d.n_qubits()));
            BorrowState::Shared borrow(self.borrow);
            timed(report, 1, [&] { d.decode_into(syndrome.span(), correction.writable_span(), DecodeContext{}); });
        },
        nb::arg("syndrome"), nb::arg("correction"),
        nb::sig("def decode_into(self, syndrome: " VELNOR_U8_ARRAY ", correction: " VELNOR_U8_ARRAY ") -> None"), doc);
}

/// The body of every batch method once its array is borrowed and checked: a new (batch,
/// n_qubits) array filled by run(core, syndromes, corrections, batch) without the
/// interpreter lock, while the instance and the input stay borrowed.
template <class H, class Run>
nb::object run_batch(H& self, const Bytes& syn, std::size_t batch, Report report, Run&& run) {
    const auto& d = self.core();
    BorrowState::Shared borrow(self.borrow);
    uint8_t* out = nullptr;
    nb::object result = new_zeroed_2d(batch, d.n_qubits(), out);
    ReleasedArrays held;
    held.read(syn);
    {
        nb::gil_scoped_release nogil;
        timed(report, batch, [&] { run(d, static_cast<const uint8_t*>(syn.data), out, batch); });
    }
    return result;
}

/// A batch method `name(syndromes)` -> new (batch, n_qubits) array: borrows and checks the
/// array in the class's words, then run_batch.
template <class H, class Run>
void def_batch(nb::class_<H>& cls, const char* name, const DecodeMessages& m, Report report, const char* doc, Run run) {
    const std::string sig = fmt::format("def {}(self, syndromes: " VELNOR_U8_ARRAY ") -> " VELNOR_U8_ARRAY, name);
    cls.def(
        name,
        [m, report, run](H& self, nb::handle syndromes_obj) {
            const Bytes syn = borrow_bytes(syndromes_obj, m.batch_ndim, false, "syndromes");
            const std::size_t batch = check_batch(syn, self.core().n_checks(), m);
            return run_batch(self, syn, batch, report, run);
        },
        nb::arg("syndromes"), nb::sig(sig.c_str()), doc);
}

/// The usual batch: the core's decode_rows over tight rows with leaves of `min_task(core)`
/// rows (0: the core's own default).
template <class H, class MinTask>
void def_batch_rows(nb::class_<H>& cls, const char* name, const DecodeMessages& m, Report report, const char* doc,
                    MinTask min_task) {
    def_batch(cls, name, m, report, doc, [min_task](const auto& d, const uint8_t* in, uint8_t* out, std::size_t batch) {
        d.decode_rows(in, d.n_checks(), batch, out, min_task(d));
    });
}

/// Read-only n_qubits and n_checks.
template <class H>
void def_sizes(nb::class_<H>& cls, const char* qubits_doc, const char* checks_doc) {
    cls.def_prop_ro("n_qubits", [](const H& s) { return s.core().n_qubits(); }, qubits_doc);
    cls.def_prop_ro("n_checks", [](const H& s) { return s.core().n_checks(); }, checks_doc);
}

}  // namespace velnor::py
