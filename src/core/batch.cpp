#include "core/batch.hpp"

#include "core/fast_uf.hpp"

namespace velnor {

void batch_engine_decode(const CheckGraph& g, const uint8_t* syndromes, uint8_t* out, std::size_t batch) {
    if (batch >= kBatchParallelThreshold) {
        decode_rows_parallel(g, syndromes, g.n_checks, batch, out, kBatchMinTask);
    } else {
        UfScratch scratch;
        decode_rows_serial(g, syndromes, g.n_checks, 0, batch, out, scratch);
    }
}

}  // namespace velnor
