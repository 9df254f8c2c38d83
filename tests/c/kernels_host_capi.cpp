// Test-only shared library: the host form of the BP-OSD kernel behind a C ABI, so that a
// Python test can hold it to a NumPy reference through ctypes. Not part of the module.
#include "gpu/kernels_host.hpp"

extern "C" __attribute__((visibility("default"))) void velnor_test_bp_osd_decode_batch_host(
    const uint8_t* syndromes, const uint32_t* check_to_qubits, const uint32_t* c2q_offsets,
    const uint32_t* qubit_to_checks, const uint32_t* q2c_offsets, const uint32_t* c2q_pos, const uint32_t* q2c_pos,
    float llr_prior, uint32_t n_qubits, uint32_t n_checks, uint32_t total_check_degree, uint32_t total_qubit_degree,
    uint32_t bp_iterations, uint8_t* corrections, float* beliefs_buf, float* msg_c2q_buf, float* msg_q2c_buf,
    uint32_t* sorted_idx_buf, const uint8_t* h_col_buf, uint8_t* residual_buf, uint32_t* osd_workspace_buf,
    uint32_t batch_size) {
    velnor::gpu::bp_osd_decode_batch_host(syndromes, check_to_qubits, c2q_offsets, qubit_to_checks, q2c_offsets,
                                          c2q_pos, q2c_pos, llr_prior, n_qubits, n_checks, total_check_degree,
                                          total_qubit_degree, bp_iterations, corrections, beliefs_buf, msg_c2q_buf,
                                          msg_q2c_buf, sorted_idx_buf, h_col_buf, residual_buf, osd_workspace_buf,
                                          batch_size);
}

// The fake driver's hook (tests/fake_cuda/fake_cuda.c): with FAKE_CUDA_HOST_KERNELS naming this
// library, a launch of the Union-Find kernel runs its host form on the launch's own arguments,
// so a GPU decoder under test computes real corrections.
extern "C" __attribute__((visibility("default"))) void velnor_host_kernel_uf_decode_batch_cuda(void** params,
                                                                                              const unsigned grid[3],
                                                                                              const unsigned block[3]) {
    velnor::gpu::launch_kernel_host("uf_decode_batch_cuda", {grid[0], block[0]}, params);
}

// Likewise for the BP-OSD kernel.
extern "C" __attribute__((visibility("default"))) void velnor_host_kernel_bp_osd_decode_batch_cuda(
    void** params, const unsigned grid[3], const unsigned block[3]) {
    velnor::gpu::launch_kernel_host("bp_osd_decode_batch_cuda", {grid[0], block[0]}, params);
}

// ---------------------------------------------------------------------------------------------
// What bench/gpu_host_form.py needs: the Union-Find kernel's host form timed on its own, and
// the per-shot device workspace of both kernels, buffer by buffer as the decoders allocate it.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "core/check_graph.hpp"

