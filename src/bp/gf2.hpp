// Exact solvers for H·x = s over GF(2) on bit-packed augmented rows (Gauss–Jordan).
// gf2_solve_into is the repair step of the verifying decoders and gf2_solve_ordered the
// ordered-statistics workhorse; both keep every buffer in a reusable Gf2Scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>
#include <vector>

#include "common/code_model.hpp"

namespace velnor {

/// Reusable buffers of the GF(2) solvers; grown on demand, never shrunk.
struct Gf2Scratch {
    std::vector<std::size_t> column_position;  ///< position of each qubit in the order
    std::vector<uint64_t> rows;                ///< rows × words, row-major
    std::vector<ssize_t> pivot_row;            ///< per order position; -1 = free
    std::vector<uint8_t> solution;             ///< solution in order positions
};

/// Any solution with free variables 0, or nullopt when s is outside the column space.
/// `syndrome` must hold at least `n_rows` bytes; only bit 0 of each byte is read.
std::optional<std::vector<uint8_t>> gf2_solve(const Checks& checks, std::size_t n_rows, std::size_t n_cols,
                                              std::span<const uint8_t> syndrome);

/// gf2_solve into `out` (n_cols bytes, fully written on success) with reusable buffers;
/// false, with `out` untouched, when s is outside the column space.
bool gf2_solve_into(const Checks& checks, std::size_t n_rows, std::size_t n_cols, std::span<const uint8_t> syndrome,
                    Gf2Scratch& scratch, std::span<uint8_t> out);

/// Eliminates columns in `order` (a permutation of 0..n_cols-1), giving free variables the
/// values of `free_values` (indexed by qubit). On success writes all n_cols bytes of `out`
/// and returns true; on an inconsistent system returns false and leaves `out` untouched.
/// The number of rows is syndrome.size(); `checks` must have at least that many entries.
bool gf2_solve_ordered(const Checks& checks, std::size_t n_cols, std::span<const uint8_t> syndrome,
                       std::span<const uint32_t> order, std::span<const uint8_t> free_values,
                       Gf2Scratch& scratch, std::span<uint8_t> out);

}  // namespace velnor
