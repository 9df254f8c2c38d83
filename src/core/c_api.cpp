// The C interface: opaque handles over the Union-Find engine. Nothing may escape these
// functions: every failure becomes a status code (and, for the decode calls, the thread's
// last error).
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/sizes.hpp"
#include "core/decoder.hpp"
#include "core/fast_uf.hpp"
#include "core/uf_core.hpp"
#include "velnor_decoder.h"

// Opaque handle behind velnor_fast_decoder*: it owns one engine whose graph is built from a copy
// of the caller's checks, so the caller's array may be freed after creation. Only
// velnor_fast_decoder_create_ex makes one, and only velnor_fast_decoder_free releases it.
struct velnor_fast_decoder {
    velnor::UnionFindEngine engine;
};

// Reusable working memory for velnor_decode_fast_handle. The decode writes into it through a
// non-const pointer, so repeated decodes can reuse it instead of allocating a scratch per call.
struct velnor_scratch {
    velnor::UfScratch scratch;
};

namespace {

// The last error of velnor_decode_fast and velnor_decode_fast_batch on this thread. Both clear it
// on success, so it is empty unless the latest of those calls failed. velnor_decode_fast_handle
// neither sets nor clears it.
thread_local std::optional<std::string> t_last_error;
// Owns the characters behind the pointer that velnor_last_error_message returns. They stay valid
// until that function is called again on the same thread.
thread_local std::string t_last_error_slot;

// Yields "true" when the pointer is null, so a message reading decoder=true means the decoder
// argument was missing.
const char* tf(const void* p) { return p == nullptr ? "true" : "false"; }

// Divides instead of multiplying, so the test itself cannot wrap; a zero factor never overflows.
// Example: a=2 and b=max/2+1 gives b > max/2, so it returns true.
bool mul_overflows(std::size_t a, std::size_t b) {
    return a != 0 && b > std::numeric_limits<std::size_t>::max() / a;
}

}  // namespace

// Exported symbols get C linkage and default visibility through the GCC/Clang attribute.
#define VELNOR_API extern "C" __attribute__((visibility("default")))

// Reads n_checks rows of exactly check_weight indices, stored back to back in check_qubits.
// hyperedge_policy 0 rejects hyperedges and 1 expands them. Every invalid argument or build
// failure returns null and records no error message.
VELNOR_API velnor_fast_decoder* velnor_fast_decoder_create_ex(const uint32_t* check_qubits, size_t n_checks,
                                                              size_t check_weight, size_t n_qubits,
                                                              int32_t hyperedge_policy) noexcept {
    if (check_qubits == nullptr) return nullptr;
    if (hyperedge_policy != 0 && hyperedge_policy != 1) return nullptr;
    if (check_weight == 0) return nullptr;
    // This must run before the 32-bit bound below, which multiplies the same two factors.
    if (mul_overflows(n_checks, check_weight)) return nullptr;
    // Checks and listings are 32-bit indices in the graph: refuse more before copying them.
    if (n_checks >= UINT32_MAX || n_checks * check_weight > UINT32_MAX) return nullptr;
    try {
        // Estimates the copy before allocating anything: per check, a vector header, two pointers
        // of overhead and its check_weight indices.
        velnor::sizes::require_memory(
            n_checks * (sizeof(std::vector<uint32_t>) + 2 * sizeof(void*) + check_weight * sizeof(uint32_t)),
            "the check copy");
        velnor::Checks checks(n_checks);
        for (std::size_t i = 0; i < n_checks; ++i)
            checks[i].assign(check_qubits + i * check_weight, check_qubits + (i + 1) * check_weight);
        const auto policy = hyperedge_policy == 1 ? velnor::HyperedgePolicy::BestEffortVerified
                                                  : velnor::HyperedgePolicy::Reject;
        // CheckGraph::build throws ValueError for bad indices or a rejected hyperedge; the
        // catch-all below turns that into a null return.
        return new velnor_fast_decoder{velnor::UnionFindEngine(velnor::CheckGraph::build(checks, n_qubits, policy))};
    } catch (const std::bad_alloc&) {
        std::abort();  // allocation failure aborts, as everywhere in the library
    } catch (...) {
        // Build and validation failures, such as an index at or above n_qubits or a hyperedge
        // under Reject, end here as null.
        return nullptr;
    }
}

// Equivalent to the _ex form with policy 0, which is Reject.
VELNOR_API velnor_fast_decoder* velnor_fast_decoder_create(const uint32_t* check_qubits, size_t n_checks,
                                                           size_t check_weight, size_t n_qubits) noexcept {
    return velnor_fast_decoder_create_ex(check_qubits, n_checks, check_weight, n_qubits, 0);
}

// Deleting a null handle does nothing, so freeing null is allowed.
VELNOR_API void velnor_fast_decoder_free(velnor_fast_decoder* decoder) noexcept { delete decoder; }

