// What distinguishes the fast Union-Find front ends (FastUnionFindDecoder, the parallel
// strategy of CPUBatchDecoder, the C interface's batch call) from the plain one: coarser
// leaves on the shared pool, sized by the code so that a leaf is worth scheduling.
#pragma once

#include <cstddef>

#include "core/check_graph.hpp"

namespace velnor {

/// Minimum number of shots per parallel task: max(64, 4·n_qubits).
std::size_t fast_min_task(const CheckGraph& g);

}  // namespace velnor
