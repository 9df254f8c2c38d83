// Engine operations shared by the Union-Find front ends: thread-local single-shot decoding
// and the parallel batch loops over the shared pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buffer.hpp"
#include "core/check_graph.hpp"
#include "core/uf_core.hpp"

namespace velnor {

/// The calling thread's own scratch, created empty on first use and kept for the thread's
/// lifetime. Borrowed for one decode at a time; never used re-entrantly.
UfScratch& thread_scratch();

/// Decodes one syndrome (n_checks bytes) with the thread's scratch into a new vector.
std::vector<uint8_t> decode_thread_local(const CheckGraph& g, std::span<const uint8_t> syndrome);

/// Minimum number of shots per parallel task of the fast engine: max(64, 4·n_qubits).
std::size_t fast_min_task(const CheckGraph& g);

/// Decodes shot i (bytes i·stride .. i·stride+n_checks of `syndromes`) into row i of `out`
/// (rows of n_qubits bytes) on the shared pool, leaves of at least `min_task` shots.
void decode_rows_parallel(const CheckGraph& g, const uint8_t* syndromes, std::size_t stride,
                          std::size_t n_shots, uint8_t* out, std::size_t min_task);

/// Decodes shots [begin, end) in ascending order on the calling thread with `scratch`.
void decode_rows_serial(const CheckGraph& g, const uint8_t* syndromes, std::size_t stride, std::size_t begin,
                        std::size_t end, uint8_t* out, UfScratch& scratch);

/// Parallel batch decode of tight rows into a new zero-initialised buffer of
/// batch·n_qubits bytes, leaves of at least fast_min_task shots.
ZeroedBytes parallel_batch_decode(const CheckGraph& g, std::span<const uint8_t> syndromes,
                                           std::size_t batch);

}  // namespace velnor
