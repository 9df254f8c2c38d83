// Batch engine of BatchDecoder: batches under 32 shots decode on the calling thread with one
// scratch; larger ones go to the shared pool in tasks of at least 8 shots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/decoder.hpp"

namespace velnor {

inline constexpr std::size_t kBatchParallelThreshold = 32;
inline constexpr std::size_t kBatchMinTask = 8;

/// Decodes `batch` tight syndrome rows into tight correction rows of `out`.
void batch_engine_decode(const UnionFindEngine& engine, const uint8_t* syndromes, uint8_t* out, std::size_t batch);

}  // namespace velnor
