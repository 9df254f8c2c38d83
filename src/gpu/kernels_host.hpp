// The GPU kernels compiled as host C++ (the very text that NVRTC compiles, src/gpu/kernels.cu)
// and run as a launch would run them: every thread of the grid in turn, block by block. The
// tests hold these to the CPU decoders; a stand-in driver can execute a launch with them.
//
// Buffers and argument order are those of the kernels themselves:
//
// uf_decode_batch_cuda(syndromes, edge_a, edge_b, edge_q, corrections, s32, s8, n_qubits,
//                      n_checks, n_nodes, n_edges, batch_size, edge_len, sf)
//   syndromes  batch × n_checks bytes (bit 0 is the detection); corrections batch × n_qubits
//   bytes (written in full); edge arrays of n_edges entries, the boundary node being n_checks
//   and n_nodes = n_checks + 1; s32 batch × uf_scratch_u32_words() words; s8 batch ×
//   uf_scratch_u8_bytes() bytes; edge_len (per-edge growth length) and sf (batch × n_edges
//   floats) both null for unweighted growth, both set for weighted growth.
//
// bp_osd_decode_batch_cuda(syndromes, check_to_qubits, c2q_offsets, qubit_to_checks,
//     q2c_offsets, c2q_pos, q2c_pos, llr_prior, n_qubits, n_checks, total_check_degree,
//     total_qubit_degree, bp_iterations, corrections, beliefs_buf, msg_c2q_buf, msg_q2c_buf,
//     sorted_idx_buf, h_col_buf, residual_buf, osd_workspace_buf, batch_size)
//   check_to_qubits / c2q_offsets: the checks' qubit lists in CSR form (D_c entries);
//   qubit_to_checks / q2c_offsets: the qubits' check lists in CSR form (D_q entries, each list
//   in increasing check order). c2q_pos[j] is the index into qubit_to_checks (a global slot,
//   not one relative to the qubit's list start) of the same check–qubit pair as
//   check_to_qubits[j]; q2c_pos[k] is the index into check_to_qubits of the pair at
//   qubit_to_checks[k]. h_col_buf is the dense n_checks × n_qubits matrix (row-major, 1 where
//   the qubit is in the check). Per-shot slices: beliefs and sorted indices n_qubits, c2q
//   messages D_c, q2c messages D_q, residual n_checks, OSD matrix n_checks × bp_osd_row_words()
//   words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velnor::gpu {

/// Threads per block of every launch.
inline constexpr uint32_t kBlockSize = 128;

/// The grid of a launch: grid_dim blocks of block_dim threads.
struct LaunchShape {
    uint32_t grid_dim = 0;
    uint32_t block_dim = kBlockSize;

    /// ceil(batch / 128) blocks of 128 threads: one thread per shot.
    static constexpr LaunchShape for_batch(uint32_t batch) {
        return {static_cast<uint32_t>((uint64_t{batch} + kBlockSize - 1) / kBlockSize), kBlockSize};
    }
};

/// Per-shot scratch of the Union-Find kernel for a graph of n_nodes nodes and n_edges edges.
constexpr uint64_t uf_scratch_u32_words(uint64_t n_nodes, uint64_t n_edges) { return 6 * n_nodes + 1 + 4 * n_edges; }
constexpr uint64_t uf_scratch_u8_bytes(uint64_t n_nodes, uint64_t n_edges) { return 5 * n_nodes + n_edges; }
/// 32-bit words per row of the OSD matrix: one bit per qubit plus the right-hand side.
constexpr uint64_t bp_osd_row_words(uint64_t n_qubits) { return (n_qubits + 32) / 32; }

/// Runs uf_decode_batch_cuda over every thread of `shape` (default: one thread per shot).
void uf_decode_batch_host(const uint8_t* syndromes, const uint32_t* edge_a, const uint32_t* edge_b,
                          const uint32_t* edge_q, uint8_t* corrections, uint32_t* s32, uint8_t* s8, uint32_t n_qubits,
                          uint32_t n_checks, uint32_t n_nodes, uint32_t n_edges, uint32_t batch_size,
                          const float* edge_len, float* sf, std::optional<LaunchShape> shape = std::nullopt);

/// Runs bp_osd_decode_batch_cuda over every thread of `shape` (default: one thread per shot).
void bp_osd_decode_batch_host(const uint8_t* syndromes, const uint32_t* check_to_qubits, const uint32_t* c2q_offsets,
                              const uint32_t* qubit_to_checks, const uint32_t* q2c_offsets, const uint32_t* c2q_pos,
                              const uint32_t* q2c_pos, float llr_prior, uint32_t n_qubits, uint32_t n_checks,
                              uint32_t total_check_degree, uint32_t total_qubit_degree, uint32_t bp_iterations,
                              uint8_t* corrections, float* beliefs_buf, float* msg_c2q_buf, float* msg_q2c_buf,
                              uint32_t* sorted_idx_buf, const uint8_t* h_col_buf, uint8_t* residual_buf,
                              uint32_t* osd_workspace_buf, uint32_t batch_size,
                              std::optional<LaunchShape> shape = std::nullopt);

/// Executes a launch given as a driver receives it: the kernel's name and one pointer per
/// argument, each pointing at the argument's value. False (nothing run) for an unknown name.
bool launch_kernel_host(std::string_view name, LaunchShape shape, void** args);

}  // namespace velnor::gpu
