/*
 * Sends a batch through the engine's row loop, passing the parallel minimum task only for batches
 * of at least kBatchParallelThreshold rows.
 */
#include "core/batch.hpp"

namespace velnor {

void batch_engine_decode(const UnionFindEngine& engine, const uint8_t* syndromes, uint8_t* out, std::size_t batch) {
    engine.decode_rows(syndromes, engine.n_checks(), batch, out,
                       batch >= kBatchParallelThreshold ? kBatchMinTask : kSerialRows);
}

}  // namespace velnor
