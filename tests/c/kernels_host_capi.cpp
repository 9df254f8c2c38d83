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
