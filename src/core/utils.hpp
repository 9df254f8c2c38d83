// Standard code layouts and layout utilities: periodic generators whose check order and index
// conventions callers rely on, the dense parity-check matrix, a path of qubit pairs per check,
// a cheap distance estimate, detection events from raw syndrome rounds, and the geometry of
// 64-byte-strided batch buffers. Everything here is stateless; the generators reject sizes
// whose qubit count would not fit 32-bit indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/buffer.hpp"
#include "common/code_model.hpp"

namespace velnor {

/// A generated layout: every index is below n_qubits, and n_qubits <= UINT32_MAX.
struct CodeLayout {
    Checks checks;
    std::size_t n_qubits = 0;
};

/// [i, i+1] for i = 0 .. d-2 on d qubits.
CodeLayout repetition_code(uint32_t distance);
/// [i, (i+1) mod n] for i = 0 .. n-1 on n = d^2 qubits.
CodeLayout ring_code(uint32_t distance);
/// Every plaquette of the periodic d x d grid, row-major, listed twice in a row.
CodeLayout toy_code(uint32_t distance);
/// Plaquettes P(r, c) row-major, then their mirrors Q(r, c) row-major; distance >= 2.
CodeLayout surface_code(uint32_t distance);
/// `rounds` disjoint copies of the surface layout, copy w shifted by w * d^2.
CodeLayout space_time_surface_code(uint32_t distance, uint32_t rounds);
/// Four-qubit checks on the triangle of d(d+1)/2 qubits; odd distance >= 3.
CodeLayout triangular_color_code_4_8_8(uint32_t distance);
/// Check i = sorted distinct {(i + 3j) mod n : j < degree}, kept when it has >= 2 entries.
CodeLayout biconnected_qldpc(uint32_t n_qubits, uint32_t degree);

/// One monomial x^i y^j of a bivariate bicycle polynomial, exponents as given (any sign).
struct Monomial {
    int64_t i = 0;
    int64_t j = 0;
};

/// The X and Z checks of a CSS code on one set of qubits.
struct CssLayout {
    Checks x_checks;
    Checks z_checks;
    std::size_t n_qubits = 0;
};

/// Bivariate bicycle code of Bravyi et al.: with x = S_l (x) I_m and y = I_l (x) S_m (S_k the
/// k x k cyclic shift, (S_k)[r][(r + 1) mod k] = 1), A = sum of x^i y^j over `a`, B likewise
/// over `b`, H_X = [A | B] and H_Z = [B^T | A^T] on n = 2·l·m qubits. Row and column (r, s)
/// of an l·m block is index r·m + s; the right block is shifted by l·m. Exponents are taken
/// mod l and mod m (so negative ones count backwards); monomials that coincide after that
/// cancel in pairs over GF(2). Check k of each kind is row k of its matrix, qubits ascending.
/// ValueError when l or m is 0, when A or B is zero after cancellation, or when 2·l·m does
/// not fit 32-bit indices.
CssLayout bivariate_bicycle(uint32_t l, uint32_t m, std::span<const Monomial> a, std::span<const Monomial> b);

/// A C-ordered (rows, cols) byte matrix in a zeroed buffer, ready to hand over without copy.
struct ByteMatrix {
    ZeroedBytes bytes;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

/// Dense H: one row per check, n_qubits (or implied_n_qubits) columns; H[i][q] = 1 for every
/// listed q < cols (set, not toggled). Throws ValueError when the shape is not addressable.
ByteMatrix parity_check_matrix(const Checks& checks, std::optional<std::size_t> n_qubits);

/// Consecutive pairs of each check's list, in list order (a path, not the check graph).
std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const Checks& checks);

/// Heuristic distance: chains give their length, dense layouts ceil(sqrt(n)), sparse ones the
/// most frequent check-index gap between the two checks of a qubit (when frequent enough).
std::size_t estimate_distance(const Checks& checks, std::optional<std::size_t> n_qubits);

/// Detection events: round t, cut or zero-padded to the first round's length L, XOR the
/// previous round (zeros before the first), bit 0 only. One output round of L bytes per input.
std::vector<std::vector<uint8_t>> detector_differences(std::span<const std::vector<uint8_t>> history);

/// Row alignment of batch buffers: every row starts this many bytes after a multiple of it.
inline constexpr std::size_t kSimdAlign = 64;

/// n_checks rounded up to a multiple of kSimdAlign (0 stays 0); ValueError on overflow.
std::size_t padded_checks(std::size_t n_checks);

/// Zeroed (shots, padded_checks(n_checks)) buffer whose first byte, and so every row, lies on
/// a kSimdAlign-byte boundary; ValueError when its size is not addressable.
ByteMatrix aligned_syndrome_buffer(std::size_t shots, std::size_t n_checks);

/// Where a byte buffer sits relative to kSimdAlign-byte boundaries.
struct BufferGeometry {
    bool contiguous = false;
    std::size_t len = 0;
    std::size_t alignment = 0;  ///< largest power of two <= kSimdAlign dividing the address; 0 if not contiguous
    bool simd_aligned = false;
    std::size_t prologue_bytes = 0;  ///< bytes before the first aligned address; 0 if aligned or not contiguous
};

/// Geometry of `len` bytes at `data`. A null address counts as aligned (0 is a multiple of
/// everything), which is what an empty buffer without storage reports.
BufferGeometry buffer_geometry(const void* data, std::size_t len, bool contiguous);

}  // namespace velnor