// The function is noexcept, so an allocation failure in new ends the process rather than returning
// null.
VELNOR_API velnor_scratch* velnor_create_scratch(void) noexcept { return new velnor_scratch{}; }

VELNOR_API void velnor_free_scratch(velnor_scratch* scratch) noexcept { delete scratch; }

// Return codes: -1 for any null pointer, -2 when the lengths do not equal the graph's check and
// qubit counts, and 0 on success. The two error codes also set the thread's last error.
VELNOR_API int32_t velnor_decode_fast(const velnor_fast_decoder* decoder, const uint8_t* syndrome,
                                      size_t syndrome_len, uint8_t* correction, size_t correction_len) noexcept {
    if (decoder == nullptr || syndrome == nullptr || correction == nullptr) {
        t_last_error = fmt::format("velnor_decode_fast: null pointer (decoder={}, syndrome={}, correction={})",
                                   tf(decoder), tf(syndrome), tf(correction));
        return -1;
    }
    const velnor::CheckGraph& g = decoder->engine.graph();
    // Both lengths must match exactly; a longer buffer is also refused.
    if (syndrome_len != g.n_checks || correction_len != g.n_qubits) {
        t_last_error = fmt::format(
            "velnor_decode_fast: length mismatch (syndrome_len={} != n_checks={}, or correction_len={} != n_qubits={})",
            syndrome_len, g.n_checks, correction_len, g.n_qubits);
        return -2;
    }
    {
        // A scratch of its own: this call is the allocate-per-call path by contract;
        // velnor_decode_fast_handle is the allocation-free one.
        velnor::UfScratch scratch;
        // decode_auto writes the whole correction, one byte per qubit.
        velnor::decode_auto(g, {syndrome, syndrome_len}, scratch, {correction, correction_len});
    }
    // After a success, velnor_last_error_message returns null until a later call fails.
    t_last_error.reset();
    return 0;
}

// Syndromes lie back to back, n_checks bytes each, and corrections are written n_qubits bytes
// each. No buffer lengths are passed, so the caller supplies batch_size*n_checks and
// batch_size*n_qubits bytes. -3 means one of those products overflows size_t.
VELNOR_API int32_t velnor_decode_fast_batch(const velnor_fast_decoder* decoder, const uint8_t* syndromes,
                                            size_t batch_size, uint8_t* corrections_out) noexcept {
    if (decoder == nullptr || syndromes == nullptr || corrections_out == nullptr) {
        t_last_error =
            fmt::format("velnor_decode_fast_batch: null pointer (decoder={}, syndromes={}, corrections_out={})",
                        tf(decoder), tf(syndromes), tf(corrections_out));
        return -1;
    }
    const velnor::CheckGraph& g = decoder->engine.graph();
    if (mul_overflows(batch_size, g.n_checks)) {
        t_last_error = fmt::format("velnor_decode_fast_batch: batch_size {} * n_checks {} overflows usize",
                                   batch_size, g.n_checks);
        return -3;
    }
    if (mul_overflows(batch_size, g.n_qubits)) {
        t_last_error = fmt::format("velnor_decode_fast_batch: batch_size {} * n_qubits {} overflows usize",
                                   batch_size, g.n_qubits);
        return -3;
    }
    // Rows are split by their stride g.n_checks; the correction layout follows from the engine's
    // graph.
    decoder->engine.decode_rows(syndromes, g.n_checks, batch_size, corrections_out, velnor::fast_min_task(g));
    t_last_error.reset();
    return 0;
}

// The correction length is taken from the graph's n_qubits and is not passed in, so the buffer
// must hold that many bytes. No path here touches the thread's last error.
VELNOR_API int32_t velnor_decode_fast_handle(const velnor_fast_decoder* decoder, const uint8_t* syndrome,
                                             size_t syndrome_len, velnor_scratch* scratch, uint8_t* correction) noexcept {
    if (decoder == nullptr || syndrome == nullptr || scratch == nullptr || correction == nullptr) return -1;
    const velnor::CheckGraph& g = decoder->engine.graph();
    if (syndrome_len != g.n_checks) return -2;
    velnor::decode_auto(g, {syndrome, syndrome_len}, scratch->scratch, {correction, g.n_qubits});
    return 0;
}

// Returns null when no decode error is pending on this thread.
VELNOR_API const char* velnor_last_error_message(void) noexcept {
    if (!t_last_error) return nullptr;
    // A fresh string each time: the previous pointer is released, as documented.
    std::string fresh = t_last_error->find('\0') != std::string::npos ? std::string("<error message contained NUL>")
                                                                       : *t_last_error;
    // The swap puts the new copy in the slot; the old text leaves with fresh at return, which
    // invalidates the previous pointer. Messages holding a NUL are replaced so the C string is not
    // cut short.
    t_last_error_slot.swap(fresh);
    return t_last_error_slot.c_str();
}
