// Minimum-weight perfect matching for large defect sets, served by LEMON's weighted matching
// behind a small adapter: vertices are defects plus optional virtual (boundary)
// vertices, edges carry even non-negative integer weights, and the result lists the indices
// of the matched edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matching/mwpm.hpp"

namespace velnor {

/// Returns indices into `edges` of a minimum-weight matching in which every defect is matched
/// (to another defect or a virtual vertex) whenever such a matching exists; virtual vertices
/// may stay unmatched. When no such matching exists, returns a maximum-cardinality matching of
/// minimum weight among those (callers verify and repair).
std::vector<std::size_t> solve_mwpm(std::size_t n_vertices, std::span<const MatchEdge> edges,
                                    std::span<const uint64_t> virtual_vertices, std::span<const uint64_t> defects);

}  // namespace velnor
