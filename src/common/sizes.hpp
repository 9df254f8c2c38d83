// Size arithmetic on caller-given counts. Counts such as n_qubits or a table budget can be
// anything up to SIZE_MAX, so the byte counts derived from them saturate instead of wrapping,
// and a structure is checked against the machine's memory before it is allocated: a request
// no allocation could satisfy is refused up front rather than half-filled and then killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace velnor::sizes {

inline constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

/// a + b, saturating at SIZE_MAX.
constexpr std::size_t add(std::size_t a, std::size_t b) { return a > kSaturated - b ? kSaturated : a + b; }

/// a * b, saturating at SIZE_MAX.
constexpr std::size_t mul(std::size_t a, std::size_t b) {
    return a != 0 && b > kSaturated / a ? kSaturated : a * b;
}

/// Physical memory plus swap in bytes: more than this can never be resident at once.
std::size_t machine_memory();

/// Throws ValueError when `bytes` exceeds what a pointer difference can span, MemoryError
/// when it exceeds machine_memory(); `what` names the structure ("BlossomDecoder adjacency").
void require_memory(std::size_t bytes, std::string_view what);

/// Decimal text of a 128-bit count, such as the exact product of two sizes in a message (fmt
/// has no 128-bit formatting everywhere).
std::string decimal(unsigned __int128 v);

}  // namespace velnor::sizes
