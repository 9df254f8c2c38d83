// Sequential batch strategies of CPUBatchDecoder: shots decoded in order on the calling
// thread, rotating over a small pool of scratches (at most 64, reused for any batch size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/check_graph.hpp"

namespace velnor {

/// Decodes shot j with scratch j mod p, where p = min(batch, pool_size) (1 when empty).
void pooled_batch_decode(const CheckGraph& g, const uint8_t* syndromes, uint8_t* out, std::size_t batch,
                         std::size_t pool_size);

}  // namespace velnor
