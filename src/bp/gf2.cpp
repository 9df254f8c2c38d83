/*
 * Solves H·x = s over GF(2) by Gauss–Jordan elimination on bit-packed rows. Each row holds one
 * check's columns followed by its syndrome bit in position n_cols. eliminate reduces those rows in
 * place, recording which row pivots each column. It also reports inconsistency from rows that are
 * left with only the augmented bit. gf2_solve_into reads the solution with every free variable 0.
 * gf2_solve_ordered first permutes the columns, so pivots follow a caller's priority order, and
 * then back-substitutes the caller's free values. Both keep their buffers in a Gf2Scratch and
 * write out only on success.
 */
#include "bp/gf2.hpp"

#include <algorithm>
#include <utility>

namespace velnor {

namespace {

// Bit b lives in word b>>6 at offset b&63; for example, bit 70 is bit 6 of word 1.
inline bool get_bit(const uint64_t* row, std::size_t bit) { return (row[bit >> 6] >> (bit & 63)) & 1u; }
inline void flip_bit(uint64_t* row, std::size_t bit) { row[bit >> 6] ^= uint64_t{1} << (bit & 63); }

// XORs four words per step, then handles the leftover ones. A 5-word row takes one unrolled pass
// and one tail step.
inline void xor_row(uint64_t* dst, const uint64_t* src, std::size_t words) {
    std::size_t w = 0;
    for (; w + 4 <= words; w += 4) {
        dst[w] ^= src[w];
        dst[w + 1] ^= src[w + 1];
        dst[w + 2] ^= src[w + 2];
        dst[w + 3] ^= src[w + 3];
    }
    for (; w < words; ++w) dst[w] ^= src[w];
}

/// Full Gauss–Jordan reduction of `rows` (n_rows × words), walking bit positions
/// 0..n_cols-1. Fills pivot_row (size n_cols, -1 = free) and returns true when consistent.
bool eliminate(uint64_t* rows, std::size_t n_rows, std::size_t words, std::size_t n_cols, ssize_t* pivot_row) {
    // The number of pivots found so far. Rows 0..rank-1 are pivot rows and the rest are still
    // unreduced.
    std::size_t rank = 0;
    for (std::size_t p = 0; p < n_cols; ++p) {
        pivot_row[p] = -1;
        // Once every row holds a pivot, the remaining columns are only marked free, so every
        // pivot_row entry still gets written.
        if (rank == n_rows) continue;
        std::size_t found = n_rows;
        // Takes the lowest-indexed candidate row at or below rank.
        for (std::size_t r = rank; r < n_rows; ++r) {
            if (get_bit(rows + r * words, p)) {
                found = r;
                break;
            }
        }
        if (found == n_rows) continue;
        if (found != rank) std::swap_ranges(rows + found * words, rows + (found + 1) * words, rows + rank * words);
        const uint64_t* prow = rows + rank * words;
        // Clears bit p in every other row, including those above. The result is fully reduced, so
        // each pivot row holds only its own pivot among the pivot columns.
        for (std::size_t l = 0; l < n_rows; ++l) {
            if (l != rank && get_bit(rows + l * words, p)) xor_row(rows + l * words, prow, words);
        }
        pivot_row[p] = static_cast<ssize_t>(rank);
        ++rank;
    }
    // Rows past rank have no coefficient bits left, so a set augmented bit there means 0 = 1.
    for (std::size_t r = rank; r < n_rows; ++r) {
        if (get_bit(rows + r * words, n_cols)) return false;
    }
    return true;
}

}  // namespace

bool gf2_solve_into(const Checks& checks, std::size_t n_rows, std::size_t n_cols, std::span<const uint8_t> syndrome,
                    Gf2Scratch& s, std::span<uint8_t> out) {
    // Leaves room for the augmented bit at position n_cols. For example, n_cols = 64 needs 2
    // words, and bit 64 sits in word 1.
    const std::size_t words = n_cols / 64 + 1;  // n_cols + 1 bits; n_cols + 64 could wrap
    s.rows.assign(n_rows * words, 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        uint64_t* row = s.rows.data() + i * words;
        // An index listed twice flips its bit back, so it cancels. Indices at or beyond n_cols are
        // skipped.
        for (uint32_t q : checks[i]) {
            if (q < n_cols) flip_bit(row, q);
        }
        // Only bit 0 of each syndrome byte is read.
        if (syndrome[i] & 1u) flip_bit(row, n_cols);
    }
    // Resizing is enough, because eliminate writes every entry.
    s.pivot_row.resize(n_cols);
    // Returns before out is touched, so a failed solve leaves it as it was.
    if (!eliminate(s.rows.data(), n_rows, words, n_cols, s.pivot_row.data())) return false;
    for (std::size_t j = 0; j < n_cols; ++j) {
        const ssize_t p = s.pivot_row[j];
        // With all free variables 0 and the rows fully reduced, each pivot variable equals its
        // row's augmented bit.
        out[j] = p >= 0 && get_bit(s.rows.data() + static_cast<std::size_t>(p) * words, n_cols) ? 1 : 0;
    }
    return true;
}

// Allocates a fresh scratch and a zeroed result on every call.
std::optional<std::vector<uint8_t>> gf2_solve(const Checks& checks, std::size_t n_rows, std::size_t n_cols,
                                              std::span<const uint8_t> syndrome) {
    Gf2Scratch s;
    std::vector<uint8_t> x(n_cols, 0);
    if (!gf2_solve_into(checks, n_rows, n_cols, syndrome, s, x)) return std::nullopt;
    return x;
}

bool gf2_solve_ordered(const Checks& checks, std::size_t n_cols, std::span<const uint8_t> syndrome,
                       std::span<const uint32_t> order, std::span<const uint8_t> free_values,
                       Gf2Scratch& s, std::span<uint8_t> out) {
    const std::size_t n_rows = syndrome.size();
    const std::size_t words = n_cols / 64 + 1;  // n_cols + 1 bits; n_cols + 64 could wrap
    s.column_position.assign(n_cols, 0);
    // Inverts order, so column k of the packed matrix is qubit order[k]. Pivots are then chosen
    // from earlier positions first.
    for (std::size_t k = 0; k < n_cols; ++k) s.column_position[order[k]] = k;
    s.rows.assign(n_rows * words, 0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        uint64_t* row = s.rows.data() + i * words;
        for (uint32_t q : checks[i]) {
            if (q < n_cols) flip_bit(row, s.column_position[q]);
        }
        if (syndrome[i] & 1u) flip_bit(row, n_cols);
    }
    s.pivot_row.assign(n_cols, -1);
    if (!eliminate(s.rows.data(), n_rows, words, n_cols, s.pivot_row.data())) return false;

    s.solution.assign(n_cols, 0);
    for (std::size_t k = 0; k < n_cols; ++k) {
        // free_values is indexed by qubit, so it is read through order[k].
        if (s.pivot_row[k] < 0) s.solution[k] = free_values[order[k]] & 1u;
    }
    // A pivot variable is its augmented bit XOR the free variables that are set to 1 in its row.
    // Because the row is reduced, no other pivot column appears in it.
    for (std::size_t l = 0; l < n_cols; ++l) {
        if (s.pivot_row[l] < 0) continue;
        const uint64_t* row = s.rows.data() + static_cast<std::size_t>(s.pivot_row[l]) * words;
        uint8_t v = get_bit(row, n_cols) ? 1 : 0;
        for (std::size_t m = 0; m < n_cols; ++m) {
            if (s.pivot_row[m] < 0 && s.solution[m] && get_bit(row, m)) v ^= 1;
        }
        s.solution[l] = v;
    }
    // Scatters the solution from order positions back to qubit indices.
    for (std::size_t k = 0; k < n_cols; ++k) out[order[k]] = s.solution[k];
    return true;
}

}  // namespace velnor
