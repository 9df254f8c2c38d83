// Test-only hooks of the Union-Find core: tests force each candidate-search path of
// unweighted growth to show that both give the same corrections. Only the core that defines
// the hook and the tests include this header; no decoder or binding calls it.
#pragma once

#include <cstdint>

namespace velnor::detail {

/// Candidate search of unweighted growth: Sparse walks the odd clusters' members, Dense scans
/// every edge; None lets the decoder choose by defect density (Weighted is not forceable).
enum class GrowthPath : uint8_t { None, Sparse, Dense, Weighted };

/// Forces the candidate search of the calling thread's later decodes (None restores the
/// automatic choice).
void force_growth_path(GrowthPath p);

}  // namespace velnor::detail
