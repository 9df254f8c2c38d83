/*
 * Decodes a batch of shots in order on the calling thread, reusing a small pool of Union-Find
 * scratches round-robin.
 */
#include "core/cpu_batch.hpp"

#include <algorithm>
#include <vector>

#include "core/uf_core.hpp"

namespace velnor {

void pooled_batch_decode(const CheckGraph& g, const uint8_t* syndromes, uint8_t* out, std::size_t batch,
                         std::size_t pool_size) {
    // Example: batch 5 with pool 64 gives p = 5, and batch 0 gives 1.
    const std::size_t p = std::max<std::size_t>(1, std::min(batch, pool_size));
    std::vector<UfScratch> pool(p);
    for (std::size_t j = 0; j < batch; ++j) {
        decode_into(g, {syndromes + j * g.n_checks, g.n_checks}, pool[j % p], {out + j * g.n_qubits, g.n_qubits});
    }
}

}  // namespace velnor
