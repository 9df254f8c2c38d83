// Exact minimum-weight matching of a small vertex set: the weights are complemented and the
// maximum-weight matching is found with Edmonds' weighted blossom algorithm (O(n^3) primal-dual
// form over a dense edge matrix), entirely in 64-bit integers. It prefers matching every vertex
// and, among matchings of equal size, the smallest total input weight; it does not force a
// perfect matching. Working buffers are leased per call (common/scratch.hpp) and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

namespace velnor {

/// c ? a : b for integers, computed with a mask: compilers turn a plain conditional on
/// unpredictable data into a branch, which costs far more when it is mispredicted.
template <class T>
inline T select(bool c, T a, T b) {
    using U = std::make_unsigned_t<T>;
    const U mask = static_cast<U>(0) - static_cast<U>(c);
    return static_cast<T>(static_cast<U>(b) ^ ((static_cast<U>(a) ^ static_cast<U>(b)) & mask));
}

struct MatchEdge {
    uint64_t a = 0;  ///< 0-based vertex
    uint64_t b = 0;  ///< 0-based vertex
    int64_t w = 0;   ///< weight; negative weights are allowed
};

/// Partner of each of the n_vertices vertices, or -1 when unmatched; symmetric. Each
/// unordered pair should appear at most once in `edges`.
std::vector<int64_t> exact_match(std::size_t n_vertices, std::span<const MatchEdge> edges);

/// As exact_match, writing into `partner` (resized to n_vertices).
void exact_match_into(std::size_t n_vertices, std::span<const MatchEdge> edges, std::vector<int64_t>& partner);

/// Marks a missing pair in the dense form.
inline constexpr int64_t kNoEdge = std::numeric_limits<int64_t>::min();

/// exact_match_into for a graph given densely: upper[a * n_vertices + b] (a < b; no other cell
/// is read) holds the weight of pair (a, b), or kNoEdge when the pair has no edge (a real
/// weight must therefore be above kNoEdge). `edge_count` and `max_weight` are the number of
/// edges and their largest weight, as exact_match_into would count them in its list.
void exact_match_dense(std::size_t n_vertices, const int64_t* upper, std::size_t edge_count, int64_t max_weight,
                       std::vector<int64_t>& partner);

}  // namespace velnor