/// Builds the check graph of the checks given in CSR form (check i measures
/// check_qubits[check_offsets[i] .. check_offsets[i + 1])), unweighted and refusing
/// hyperedges as the GPU decoder does, then runs the host form over the batch with one
/// thread per shot. *elapsed_ns receives the time of the kernel run alone: building the graph
/// and the scratch stays outside it, as the one-off upload and allocation of a device decoder
/// do. Returns 0, or -1 (nothing written) when the graph cannot be built; the reason goes to
/// error (NUL-terminated, cut to error_size bytes) when error_size > 0.
extern "C" __attribute__((visibility("default"))) int velnor_test_uf_decode_batch_host_checks(
    const uint32_t* check_qubits, const uint32_t* check_offsets, uint32_t n_checks, uint32_t n_qubits,
    const uint8_t* syndromes, uint32_t batch, uint8_t* corrections, uint64_t* elapsed_ns, char* error,
    uint32_t error_size) {
    try {
        velnor::Checks checks(n_checks);
        for (uint32_t i = 0; i < n_checks; ++i)
            checks[i].assign(check_qubits + check_offsets[i], check_qubits + check_offsets[i + 1]);
        const velnor::CheckGraph g =
            velnor::CheckGraph::build(checks, std::size_t{n_qubits}, velnor::HyperedgePolicy::Reject);
        const auto nodes = static_cast<uint32_t>(g.n_nodes), edges = static_cast<uint32_t>(g.n_edges());
        std::vector<uint32_t> s32(std::size_t{batch} * velnor::gpu::uf_scratch_u32_words(nodes, edges));
        std::vector<uint8_t> s8(std::size_t{batch} * velnor::gpu::uf_scratch_u8_bytes(nodes, edges));
        const auto t0 = std::chrono::steady_clock::now();
        velnor::gpu::uf_decode_batch_host(syndromes, g.edge_a.data(), g.edge_b.data(), g.edge_q.data(), corrections,
                                          s32.data(), s8.data(), n_qubits, n_checks, nodes, edges, batch, nullptr,
                                          nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        *elapsed_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        return 0;
    } catch (const std::exception& e) {
        // No exception may cross the C boundary (ctypes would abort the interpreter).
        if (error_size > 0) {
            const std::size_t n = std::min<std::size_t>(std::strlen(e.what()), error_size - 1);
            std::memcpy(error, e.what(), n);
            error[n] = '\0';
        }
        return -1;
    }
}

/// Device bytes per shot of the Union-Find decoder's workspace (syndromes, corrections, the
/// kernel's u32 and u8 scratch, and the per-edge floats of weighted growth), as
/// CudaBatchDecoder::ensure_workspace allocates it; n_checks excludes the boundary node.
extern "C" __attribute__((visibility("default"))) uint64_t velnor_test_uf_workspace_bytes_per_shot(
    uint64_t n_checks, uint64_t n_edges, uint64_t n_qubits, int weighted) {
    const uint64_t nodes = n_checks + 1;
    return n_checks + n_qubits + 4 * velnor::gpu::uf_scratch_u32_words(nodes, n_edges) +
           velnor::gpu::uf_scratch_u8_bytes(nodes, n_edges) + (weighted ? 4 * std::max<uint64_t>(n_edges, 1) : 0);
}

/// Device bytes per shot of the BP-OSD kernel's workspace for `listings` check–qubit pairs:
/// syndromes, corrections, beliefs, both message arrays, the reliability order, the residual
/// syndrome and the dense OSD matrix of n_checks rows.
extern "C" __attribute__((visibility("default"))) uint64_t velnor_test_bp_osd_workspace_bytes_per_shot(
    uint64_t n_checks, uint64_t n_qubits, uint64_t listings) {
    return n_checks + n_qubits + 4 * n_qubits + 4 * listings + 4 * listings + 4 * n_qubits + n_checks +
           4 * n_checks * velnor::gpu::bp_osd_row_words(n_qubits);
}

/// Device bytes a Union-Find decoder uploads once: edge ends and qubits (plus growth lengths
/// when weighted), one 32-bit entry per edge each.
extern "C" __attribute__((visibility("default"))) uint64_t velnor_test_uf_constant_bytes(uint64_t n_edges,
                                                                                          int weighted) {
    return 4 * n_edges * (weighted ? 4 : 3);
}

/// Device bytes a BP-OSD decoder uploads once: both adjacency lists with their offsets and
/// twin positions, and the dense check matrix (one byte per check and qubit).
extern "C" __attribute__((visibility("default"))) uint64_t velnor_test_bp_osd_constant_bytes(uint64_t n_checks,
                                                                                              uint64_t n_qubits,
                                                                                              uint64_t listings) {
    return 4 * listings + 4 * (n_checks + 1) + 4 * listings + 4 * (n_qubits + 1) + 4 * listings + 4 * listings +
           n_checks * n_qubits;
}
