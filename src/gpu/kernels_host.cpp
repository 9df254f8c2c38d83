/*
 * Runs the device kernels on the host by including their source and calling a kernel once for each
 * block and thread of a launch shape. Before each call it sets the shared velnor_host_launch to
 * that thread's indices. Two wrappers bind each kernel's arguments and default to one thread per
 * shot. launch_kernel_host maps a kernel name and a driver-style array of argument pointers onto
 * those wrappers.
 */
#include "gpu/kernels_host.hpp"

#include "gpu/kernels.cu"

namespace velnor::gpu {

namespace {

/// Every thread of the grid in turn, each seeing its own block and thread index; threads
/// beyond the batch return at once inside the kernel, as on the device.
template <class Body>
void for_each_thread(LaunchShape shape, Body&& body) {
    // Blocks form the outer loop and threads the inner one, so calls run strictly one after
    // another: block 0 threads 0..block_dim-1, then block 1, and so on.
    for (uint32_t b = 0; b < shape.grid_dim; ++b) {
        for (uint32_t t = 0; t < shape.block_dim; ++t) {
            // This must be assigned before body() runs, because the kernel takes its block and
            // thread index from it rather than from any argument.
            velnor_host_launch = {b, shape.block_dim, t};
            body();
        }
    }
}

template <class T>
T arg(void** args, int i) {
    // Each slot holds a pointer to the argument's value, which is read out as T; T must be the
    // exact type the launch packed at that index.
    return *static_cast<T*>(args[i]);
}

}  // namespace

void uf_decode_batch_host(const uint8_t* syndromes, const uint32_t* edge_a, const uint32_t* edge_b,
                          const uint32_t* edge_q, uint8_t* corrections, uint32_t* s32, uint8_t* s8, uint32_t n_qubits,
                          uint32_t n_checks, uint32_t n_nodes, uint32_t n_edges, uint32_t batch_size,
                          const float* edge_len, float* sf, std::optional<LaunchShape> shape) {
    // Without an explicit shape, a batch of 300 gives ceil(300/128) = 3 blocks of 128, i.e. 384
    // calls; the 84 surplus threads return inside the kernel.
    for_each_thread(shape.value_or(LaunchShape::for_batch(batch_size)), [&] {
        uf_decode_batch_cuda(syndromes, edge_a, edge_b, edge_q, corrections, s32, s8, n_qubits, n_checks, n_nodes,
                             n_edges, batch_size, edge_len, sf);
    });
}

void bp_osd_decode_batch_host(const uint8_t* syndromes, const uint32_t* check_to_qubits, const uint32_t* c2q_offsets,
                              const uint32_t* qubit_to_checks, const uint32_t* q2c_offsets, const uint32_t* c2q_pos,
                              const uint32_t* q2c_pos, float llr_prior, uint32_t n_qubits, uint32_t n_checks,
                              uint32_t total_check_degree, uint32_t total_qubit_degree, uint32_t bp_iterations,
                              uint8_t* corrections, float* beliefs_buf, float* msg_c2q_buf, float* msg_q2c_buf,
                              uint32_t* sorted_idx_buf, const uint8_t* h_col_buf, uint8_t* residual_buf,
                              uint32_t* osd_workspace_buf, uint32_t batch_size, std::optional<LaunchShape> shape) {
    for_each_thread(shape.value_or(LaunchShape::for_batch(batch_size)), [&] {
        bp_osd_decode_batch_cuda(syndromes, check_to_qubits, c2q_offsets, qubit_to_checks, q2c_offsets, c2q_pos,
                                 q2c_pos, llr_prior, n_qubits, n_checks, total_check_degree, total_qubit_degree,
                                 bp_iterations, corrections, beliefs_buf, msg_c2q_buf, msg_q2c_buf, sorted_idx_buf,
                                 h_col_buf, residual_buf, osd_workspace_buf, batch_size);
    });
}

bool launch_kernel_host(std::string_view name, LaunchShape shape, void** a) {
    if (name == "uf_decode_batch_cuda") {
        // Slot indices follow the kernel's parameter order: 0–6 are buffers, 7–11 are counts
        // passed by value, 12 is edge_len and 13 is sf.
        uf_decode_batch_host(arg<const uint8_t*>(a, 0), arg<const uint32_t*>(a, 1), arg<const uint32_t*>(a, 2),
                             arg<const uint32_t*>(a, 3), arg<uint8_t*>(a, 4), arg<uint32_t*>(a, 5), arg<uint8_t*>(a, 6),
                             arg<uint32_t>(a, 7), arg<uint32_t>(a, 8), arg<uint32_t>(a, 9), arg<uint32_t>(a, 10),
                             arg<uint32_t>(a, 11), arg<const float*>(a, 12), arg<float*>(a, 13), shape);
        return true;
    }
    if (name == "bp_osd_decode_batch_cuda") {
        // Slot 7 is read as a float (llr_prior) and slot 21 is batch_size, matching
        // bp_osd_decode_batch_cuda's parameter order.
        bp_osd_decode_batch_host(arg<const uint8_t*>(a, 0), arg<const uint32_t*>(a, 1), arg<const uint32_t*>(a, 2),
                                 arg<const uint32_t*>(a, 3), arg<const uint32_t*>(a, 4), arg<const uint32_t*>(a, 5),
                                 arg<const uint32_t*>(a, 6), arg<float>(a, 7), arg<uint32_t>(a, 8), arg<uint32_t>(a, 9),
                                 arg<uint32_t>(a, 10), arg<uint32_t>(a, 11), arg<uint32_t>(a, 12), arg<uint8_t*>(a, 13),
                                 arg<float*>(a, 14), arg<float*>(a, 15), arg<float*>(a, 16), arg<uint32_t*>(a, 17),
                                 arg<const uint8_t*>(a, 18), arg<uint8_t*>(a, 19), arg<uint32_t*>(a, 20),
                                 arg<uint32_t>(a, 21), shape);
        return true;
    }
    // An unrecognised name runs nothing and returns false, leaving the caller to report the
    // unknown kernel.
    return false;
}

}  // namespace velnor::gpu
